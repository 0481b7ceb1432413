#include "services/onboarding/WelcomeAudioService.h"

#include "core/Async.h"
#include "core/FileCopy.h"
#include "core/Log.h"
#include "core/Singletons.h"
#include "platform/AppPaths.h"
#include "platform/Preferences.h"
#include "services/speech/OpenAIClient.h"

#include <QDir>
#include <QFileInfo>
#include <QPromise>
#include <QtConcurrent>

#include <memory>

namespace {

using Promise = QPromise<std::optional<QUrl>>;

void finish(const std::shared_ptr<Promise>& promise, const std::optional<QUrl>& value) {
    promise->addResult(value);
    promise->finish();
}

} // namespace

const QString WelcomeAudioService::welcomeNote = QStringLiteral(
    "Yes, it works! You just pressed the shortcut, and Lectoria is reading to you. I'm Sam, "
    "and I built Lectoria. Thank you so much for choosing it and for taking the time to set "
    "it up. If there's a feature you'd love to see, or a question on your mind, please get in "
    "touch. I read every message, and many of the best ideas came from people like you. Now "
    "select something you've been meaning to read, press the shortcut, and enjoy. Happy "
    "listening!");

WelcomeAudioService& WelcomeAudioService::shared() {
    return Singletons::get<WelcomeAudioService>();
}

WelcomeAudioService::WelcomeAudioService()
    : m_cacheDirectory(AppPaths::applicationSupport() + QStringLiteral("/Lectoria/WelcomeAudio")) {
    QDir().mkpath(m_cacheDirectory);
}

WelcomeAudioService::~WelcomeAudioService() = default;

QString WelcomeAudioService::welcomeAudioPath() const {
    return QDir(m_cacheDirectory).filePath(welcomeAudioFilename);
}

QFuture<std::optional<QUrl>> WelcomeAudioService::getWelcomeAudio() {
    auto promise = std::make_shared<Promise>();
    promise->start();
    const QString path = welcomeAudioPath();
    // An empty file is what an interrupted write of old left: not a note.
    QFuture<bool> present = QtConcurrent::run([path] {
        const QFileInfo file(path);
        return file.isFile() && file.size() > 0;
    });
    whenFinished(
        present, this,
        [this, promise, path](bool found) {
            if (found) {
                Log::info(Log::Area::onboarding, QStringLiteral("✅ Using cached welcome audio"));
                finish(promise, QUrl::fromLocalFile(path));
                return;
            }
            Log::info(Log::Area::onboarding,
                      QStringLiteral("🎙️ Generating welcome audio for onboarding..."));
            whenFinished(
                generateWelcomeAudio(), this,
                [promise](const std::optional<QUrl>& url) { finish(promise, url); },
                [promise](const QString&) { finish(promise, std::nullopt); });
        },
        [promise](const QString&) { finish(promise, std::nullopt); });
    return promise->future();
}

QFuture<std::optional<QUrl>> WelcomeAudioService::generateWelcomeAudio() {
    auto promise = std::make_shared<Promise>();
    promise->start();
    const auto failed = [promise](const QString& error) {
        Log::error(Log::Area::onboarding,
                   QStringLiteral("❌ Failed to generate welcome audio: ") + error);
        finish(promise, std::nullopt);
    };
    const QString destination = welcomeAudioPath();
    whenFinished(
        OpenAIClient::shared().generateSpeech(welcomeNote, TTSVoice::shimmer, 1.0), this,
        [this, promise, failed, destination](const QUrl& spoken) {
            // A copy: the file may be the speech cache's own.
            QFuture<std::optional<QString>> copying =
                QtConcurrent::run([source = spoken.toLocalFile(), destination] {
                    QDir().mkpath(QFileInfo(destination).absolutePath());
                    return FileCopy::replacing(source, destination);
                });
            whenFinished(
                copying, this,
                [promise, failed, destination](const std::optional<QString>& reason) {
                    if (reason) {
                        failed(*reason);
                        return;
                    }
                    Log::info(Log::Area::onboarding,
                              QStringLiteral("✅ Welcome audio generated and cached"));
                    finish(promise, QUrl::fromLocalFile(destination));
                },
                failed);
        },
        failed);
    return promise->future();
}

void WelcomeAudioService::completeOnboardingTest() {
    Preferences::shared().setOnboardingShortcutTest(false);
    Log::info(Log::Area::onboarding, QStringLiteral("✅ Onboarding shortcut test completed"));
}
