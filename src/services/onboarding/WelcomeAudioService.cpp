/*
 * Provides the welcome note as a local audio file. getWelcomeAudio checks on a worker thread
 * whether the kept file exists with content, then back on the service's thread either yields it or
 * calls generateWelcomeAudio. Generation opens a run in GenerationPipeline, speaks the note, then
 * on a worker copies the speech over the kept path and deletes the source. Every outcome ends
 * through one shared QPromise: a URL on success, none on failure, or cancellation when the run is
 * stopped. completeOnboardingTest only clears the preference.
 */
#include "services/onboarding/WelcomeAudioService.h"

#include "core/Async.h"
#include "core/FileCopy.h"
#include "core/Log.h"
#include "core/Singletons.h"
#include "platform/AppPaths.h"
#include "platform/Preferences.h"
#include "services/pipeline/GenerationPipeline.h"
#include "services/speech/OpenAIClient.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QPromise>
#include <QtConcurrent>

#include <memory>

namespace {

using Promise = QPromise<std::optional<QUrl>>;

// The value is added before finish, so the future holds exactly one result; failures add none
// rather than an error.
void finish(const std::shared_ptr<Promise>& promise, const std::optional<QUrl>& value) {
    promise->addResult(value);
    promise->finish();
}

} // namespace

// Editing this text does not replace a note already kept: getWelcomeAudio returns any non-empty
// file at the path without regenerating it.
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
    // The copy step creates the folder again as well, so one removed after construction does not
    // fail a write.
    QDir().mkpath(m_cacheDirectory);
}

WelcomeAudioService::~WelcomeAudioService() = default;

QString WelcomeAudioService::welcomeAudioPath() const {
    return QDir(m_cacheDirectory).filePath(welcomeAudioFilename);
}

QFuture<std::optional<QUrl>> WelcomeAudioService::getWelcomeAudio() {
    const QString path = welcomeAudioPath();
    // An empty file is what an interrupted write of old left: not a note.
    QFuture<bool> present = QtConcurrent::run([path] {
        const QFileInfo file(path);
        // A zero-byte file counts as absent and leads to a new note being spoken.
        return file.isFile() && file.size() > 0;
    });
    // unwrapped flattens the nested future, so the caller gets one future whether the note was
    // kept or is being spoken.
    return unwrapped(continueOn(
        present, this, [this, path](const QFuture<bool>& looked) -> QFuture<std::optional<QUrl>> {
            const std::optional<bool> found = valueOf(looked);
            // When the check gave no result, the request ends with none instead of generating.
            if (!found) {
                return readyFuture(std::optional<QUrl>());
            }
            if (*found) {
                Log::info(Log::Area::onboarding, QStringLiteral("✅ Using cached welcome audio"));
                return readyFuture(std::optional<QUrl>(QUrl::fromLocalFile(path)));
            }
            Log::info(Log::Area::onboarding,
                      QStringLiteral("🎙️ Generating welcome audio for onboarding..."));
            return generateWelcomeAudio();
        }));
}

QFuture<std::optional<QUrl>> WelcomeAudioService::generateWelcomeAudio() {
    // The promise is shared by the stop, failure and success paths, and held by shared_ptr so it
    // outlives this call.
    auto promise = std::make_shared<Promise>();
    // Started before any callback can finish it.
    promise->start();
    // Spoken like a read, as a run of the pipeline's: Stop ends it (the
    // future is cancelled), and its speech is recorded as a read's.
    const std::shared_ptr<GenerationPipeline::ServiceRun> run =
        GenerationPipeline::shared().open(QStringLiteral("The welcome note"));
    run->onEnded([promise] {
        // No result is added here, so a caller waiting on the future sees it cancelled rather than
        // a none.
        promise->future().cancel();
        promise->finish();
    });
    // Also the error handler of both steps below; after a successful speak the run is already
    // over, so its close() here does nothing more.
    const auto failed = [promise, run](const QString& error) {
        run->close();
        Log::error(Log::Area::onboarding,
                   QStringLiteral("❌ Failed to generate welcome audio: ") + error);
        finish(promise, std::nullopt);
    };
    // Computed here and captured by value so that the worker never touches the service object.
    const QString destination = welcomeAudioPath();
    whenFinished(
        run->speak(welcomeNote, voice,
                   GenerationPipeline::speechLedger(QStringLiteral("read_aloud"), voice)),
        this,
        [this, promise, run, failed, destination](const QUrl& spoken) {
            // The run is closed as soon as speech arrives; the copy that follows is not part of
            // it.
            run->close();
            QFuture<std::optional<QString>> copying =
                QtConcurrent::run([source = spoken.toLocalFile(), destination] {
                    QDir().mkpath(QFileInfo(destination).absolutePath());
                    // A reason comes back only when the copy failed; on success the old file has
                    // been replaced whole.
                    std::optional<QString> reason = FileCopy::replacing(source, destination);
                    // The speech file was the caller's: the cache keeps its
                    // own copy.
                    QFile::remove(source);
                    return reason;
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
    // Written as false, which ends the shortcut test described in the header.
    Preferences::shared().setOnboardingShortcutTest(false);
    Log::info(Log::Area::onboarding, QStringLiteral("✅ Onboarding shortcut test completed"));
}
