#pragma once

#include "models/ProcessingState.h"
#include "models/ValueTypes.h"
#include "services/speech/SpeechSynthesizer.h"
#include "services/usage/UsageTrackingService.h"

#include <QFuture>
#include <QString>
#include <QUrl>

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
// progress: those it starts, and those another service drives to its own end
// (the player's podcast button, a spoken answer, the welcome note: see
// ServiceRun). A run shows its progress (this object's, which AppState reads
// through) while it is the newest, asks for speech and title together, hands
// the file to the player with its title and text, then stores it in the
// audio cache. Runs are independent: one that fails clears its own progress,
// closes the player if it was on show, and reports itself in the "Error"
// alert; the others go on. A run ends early only by endRuns() or stopAll()
// (Close, Stop, quitting) or its handle.
//
// What a run paid for is recorded once: the texts the speech service answered
// for its requests (never those found in the cache, nor those another run
// asked for), noted on disk as each answer comes, and recorded in one usage
// record once the run is over and its last request on its way has answered
// or failed. GUI thread only, and nothing blocks it.
class GenerationPipeline : public ProcessingState {
    Q_OBJECT
    class PaidSpeech; // what a run paid for, and its record

public:
    // What a run's paid speech is recorded as: its record's kind and fields,
    // and the run's session.
    using Ledger = UsageTrackingService::Charge;

    // What one kind of run does differently.
    struct Recipe {
        // Names the kind of run: a read joins a run in progress of the same
        // kind, text and voice.
        QString kind;
        QString startMessage;  // processingMessage of the start
        QString failurePrefix; // before the error's description in the alert
        // Turns the input into the text to speak (none: speak the input), for
        // `caller` (OpenAIClient::summarize).
        std::function<QFuture<QString>(const QString& input, QObject* caller)> prepare;
        QString prepareFailedLine; // logged, with the error, when prepare fails
        QString preparedMessage;   // processingMessage once prepared, with progress 0.5
        QString titlePrefix;       // before the generated title
        QString generatedLine;     // logged when speech and title are in
        QString cachingLine;
        QString cachedLine;
        // Read aloud logs its call and its request, and names the file.
        bool readAloudLogs = false;
        // The ledger of a run that speaks `spoken` in `voice`.
        std::function<Ledger(const QString& spoken, TTSVoice voice)> ledger;
        // Counts the run in the lifetime statistics, given the input text.
        std::function<void(const QString& input)> countRun;
    };

    static Recipe readAloud();
    static Recipe readSummary();
    static Recipe createPodcast();

    // The ledgers of the three record kinds, each for one run (a session of
    // its own): speech of `feature` in `voice`; a podcast whose script is
    // `scriptLength` characters long; the spoken answer to `question`.
    static Ledger speechLedger(const QString& feature, TTSVoice voice);
    static Ledger podcastLedger(qint64 scriptLength);
    static Ledger answerLedger(const QString& question);

    // A run that another service drives to its own end. Like every run it is
    // the pipeline's while in progress: Stop, Close and quitting end it (the
    // service is told), and the speech it pays for is recorded by its ledger
    // once, after the run ends or closes. A podcast's run (the player's
    // button) is not ended by Close, and Stop lets the speech it has asked
    // for come, so that the podcast, paid for, is kept.
    class ServiceRun {
    public:
        ServiceRun(GenerationPipeline& pipeline, QString name, bool podcast);
        ServiceRun(const ServiceRun&) = delete;
        ServiceRun& operator=(const ServiceRun&) = delete;

        // Ended early, or closed.
        bool isOver() const { return m_over; }
        // Called once, on the GUI thread, if the run is ended early.
        void onEnded(std::function<void()> ended) { m_ended = std::move(ended); }
        // The text spoken in `voice` at normal speed: one MP3 file, the
        // caller's. Ending the run sends nothing more: it cancels the speech
        // (a request already sent is let finish and kept in the cache), or,
        // for a podcast, still delivers it when all of it had been asked for.
        // One speech per run.
        QFuture<QUrl> speak(const QString& text, TTSVoice voice, Ledger ledger);
        // The podcast button's progress text, while this run shows it.
        void showProgress(const QString& text);
        // Done, delivered or failed: the run leaves those in progress; what it
        // paid is recorded in one record once nothing is on its way.
        void close();
        // Ended early: no further request; the service is told.
        void end();
        bool isPodcast() const { return m_podcast; }

    private:
        void leave();

        GenerationPipeline& m_pipeline;
        QString m_name;
        bool m_podcast;
        std::shared_ptr<PaidSpeech> m_paid;
        SpeechJob m_speech;
        std::function<void()> m_ended;
        bool m_over = false;
    };

    static GenerationPipeline& shared();
    ~GenerationPipeline() override;

    // Starts a run of `text`. A read of the same kind, text and voice as a
    // run in progress joins that run instead, which then becomes the newest:
    // nothing is asked for again.
    RunHandle start(const QString& text, Recipe recipe);
    // Opens a run for a service that drives it (named `name` in the log).
    // A podcast's run shows its progress as the podcast button's
    // (isGeneratingPodcast while it is open).
    std::shared_ptr<ServiceRun> open(const QString& name, bool podcast = false);
    // Ends every run in progress (quitting): no further request, nothing
    // plays; the player is not touched. Requests already sent are let
    // finish: their answers are kept and recorded.
    void endRuns();
    // Closing the player: ends every run that would play in it; a podcast
    // being made goes on to the Podcasts tab.
    void closePlayer();
    // Stop, wherever the user gives it (a key, the popover, Escape): every
    // run ends and playback stops; the player stays as it is.
    void stopAll();
    // Runs started (or joined, or opened) and not over.
    qsizetype runsInProgress() const {
        return static_cast<qsizetype>(m_runs.size() + m_serviceRuns.size());
    }

    bool isProcessing() const override { return m_isProcessing; }
    const QString& processingMessage() const override { return m_processingMessage; }
    double processingProgress() const override { return m_processingProgress; }
    bool isGeneratingPodcast() const override { return m_podcastRuns > 0; }
    const QString& podcastGenerationProgress() const override { return m_podcastProgress; }

    // The "Error" alert a failed run shows, also for a run refused before it
    // starts. Shown without waiting for the user.
    static void showFailure(const QString& message);

private:
    friend class Singletons;
    GenerationPipeline();

    class Run;

    // Ends the runs in progress, or all but the podcasts being made.
    void end(bool sparingPodcasts);
    void setIsProcessing(bool value);
    void setProcessingMessage(const QString& value);
    void setProcessingProgress(double value);
    void setPodcastProgress(const QString& value);
    void countPodcastRun(int change);
    // Takes an ended run out of those in progress.
    void forget(const Run* run);
    void forget(const ServiceRun* run);

    std::vector<std::shared_ptr<Run>> m_runs;
    std::vector<std::shared_ptr<ServiceRun>> m_serviceRuns;
    // The number of the newest run: it owns the progress on show.
    quint64 m_newest = 0;
    bool m_isProcessing = false;
    QString m_processingMessage;
    double m_processingProgress = 0.0;
    int m_podcastRuns = 0;
    QString m_podcastProgress;
};
