#pragma once

#include "models/voices/Voice.h"
#include "ui/onboarding/OnboardingElements.h"

#include <QAbstractButton>
#include <QList>
#include <QPair>
#include <QTimer>

class QLabel;
class OnboardingVoiceRow;

// The last onboarding page: the voice catalogue grouped by provider, with a
// preview for each voice. Choosing a voice stores it as the user's voice; a
// voice that speech cannot use is marked as a preview only. A preview
// started here stops when the page goes away.
class VoiceSelectionPage : public OnboardingPage {
    Q_OBJECT
public:
    using ProviderGroup = QPair<QString, QList<Voice>>;

    explicit VoiceSelectionPage(QWidget* parent = nullptr);
    ~VoiceSelectionPage() override;

    // The catalogue by provider: "OpenAI" first, then the other names in
    // plain text order; each group's voices by name (stable).
    static QList<ProviderGroup> voicesByProvider(const QList<Voice>& voices);

    QList<OnboardingVoiceRow*> rows() const { return m_rows; }
    // Stops a preview this page started, if one may still sound.
    void stopPreviews();

private:
    void select(const Voice& voice);
    void refreshSelection();

    QList<OnboardingVoiceRow*> m_rows;
    bool m_startedPreview = false;
};

// One voice: a preview button and the voice's card, which selects it.
class OnboardingVoiceRow : public QWidget {
    Q_OBJECT
public:
    inline static constexpr int previewResetMs = 5000;

    OnboardingVoiceRow(const Voice& voice, bool isSelected, QWidget* parent = nullptr);

    const Voice& voice() const { return m_voice; }
    bool isSelected() const { return m_isSelected; }
    void setSelected(bool selected);
    bool isPlaying() const { return m_isPlaying; }
    bool isLoadingPreview() const { return m_isLoadingPreview; }
    QAbstractButton* previewButton() const { return m_previewButton; }
    QAbstractButton* selectButton() const { return m_selectButton; }
    // The note beside a voice that is only previewed, or null.
    QLabel* previewOnlyNote() const { return m_note; }

    void previewVoice();

signals:
    void selectRequested();
    void previewStarted();

private:
    void refresh();

    Voice m_voice;
    bool m_isSelected;
    bool m_isPlaying = false;
    bool m_isLoadingPreview = false;
    QAbstractButton* m_previewButton = nullptr;
    QAbstractButton* m_selectButton = nullptr;
    QLabel* m_note = nullptr;
    QWidget* m_check = nullptr;
    QTimer m_reset;
};
