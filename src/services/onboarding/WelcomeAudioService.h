#pragma once

#include "models/ValueTypes.h"

#include <QFuture>
#include <QObject>
#include <QString>
#include <QUrl>

#include <optional>

class Singletons;

// The founder's short spoken welcome note: spoken once by the speech service
// in the voice shimmer and kept as "onboarding_welcome_message.mp3" in
// Lectoria/WelcomeAudio of the application's data folder, which later
// requests reuse. The read-aloud shortcut plays it while the user default
// Preferences::onboardingShortcutTest is on. GUI thread only; the file work runs on
// a worker.
class WelcomeAudioService : public QObject {
    Q_OBJECT
public:
    inline static const QString welcomeAudioFilename =
        QStringLiteral("onboarding_welcome_message.mp3");
    // The voice the note is spoken in.
    static constexpr TTSVoice voice = TTSVoice::shimmer;
    static const QString welcomeNote;

    static WelcomeAudioService& shared();
    ~WelcomeAudioService() override;

    QString cacheDirectory() const { return m_cacheDirectory; }

    // The note's file: the kept one when it holds anything, else a newly
    // spoken one. None when it cannot be had.
    QFuture<std::optional<QUrl>> getWelcomeAudio();
    // Turns Preferences::onboardingShortcutTest off.
    void completeOnboardingTest();

private:
    friend class Singletons;
    WelcomeAudioService();

    // Speaks the note and puts it in place whole: a file there is replaced
    // only once the new one is complete.
    QFuture<std::optional<QUrl>> generateWelcomeAudio();
    QString welcomeAudioPath() const;

    QString m_cacheDirectory;
};
