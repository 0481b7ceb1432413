/*
 * Saves the played audio to the library and makes podcasts from the text being played, each as a
 * chain of asynchronous steps whose results come back to `owner` and end in a user notification.
 * saveAudioForLater asks for a title and, in parallel, reads the file's length when the player
 * gives none. Once a title arrives (written or made of the text's first words), it waits for that
 * length, builds a SavedAudio and passes it to store, which lowers AppState's saving flag on both
 * outcomes. generatePodcast asks PodcastService for a podcast; when PodcastManager names a reason
 * it was not stored, notSavedText turns that manager's answers into the warning shown.
 */
#include "ui/player/FloatingPlayerLibraryActions.h"

#include "core/Async.h"
#include "core/Graphemes.h"
#include "core/Log.h"
#include "models/AppState.h"
#include "models/library/SavedAudio.h"
#include "platform/AudioDuration.h"
#include "services/library/PodcastManager.h"
#include "services/library/PodcastService.h"
#include "services/library/SavedAudioManager.h"
#include "services/speech/OpenAIClient.h"
#include "ui/player/FloatingPlayerActions.h"

#include <QDateTime>
#include <QFuture>
#include <QUuid>
#include <QtConcurrent>

#include <cmath>

namespace FloatingPlayerLibraryActions {

namespace {

// Lowers isSavingAudio on success and on failure, so the flag raised in saveAudioForLater drops
// only after the whole chain has ended. The title is copied into the success handler because
// `audio` is the caller's temporary, gone before the save finishes.
void store(QObject* owner, const SavedAudio& audio) {
    whenFinished(
        SavedAudioManager::shared().save(audio), owner,
        [title = audio.title](const SavedAudio&) {
            Log::info(Log::Area::player, QStringLiteral("✅ Audio saved to library"));
            AppState::shared().setIsSavingAudio(false);
            FloatingPlayerActions::showInformation(
                QStringLiteral("Audio Saved"),
                u'\'' + title +
                    QStringLiteral(
                        "' has been saved to your library. Access it in the Library tab."));
        },
        [](const QString& error) {
            Log::error(Log::Area::player, QStringLiteral("❌ Save failed: ") + error);
            AppState::shared().setIsSavingAudio(false);
            FloatingPlayerActions::showNotification(
                QStringLiteral("Save Failed"), QStringLiteral("Failed to save audio: ") + error);
        });
}

} // namespace

void saveAudioForLater(QObject* owner, const QUrl& url, const QString& context, double duration) {
    Log::info(Log::Area::player, QStringLiteral("💾 Saving audio for later..."));
    AppState::shared().setIsSavingAudio(true);
    // A stopped file is no longer loaded, and the player knows no length for
    // it: the file itself tells, read while the title is written.
    const QFuture<double> length = std::isfinite(duration) && duration > 0
                                       ? readyFuture(duration)
                                       : QtConcurrent::run([path = url.toLocalFile()] {
                                             // Runs on a worker thread, so the path is taken out
                                             // of the URL before it leaves. Example: a duration of
                                             // NaN, infinity, 0 or -1 has the file measured, while
                                             // 12.5 is passed on as a finished future of 12.5.
                                             return AudioDuration::seconds(path);
                                         });
    // Shared by the success path and the error fallback, so both end in the same record. Copies of
    // `length` share one result, so the length read started above is not read a second time.
    auto save = [owner, url, context, length](const QString& title) {
        Log::info(Log::Area::player, QStringLiteral("🏷️ Generated title (") +
                                         QString::number(Graphemes::count(title)) +
                                         QStringLiteral(" characters)"));
        // Builds the record only once the length is ready. A fresh id each time means saving the
        // same URL twice gives two library entries; createdDate is taken in UTC.
        continueOn(length, owner, [owner, url, context, title](double seconds) {
            store(owner, SavedAudio{
                             .id = QUuid::createUuid(),
                             .title = title,
                             .audioURL = url,
                             .sourceText = context,
                             .createdDate = QDateTime::currentDateTimeUtc(),
                             .notes = QString(),
                             .duration = seconds,
                             .wordCount = FloatingPlayerActions::wordCount(context),
                         });
        });
    };
    // isSavingAudio stays raised through both branches and is lowered only in store, after the
    // save ends.
    whenFinished(OpenAIClient::shared().generateAudioTitle(context), owner, save,
                 [save, context](const QString& error) {
                     // The audio is worth keeping without a written title.
                     Log::warning(Log::Area::player,
                                  QStringLiteral("⚠️ Title generation failed: ") + error +
                                      QStringLiteral(" - using the text's first words"));
                     save(OpenAIClient::fallbackAudioTitle(context));
                 });
}

// Picks one of three endings: no waiting gives " while it runs"; waiting with `emptiedBy` "a
// restart of the computer" gives ", also after it restarts, unless the temporary folder is emptied
// first (as a restart of the computer may do)"; waiting with an empty `emptiedBy` gives ", also
// after a restart". `temporary` only matters when nothing waits.
QString notSavedText(const QString& title, const QString& audio, const QString& reason, bool waits,
                     bool temporary, const QString& emptiedBy) {
    QString when;
    if (!waits) {
        when = QStringLiteral(" while it runs");
    } else if (!emptiedBy.isEmpty()) {
        when = QStringLiteral(", also after it restarts, unless the temporary folder is emptied "
                              "first (as ") +
               emptiedBy + QStringLiteral(" may do)");
    } else {
        when = QStringLiteral(", also after a restart");
    }
    // The next start empties Lectoria's temporary places of what nothing
    // waits for.
    const QString lost = !waits && temporary
                             ? QStringLiteral(", and it is lost if Lectoria quits first")
                             : QString();
    // Example: title "T", reason "no space", waits false, temporary true gives "'T' is playing,
    // but it could not be saved: no space. Lectoria saves it when there is room again while it
    // runs; until then its audio is at <path>, and it is lost if Lectoria quits first."
    return u'\'' + title + QStringLiteral("' is playing, but it could not be saved: ") + reason +
           QStringLiteral(". Lectoria saves it when there is room again") + when +
           QStringLiteral("; until then its audio is at ") + audio + lost + u'.';
}

void generatePodcast(QObject* owner) {
    Log::info(Log::Area::player, QStringLiteral("🎙️ Starting podcast generation..."));
    const AppState& state = AppState::shared();
    const PodcastType type = state.selectedPodcastType();
    // Style and text are read once, when the action starts; changes to AppState made afterwards do
    // not reach this run.
    const QString context = state.currentPlayingContext();
    // Stopped, it ends cancelled: nothing is said.
    whenFinished(
        PodcastService::shared().generatePodcast(context, type), owner,
        [](const Podcast& podcast) {
            // A reason means the podcast plays but is not stored. The three follow-up queries use
            // the same id to describe where it is kept and what a restart does with it.
            if (const auto reason = PodcastManager::shared().whyNotStored(podcast.id)) {
                const PodcastManager& podcasts = PodcastManager::shared();
                FloatingPlayerActions::showNotification(
                    QStringLiteral("Podcast Not Saved"),
                    notSavedText(podcast.title, podcast.audioURL.toLocalFile(), *reason,
                                 podcasts.waitsForNextStart(podcast.id),
                                 podcasts.keptInTemporaryFolder(podcast.id),
                                 podcasts.emptiedBy(podcast.id)));
                // Stops here so the unsaved podcast does not also get the success message.
                return;
            }
            Log::info(Log::Area::player, QStringLiteral("✅ Podcast generated successfully"));
            FloatingPlayerActions::showInformation(
                QStringLiteral("Podcast Generated!"),
                u'\'' + podcast.title +
                    QStringLiteral(
                        "' has been created and is now playing. Find it in the Podcasts tab."));
        },
        [](const QString& error) {
            Log::error(Log::Area::player, QStringLiteral("❌ Podcast generation failed: ") + error);
            FloatingPlayerActions::showNotification(QStringLiteral("Podcast Generation Failed"),
                                                    QStringLiteral("Failed to generate podcast: ") +
                                                        error);
        });
}

} // namespace FloatingPlayerLibraryActions
