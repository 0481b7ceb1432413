#pragma once

#include "models/voices/Voice.h"
#include "ui/player/FloatingPlayerAuxiliaryViews.h"

#include <QList>
#include <QString>
#include <QWidget>

#include <functional>
#include <optional>

class QComboBox;
class QLabel;
class QPushButton;
class QVBoxLayout;

// One voice of the Voices tab: name and tier badge, description, accent and
// country, the note of a voice that is only previewed, and its Preview and
// Select buttons ("Selected" once chosen). While its preview is prepared (a
// spinner) or sounds (a speaker), the Preview button reads "Stop".
class EnhancedVoiceRow : public QWidget {
    Q_OBJECT
public:
    enum class Preview { idle, preparing, sounding };

    EnhancedVoiceRow(const Voice& voice, std::function<void()> onSelect,
                     std::function<void()> onPreview, QWidget* parent = nullptr);

    const Voice& voice() const { return m_voice; }
    bool isSelected() const { return m_selected; }
    bool isPreviewing() const { return m_preview != Preview::idle; }
    Preview preview() const { return m_preview; }
    void setSelected(bool selected);
    void setPreview(Preview preview);

    QPushButton* previewButton() const { return m_previewButton; }
    QPushButton* selectButton() const { return m_select; }
    QWidget* selectedMark() const { return m_selectedMark; }
    ProgressIndicator* spinner() const { return m_spinner; }
    QWidget* soundingMark() const { return m_sounding; }
    QLabel* previewOnlyNote() const { return m_note; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void applyColors();

    Voice m_voice;
    bool m_selected = false;
    Preview m_preview = Preview::idle;
    QLabel* m_name = nullptr;
    QLabel* m_note = nullptr;
    QPushButton* m_previewButton = nullptr;
    QPushButton* m_select = nullptr;
    QWidget* m_selectedMark = nullptr;
    ProgressIndicator* m_spinner = nullptr;
    SymbolView* m_sounding = nullptr;
};

// The Voices tab: the preferred provider (Preferences) with its
// description and latency, and the voice catalogue grouped by provider (or
// the most used voices), where a voice is previewed or chosen as the default
// (through VoiceChoice). Both follow a choice made elsewhere.
class VoiceSettingsView : public QWidget {
    Q_OBJECT
public:
    struct VoiceGroup {
        QString name;
        QList<Voice> voices;
    };
    inline static const QString previewSentence = QStringLiteral(
        "Hi, I am so excited to read to you on Lectoria. The best place for audio learners.");

    explicit VoiceSettingsView(QWidget* parent = nullptr);

    // The list for a filter ("All Providers", "Frequently Used" or a
    // provider's name): the providers in name order, each one's voices by
    // name.
    static QList<VoiceGroup> groupedProviders(const QString& filter);
    // Whether `voice` is the one the stored value names.
    static bool isVoiceSelected(const Voice& voice, const QString& stored);
    static QString providerDescription(const QString& provider);
    static QString providerLatency(const QString& provider);

    QComboBox* providerPicker() const { return m_providerPicker; }
    QLabel* providerDescriptionLabel() const { return m_description; }
    QLabel* providerLatencyLabel() const { return m_latency; }
    QComboBox* filterPicker() const { return m_filter; }
    QLabel* heading() const { return m_heading; }
    QWidget* errorBanner() const;
    QLabel* errorText() const;
    // The rows shown now, in list order, and the groups' titles.
    QList<EnhancedVoiceRow*> rows() const { return m_rows; }
    QStringList groupTitles() const;

    void selectVoice(const Voice& voice);
    void previewVoice(const Voice& voice);
    // A row's Preview button: starts the voice's preview, or stops it while
    // it is prepared or sounds.
    void togglePreview(const Voice& voice);

protected:
    void showEvent(QShowEvent* event) override;

private:
    QWidget* makeProviderSection();
    void rebuildList();
    void refreshRows();
    void refreshProvider();
    void setPreviewError(const std::optional<Voice>& voice, const std::optional<QString>& error);

    QComboBox* m_providerPicker = nullptr;
    QLabel* m_description = nullptr;
    QLabel* m_latency = nullptr;
    QLabel* m_heading = nullptr;
    WarningBanner* m_banner = nullptr;
    QComboBox* m_filter = nullptr;
    QVBoxLayout* m_groups = nullptr;
    QWidget* m_groupsHost = nullptr;
    QList<EnhancedVoiceRow*> m_rows;
    QList<QLabel*> m_groupTitles;
    // The voice the banner speaks of: it goes when that voice leaves the
    // list.
    std::optional<Voice> m_failedVoice;
    // Each preview's number; answers of an earlier one, or of one stopped,
    // change nothing.
    quint64 m_previewRun = 0;
};
