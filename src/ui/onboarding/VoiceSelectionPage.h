#pragma once

#include "models/voices/Voice.h"
#include "ui/onboarding/OnboardingElements.h"

#include <QAbstractButton>
#include <QList>
#include <QPair>
#include <QTimer>

#include <optional>

class QLabel;
class OnboardingVoiceRow;
class WarningBanner;

// The last onboarding page: the voice catalogue grouped by provider, with a
// preview for each voice. Choosing a voice stores it as the user's voice; a
// voice that speech cannot use is marked as a preview only. A preview that
// cannot start says why above the list (the key its provider needs); one
// started here stops when the page goes away. While it shows and no OpenAI
// key is held, it looks for one again every keyLookMs (prompting nobody),
// so that a key stored meanwhile shows at once.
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
    // Why the last preview asked for here did not start; hidden meanwhile.
    WarningBanner* errorBanner() const { return m_banner; }
    // "You're all set!" once the OpenAI key is found; else, why not and how
    // to add it.
    QWidget* allSetBox() const { return m_ready; }
    WarningBanner* missingKeyBanner() const { return m_missingKey; }
    // Stops a preview this page started, if one may still sound.
    void stopPreviews();

    static constexpr int keyLookMs = 2000;

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    // Shows whether the OpenAI key is held, looking again while it is not.
    void lookForKey();
    void select(const Voice& voice);
    void refreshSelection();
    void preview(OnboardingVoiceRow* row);
    // Marks the Preview buttons of the providers that hold no key.
    void refreshKeys();

    QList<OnboardingVoiceRow*> m_rows;
    WarningBanner* m_banner = nullptr;
    QWidget* m_ready = nullptr;
    WarningBanner* m_missingKey = nullptr;
    QTimer m_keyLook;
    // Whether the key was held at the last look, and why not.
    std::optional<QPair<bool, std::optional<QString>>> m_keyShown;
    bool m_startedPreview = false;
    // Each preview's number: answers of an earlier one change nothing.
    quint64 m_previewRun = 0;
};

// One voice: a preview button and the voice's card, which selects it. The
// button shows the voice's preview as the previews' loader has it: loading
// (disabled), sounding (a stop symbol, which stops it) or neither.
class OnboardingVoiceRow : public QWidget {
    Q_OBJECT
public:
    inline static const QString previewToolTip = QStringLiteral("Preview this voice");

    OnboardingVoiceRow(const Voice& voice, bool isSelected, QWidget* parent = nullptr);

    const Voice& voice() const { return m_voice; }
    bool isSelected() const { return m_isSelected; }
    void setSelected(bool selected);
    bool isPlaying() const;
    bool isLoadingPreview() const;
    QAbstractButton* previewButton() const { return m_previewButton; }
    QAbstractButton* selectButton() const { return m_selectButton; }
    // The note beside a voice that is only previewed, or null.
    QLabel* previewOnlyNote() const { return m_note; }
    // Why a preview of this voice cannot start, in the button's tooltip;
    // none: the usual tooltip.
    void setPreviewUnavailable(const std::optional<QString>& why);

    // The preview button's action: asks for the preview, or stops it.
    void previewVoice();

signals:
    void selectRequested();
    void previewRequested();

private:
    void refresh();

    Voice m_voice;
    bool m_isSelected;
    QAbstractButton* m_previewButton = nullptr;
    QAbstractButton* m_selectButton = nullptr;
    QLabel* m_note = nullptr;
    QWidget* m_check = nullptr;
};
