#pragma once

#include <QByteArray>
#include <QFuture>
#include <QHash>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QPromise>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <functional>
#include <memory>
#include <optional>

class OwnedFile;
class TTSCacheService;

// A new file name in the temporary folder of ours: a new upper-case UUID
// and ".mp3"; none when Lectoria has no temporary folder.
QString newTemporaryAudioPath();
// The same in `folder`, one of those temporary places.
QString newTemporaryAudioPath(const QString& folder);
// On a worker: the audio in a new temporary file, in whichever of
// Lectoria's temporary places has room (AppPaths::writeTemporary), or the
// bytes of one; a failure is thrown as Error::fileError (OpenAIError,
// TTSProviderError).
template <typename Error> QUrl writeTemporaryAudio(const QByteArray& audio);
template <typename Error> QByteArray readTemporaryAudio(const QString& path);

// Who pays for the requests of a text's speech: told as a request is made for
// this caller, then once as it ends, answered (paid for, whatever became of
// the text meanwhile) or not. A text that another caller has asked for
// already in the same way is waited for instead, and is that caller's to pay.
struct SpeechPayer {
    std::function<void(const QString& text)> asked;
    std::function<void(const QString& text)> answered;
    std::function<void(const QString& text)> unanswered;
};

// A text being spoken: its audio file, and the way to stop it.
class SpeechJob {
public:
    // What the audio is, once it is in.
    struct Outcome {
        // The cache's own file (a text that went in one request, found in
        // the cache, for a road that shares it): played, never removed.
        // Otherwise the file is the caller's.
        bool cacheOwned = false;
        // Joined from chunks: each chunk is in the cache, the whole is not.
        bool joined = false;
    };

    SpeechJob() = default;
    SpeechJob(QFuture<QUrl> audio, std::shared_ptr<const Outcome> outcome,
              std::function<void(bool atOnce)> stop)
        : m_audio(std::move(audio))
        , m_outcome(std::move(outcome))
        , m_stop(std::move(stop)) {}

    // One MP3 file holding the whole text.
    QFuture<QUrl> audio() const { return m_audio; }
    bool cacheOwned() const { return m_outcome && m_outcome->cacheOwned; }
    bool joined() const { return m_outcome && m_outcome->joined; }
    // Stops the job at once: nothing more is asked for, and its audio ends
    // cancelled with no file. Requests already sent are let finish on a road
    // with a cache, which keeps their answers (they were paid for), and
    // aborted on others. GUI thread; does nothing once the job has ended.
    // (Cancelling the audio's future stops it too, at its next step.)
    void cancel() const {
        if (m_stop) {
            m_stop(true);
        }
    }
    // Asks for nothing more, yet still delivers the audio when every part of
    // it had been asked for (or is found in the cache); otherwise it ends as
    // cancel() ends it.
    void stopAsking() const {
        if (m_stop) {
            m_stop(false);
        }
    }

private:
    QFuture<QUrl> m_audio;
    std::shared_ptr<const Outcome> m_outcome;
    std::function<void(bool)> m_stop;
};

// The one speech engine: turns a text of any length into one MP3 file
// through a speech service. Text over the service's limit is split into
// sentence chunks, up to `maxInFlight` chunks of a text are worked on at
// once, and the chunks' audio joined in order into one file in the temporary
// folder. Nothing is retried; the first failure ends the text. Chunk
// progress goes to the caller's callback, never anywhere else.
//
// On a road with a cache, every text (a whole text or a chunk) is obtained
// once for every caller that needs it: looked up in the cache, else asked
// for. A text looked up or asked for already in the same way (the cache's
// key), for any caller, in progress, stopped or gone, is waited for instead;
// its answer is held from the moment it arrives, handed to every caller
// that waits, and stored in the cache meanwhile, where later callers find
// it. An answer that holds no audio fails the text that needed it.
//
// `Error` is the service's error class (OpenAIError, TTSProviderError): every
// failure reaches the caller as one. Runs on the GUI thread; counting,
// splitting, reading and joining run on workers.
template <typename Error> class SpeechSynthesizer {
public:
    // How one text is spoken: the service's side and the caller's.
    struct Road {
        qsizetype maxChunkSize = 0;
        int maxInFlight = 1;
        // Looked up before each request and given every answer; none: no
        // cache on this road, and nothing shared between callers.
        TTSCacheService* cache = nullptr;
        QString cacheVoice; // the voice's name in the cache key
        double speed = 1.0;
        // On a worker: writes the opening lines, checks what must hold before
        // any request (throwing Error), and splits the text: none when it
        // goes in one request.
        std::function<std::optional<QStringList>(const QString& text)> plan;
        // One request for a chunk: a temporary MP3 file, the caller's.
        // Destroying `scope` (nobody wants the text any more) keeps it from
        // being sent; one already sent is let finish on a road with a cache,
        // so that its answer, paid for, is kept, and may be aborted on others.
        // unkept() is called when an answer came (was paid for) but could not
        // be kept: the request then fails all the same.
        std::function<QFuture<QUrl>(const QString& chunk, QObject* scope,
                                    const std::function<void()>& unkept)>
            request;
        // The chunks' audio as one file's bytes.
        std::function<QByteArray(const QList<QByteArray>& chunks)> join;
        // Logged as chunk "k/N" starts.
        std::function<QString(const QString& position)> chunkLine;
        // Logged once N chunks are joined.
        std::function<QString(qsizetype count)> combinedLine;
        // Logged, with the description, when the text fails (empty: not).
        QString failedLine;
        // Between "chunks)" and "..." of the progress message.
        QString progressNote;
        // Shown as chunk k of N starts: 0.5 + 0.4 × k ÷ N and "Generating
        // audio (k+1/N chunks)...". Called at once, so a result that follows
        // in the same turn never overtakes it.
        std::function<void(double progress, const QString& message)> progress;
        // A text that goes in one request, found in the cache, is handed out
        // as the cache's own file (SpeechJob::cacheOwned()) instead of a copy
        // of the caller's.
        bool sharesCachedFile = false;
        // Told of the requests made for this caller.
        SpeechPayer payer;
    };

    // Continuations run while `context` lives.
    explicit SpeechSynthesizer(QObject* context)
        : m_context(context) {}

    SpeechJob speak(const QString& text, Road road);

private:
    struct Run;
    struct Pending;
    using RunPtr = std::shared_ptr<Run>;
    using PendingPtr = std::shared_ptr<Pending>;

    // A text's audio as a caller gets it.
    struct Obtained {
        QUrl file;
        bool cached = false; // the cache's own file
        // The answer's holder while it is shared: its file goes once nobody
        // holds it. None: the file is the cache's, or the caller's alone.
        std::shared_ptr<const OwnedFile> held;
    };
    using Got = std::function<void(const Obtained&)>;
    using Failed = std::function<void(const Error&)>;

    void speakWhole(const RunPtr& run);
    void speakChunks(const RunPtr& run);
    void showProgress(const RunPtr& run, qsizetype index);
    QFuture<QByteArray> chunkAudio(const RunPtr& run, qsizetype index);
    // Gets `text` for the run: from the cache, from a request on its way for
    // anyone, or from a request made now (paid by the run). `position` names
    // the text in the log lines: "k/N" for a chunk, empty for a whole text.
    void obtain(const RunPtr& run, const QString& text, const QString& position, Got got,
                Failed failed);
    void lookUp(const PendingPtr& pending);
    void ask(const PendingPtr& pending);
    void answered(const PendingPtr& pending, const QUrl& file);
    void settle(const PendingPtr& pending,
                const std::function<void(const Got&, const Failed&)>& tell);
    // The run wants nothing more: a request nobody wants is never sent.
    void letGo(const RunPtr& run);
    void readChunk(const Obtained& audio, const QString& position,
                   const std::shared_ptr<QPromise<QByteArray>>& promise);
    void joinChunks(const RunPtr& run);
    void finish(const RunPtr& run, const QUrl& file, bool cacheOwned = false);
    void fail(const RunPtr& run, const Error& error);

    // Calls onValue or onError on the GUI thread when the future is done.
    template <typename T, typename OnValue, typename OnFailure>
    void await(QFuture<T> future, OnValue onValue, OnFailure onError);

    QPointer<QObject> m_context;
    // The texts being obtained on roads with a cache, by cache key.
    QHash<QString, PendingPtr> m_pending;
};
