#pragma once

#include "models/ProcessingState.h"
#include "models/ValueTypes.h"

#include <QFuture>
#include <QString>
#include <QUuid>

#include <functional>
#include <memory>
#include <vector>

class Singletons;

// What starting a run gives back: the run's end, and the way to end it
// early. A read that joined a run in progress gets that run's handle.
class RunHandle {
public:
    RunHandle() = default;
    RunHandle(QFuture<void> finished, std::function<void()> end)
        : m_finished(std::move(finished))
        , m_end(std::move(end)) {}

    // Ends with the run: played, failed or ended early. Never fails.
    QFuture<void> finished() const { return m_finished; }
    // Ends the run at once, as Stop does every run; nothing once it is over.
    void end() const {
        if (m_end) {
            m_end();
        }
    }

private:
    QFuture<void> m_finished;
    std::function<void()> m_end;
};

// The road from a text to audio playing in the floating player, shared by the
// read-aloud, summary and podcast runs, and the owner of every run in
// progress. A run shows its progress (this object's, which AppState reads
// through) while it is the newest, asks for speech and title together, hands
// the file to the player with its title and text, then stores it in the
// audio cache and records the usage. Runs are independent: one that fails
// clears its own progress, closes the player if it was on show, and reports
// itself in the "Error" alert; the others go on. A run ends early only by
// endRuns() or stopAll() (Close, Stop, quitting) or its handle; whatever the
// service answered by then stays in the cache and is recorded. GUI thread
// only, and nothing blocks it.
class GenerationPipeline : public ProcessingState {
    Q_OBJECT
public:
    // What one kind of run does differently.
    struct Recipe {
        // Names the kind of run: a read joins a run in progress of the same
        // kind, text and voice.
        QString kind;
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
        // Records the usage of the speech paid for: `paid` is the whole
        // spoken text `spoken`, or the part of it the service answered
        // before the run ended.
        std::function<void(const QString& paid, const QString& spoken, TTSVoice voice,
                           const QUuid& sessionId)>
            trackUsage;
        // Counts the run in the lifetime statistics, given the input text.
        std::function<void(const QString& input)> countRun;
    };

    static Recipe readAloud();
    static Recipe readSummary();
    static Recipe createPodcast();

    static GenerationPipeline& shared();
    ~GenerationPipeline() override;

    // Starts a run of `text`. A read of the same kind, text and voice as a
    // run in progress joins that run instead, which then becomes the newest:
    // nothing is asked for again.
    RunHandle start(const QString& text, Recipe recipe);
    // Ends every run in progress (Close, quitting): no further request,
    // nothing plays; the player is not touched.
    void endRuns();
    // Stop, wherever the user gives it (a key, the popover, Escape): every
    // run ends and playback stops; the player stays as it is.
    void stopAll();
    // Runs started (or joined) and not over.
    qsizetype runsInProgress() const { return static_cast<qsizetype>(m_runs.size()); }

    bool isProcessing() const override { return m_isProcessing; }
    const QString& processingMessage() const override { return m_processingMessage; }
    double processingProgress() const override { return m_processingProgress; }

    // The "Error" alert a failed run shows, also for a run refused before it
    // starts. Shown without waiting for the user.
    static void showFailure(const QString& message);

private:
    friend class Singletons;
    GenerationPipeline();

    class Run;
    class PaidSpeech;

    void setIsProcessing(bool value);
    void setProcessingMessage(const QString& value);
    void setProcessingProgress(double value);
    // Takes an ended run out of those in progress.
    void forget(const Run* run);

    std::vector<std::shared_ptr<Run>> m_runs;
    // The number of the newest run: it owns the progress on show.
    quint64 m_newest = 0;
    bool m_isProcessing = false;
    QString m_processingMessage;
    double m_processingProgress = 0.0;
};
