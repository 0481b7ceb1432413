/*
 * Carries out the floating player's buttons and works out their labels. Each handler checks what
 * it needs in AudioPlayerManager and AppState, logs, and posts the work to the main thread with
 * this as context; downloads go through AudioExportService and saves and podcasts through
 * FloatingPlayerLibraryActions. The close handler stops playback, drops onboarding audio, closes
 * the pipeline and asks for the player to close. The static helpers map AppState flags to texts
 * and colours, and the two notification helpers differ only in honouring the notifications
 * preference.
 */
#include "ui/player/FloatingPlayerActions.h"

#include "core/Async.h"
#include "core/Graphemes.h"
#include "core/Log.h"
#include "core/MainThread.h"
#include "models/AppState.h"
#include "models/library/Podcast.h"
#include "platform/DesktopNotifications.h"
#include "platform/Preferences.h"
#include "services/pipeline/GenerationPipeline.h"
#include "services/playback/AudioExportService.h"
#include "services/playback/AudioPlayerManager.h"
#include "services/questions/QuestionControl.h"
#include "ui/player/FloatingPlayerAuxiliaryViews.h"
#include "ui/player/FloatingPlayerLibraryActions.h"

#include <QFuture>

namespace {

// Whether a file is loaded and the text it was made from is known; says
// which is missing.
bool hasAudioAndContext(const QUrl& url) {
    // The URL is checked first, so with both missing only its warning is logged.
    if (url.isEmpty()) {
        Log::warning(Log::Area::player, QStringLiteral("⚠️ No audio URL available"));
        return false;
    }
    if (AppState::shared().currentPlayingContext().isEmpty()) {
        Log::warning(Log::Area::player, QStringLiteral("⚠️ No context available"));
        return false;
    }
    return true;
}

} // namespace

FloatingPlayerActions::FloatingPlayerActions(QObject* parent)
    : QObject(parent) {}

void FloatingPlayerActions::handleDownloadButton() {
    Log::info(Log::Area::player, QStringLiteral("📥 handleDownloadButton called"));
    // The URL is captured now; the context is read again when the posted task runs.
    const QUrl url = AudioPlayerManager::shared().currentURL();
    if (!hasAudioAndContext(url)) {
        return;
    }
    MainThread::post(
        this, [this, url] { downloadAudio(url, AppState::shared().currentPlayingContext()); });
}

void FloatingPlayerActions::downloadAudio(const QUrl& url, const QString& context) {
    Log::info(Log::Area::player, QStringLiteral("📥 Starting audio download..."));
    // Set before the export; each way out of the continuation below clears it.
    AppState::shared().setIsDownloading(true);
    continueOn(
        AudioExportService::shared().exportAudio(url, context), this, [](QFuture<QUrl> done) {
            AppState& state = AppState::shared();
            QString failure;
            try {
                done.waitForFinished(); // rethrows the export's failure
                // A future done without a result is handled as a cancel.
                if (done.resultCount() == 0) {
                    throw ExportError::cancelled();
                }
                const QString path = done.result().toLocalFile();
                Log::info(Log::Area::player, QStringLiteral("✅ Audio downloaded to: ") + path);
                // Success sends no notification here.
                state.setIsDownloading(false);
                // The export has announced the file already.
                return;
            } catch (const ExportError& error) {
                if (error.kind() == ExportError::Kind::cancelled) {
                    // The user closed the save dialog: nothing went wrong.
                    Log::warning(Log::Area::player, QStringLiteral("⚠️ Download cancelled"));
                    // A cancel clears the flag and notifies nobody.
                    state.setIsDownloading(false);
                    return;
                }
                failure = error.description();
            } catch (...) {
                // Any other exception is described and reported like an export error.
                failure = describeFailure(std::current_exception());
            }
            Log::error(Log::Area::player, QStringLiteral("❌ Download failed: ") + failure);
            state.setIsDownloading(false);
            // Sent whatever the notifications preference says.
            showNotification(QStringLiteral("Download Failed"),
                             QStringLiteral("Failed to download audio: ") + failure);
        });
}

void FloatingPlayerActions::handleSaveForLaterButton() {
    Log::info(Log::Area::player, QStringLiteral("💾 handleSaveForLaterButton called"));
    AudioPlayerManager& player = AudioPlayerManager::shared();
    const QUrl url = player.currentURL();
    if (!hasAudioAndContext(url)) {
        return;
    }
    // The length belongs to this file: by the time the title is written,
    // another one may be playing.
    const double duration = player.duration();
    MainThread::post(this, [this, url, duration] {
        FloatingPlayerLibraryActions::saveAudioForLater(
            this, url, AppState::shared().currentPlayingContext(), duration);
    });
}

void FloatingPlayerActions::handleGeneratePodcastButton() {
    Log::info(Log::Area::player, QStringLiteral("🎙️ handleGeneratePodcastButton called"));
    const QString& context = AppState::shared().currentPlayingContext();
    Log::debug(Log::Area::player, QStringLiteral("   - currentPlayingContext length: ") +
                                      QString::number(Graphemes::count(context)));
    if (context.isEmpty()) {
        Log::warning(Log::Area::player,
                     QStringLiteral("⚠️ No context available for podcast generation"));
        return;
    }
    // Only the empty check happens here; the podcast is made in the posted task.
    MainThread::post(this, [this] { FloatingPlayerLibraryActions::generatePodcast(this); });
}

void FloatingPlayerActions::handleQuestionButton() {
    const AppState& state = AppState::shared();
    Log::info(Log::Area::player, QStringLiteral("❓ handleQuestionButton called"));
    Log::debug(Log::Area::player, QStringLiteral("   - isListeningForQuestion: ") +
                                      Log::flag(state.isListeningForQuestion()));
    Log::debug(Log::Area::player, QStringLiteral("   - isReadyToSendQuestion: ") +
                                      Log::flag(state.isReadyToSendQuestion()));
    Log::debug(Log::Area::player, QStringLiteral("   - isAnsweringQuestion: ") +
                                      Log::flag(state.isAnsweringQuestion()));
    Log::debug(Log::Area::player,
               QStringLiteral("   - currentPlayingContext length: ") +
                   QString::number(Graphemes::count(state.currentPlayingContext())));

    // The flags above are only logged; the press decides what happens.
    QuestionControl::press(this);
}

void FloatingPlayerActions::handleCloseButton() {
    AppState& state = AppState::shared();
    Log::error(Log::Area::player, QStringLiteral("❌ Close button pressed"));
    Log::debug(Log::Area::player,
               QStringLiteral("   - isOnboardingMode: ") + Log::flag(state.isOnboardingMode()));
    Log::debug(Log::Area::player,
               QStringLiteral("   - isPlaying: ") + Log::flag(state.isPlaying()));
    if (state.isPlaying()) {
        Log::debug(Log::Area::player, QStringLiteral("   - Stopping audio playback"));
        AudioPlayerManager::shared().stop(false);
    }
    if (state.isOnboardingMode()) {
        Log::debug(Log::Area::player, QStringLiteral("   - Clearing pending onboarding audio"));
        // Only in onboarding mode: the parked narration URL is cleared.
        state.setPendingOnboardingAudioURL(QUrl());
    }
    Log::debug(Log::Area::player, QStringLiteral("   - Hiding floating player"));
    // A run still making the audio ends here: every chunk to come is paid.
    // A podcast being made goes on to the Podcasts tab.
    GenerationPipeline::shared().closePlayer();
    state.askFloatingPlayer(PlayerRequest::closeNow);
    Log::info(Log::Area::player, QStringLiteral("✅ Close button handled successfully"));
}

QString FloatingPlayerActions::questionButtonText(const AppState& state) {
    // Listening, then ready, then answering: the same order as the colour, so text and colour
    // agree. Example: listening and answering both set give "Stop Listening" and red.
    if (state.isListeningForQuestion()) {
        return QStringLiteral("Stop Listening");
    }
    if (state.isReadyToSendQuestion()) {
        return QStringLiteral("Send Question");
    }
    if (state.isAnsweringQuestion()) {
        return QStringLiteral("Responding...");
    }
    return QStringLiteral("Ask Question");
}

SystemColor FloatingPlayerActions::questionButtonColor(const AppState& state) {
    if (state.isListeningForQuestion()) {
        return SystemColor::red;
    }
    if (state.isReadyToSendQuestion()) {
        return SystemColor::green;
    }
    if (state.isAnsweringQuestion()) {
        return SystemColor::orange;
    }
    return SystemColor::blue;
}

QString FloatingPlayerActions::podcastButtonText(const AppState& state) {
    if (!state.isGeneratingPodcast()) {
        return QStringLiteral("Generate Podcast");
    }
    const QString& progress = state.podcastGenerationProgress();
    // Generating with no progress text yet: "Generating...".
    return progress.isEmpty() ? QStringLiteral("Generating...") : progress;
}

int FloatingPlayerActions::wordCount(const QString& text) {
    return static_cast<int>(Podcast::countWords(text));
}

void FloatingPlayerActions::showNotification(const QString& title, const QString& message) {
    DesktopNotifications::shared().notify(title, message);
}

void FloatingPlayerActions::showInformation(const QString& title, const QString& message) {
    // Unlike showNotification, nothing is sent when the preference is off.
    if (Preferences::shared().showNotifications()) {
        DesktopNotifications::shared().notify(title, message);
    }
}
