#pragma once

#include "models/voices/Voice.h"

#include <QList>
#include <QSet>
#include <QString>
#include <QWidget>

#include <functional>
#include <optional>

class ProgressIndicator;
class QComboBox;
class QLabel;
class QPushButton;
class QVBoxLayout;

// One voice of the Voices tab: name and tier badge, description, accent and
// country, the note of a voice that is only previewed, and its Preview and
// Select buttons (a spinner while its preview runs, "Selected" once chosen).
class EnhancedVoiceRow : public QWidget {
    Q_OBJECT
public:
    EnhancedVoiceRow(const Voice& voice, std::function<void()> onSelect,
                     std::function<void()> onPreview, QWidget* parent = nullptr);

    const Voice& voice() const { return m_voice; }
    bool isSelected() const { return m_selected; }
    bool isPreviewing() const { return m_previewing; }
    void setSelected(bool selected);
    void setPreviewing(bool previewing);

    QPushButton* previewButton() const { return m_preview; }
    QPushButton* selectButton() const { return m_select; }
    QWidget* selectedMark() const { return m_selectedMark; }
    ProgressIndicator* spinner() const { return m_spinner; }
    QLabel* previewOnlyNote() const { return m_note; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    Voice m_voice;
    bool m_selected = false;
    bool m_previewing = false;
    QLabel* m_name = nullptr;
    QLabel* m_note = nullptr;
    QPushButton* m_preview = nullptr;
    QPushButton* m_select = nullptr;
    QWidget* m_selectedMark = nullptr;
    ProgressIndicator* m_spinner = nullptr;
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
    inline static constexpr int previewShownMs = 10'000;

    explicit VoiceSettingsView(QWidget* parent = nullptr);

    // The list for a filter ("All Providers", "Frequently Used" or a
    // provider's name). The providers whose key is held (in lower case)
    // come first, so that a first preview can work.
    static QList<VoiceGroup> groupedProviders(const QString& filter,
                                              const QSet<QString>& providersWithKey = {});
    // Whether `voice` is the one the stored value names.
    static bool isVoiceSelected(const Voice& voice, const QString& stored);
    static QString providerDescription(const QString& provider);
    static QString providerLatency(const QString& provider);

    QComboBox* providerPicker() const { return m_providerPicker; }
    QLabel* providerDescriptionLabel() const { return m_description; }
    QLabel* providerLatencyLabel() const { return m_latency; }
    QComboBox* filterPicker() const { return m_filter; }
    QLabel* heading() const { return m_heading; }
    QWidget* errorBanner() const { return m_banner; }
    QLabel* errorText() const { return m_bannerText; }
    // The rows shown now, in list order, and the groups' titles.
    QList<EnhancedVoiceRow*> rows() const { return m_rows; }
    QStringList groupTitles() const;

    void selectVoice(const Voice& voice);
    void previewVoice(const Voice& voice);

protected:
    void showEvent(QShowEvent* event) override;

private:
    QWidget* makeProviderSection();
    void rebuildList();
    void refreshRows();
    void refreshProvider();
    void setPreviewError(const std::optional<QString>& error);
    // Learns which providers hold a key; reorders the list when that changed.
    void refreshKeys();

    QComboBox* m_providerPicker = nullptr;
    QLabel* m_description = nullptr;
    QLabel* m_latency = nullptr;
    QLabel* m_heading = nullptr;
    QWidget* m_banner = nullptr;
    QLabel* m_bannerText = nullptr;
    QComboBox* m_filter = nullptr;
    QVBoxLayout* m_groups = nullptr;
    QWidget* m_groupsHost = nullptr;
    QList<EnhancedVoiceRow*> m_rows;
    QList<QLabel*> m_groupTitles;
    std::optional<Voice> m_previewingVoice;
    QSet<QString> m_providersWithKey;
    // Each preview's number; answers of an earlier one change nothing.
    quint64 m_previewRun = 0;
};
