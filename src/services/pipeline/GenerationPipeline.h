#pragma once

#include "models/ValueTypes.h"

#include <QFuture>
#include <QString>
#include <QUuid>

#include <functional>

// The road from a text to audio playing in the floating player, shared by the
// read-aloud, summary and podcast runs: progress in AppState, speech and title
// requested together, the file played, then the result stored in the audio
// cache and the usage recorded; any failure closes the player (ending the other
// runs, as Close does) and shows the "Error" alert. All of it runs on the GUI thread without
// blocking it.
class GenerationPipeline {
public:
    // What one kind of run does differently.
    struct Recipe {
        QString startMessage;  // processingMessage of the start
        QString failurePrefix; // before the error's description in the alert
        // Turns the input into the text to speak (none: speak the input).
        std::function<QFuture<QString>(const QString& input)> prepare;
        QString prepareFailedLine; // logged, with the error, when prepare fails
        QString preparedMessage;   // processingMessage once prepared, with progress 0.5
        QString titlePrefix;       // before the generated title
        QString generatedLine;     // logged when speech and title are in
        QString cachingLine;
        QString cachedLine;
        // Read aloud logs its call and its request, and names the file.
        bool readAloudLogs = false;
        // Records the usage of the spoken text.
        std::function<void(const QString& spoken, TTSVoice voice, const QUuid& sessionId)>
            trackUsage;
        // Counts the run in the lifetime statistics, given the input text.
        std::function<void(const QString& input)> countRun;
    };

    static Recipe readAloud();
    static Recipe readSummary();
    static Recipe createPodcast();

    // Runs one generation; the future ends with the run, and never fails.
    static QFuture<void> run(const QString& text, Recipe recipe);
    // Ends every run in progress: no further request, nothing plays. Called
    // by Close (and by the player's stop); it does not hide the player.
    static void cancel();
    // The "Error" alert a failed run shows, also for a run refused before it starts.
    // Modal: returns once the user has closed it.
    static void showFailure(const QString& message);
};
