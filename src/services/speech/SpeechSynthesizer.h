#pragma once

#include <QByteArray>
#include <QFuture>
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

class TTSCacheService;

// A new file name in the temporary folder of ours: a new upper-case UUID
// and ".mp3"; none when Lectoria has no temporary folder.
QString newTemporaryAudioPath();
// On a worker: the audio in a new temporary file, in whichever of
// Lectoria's temporary places has room (AppPaths::writeTemporary), or the
// bytes of one; a failure is thrown as Error::fileError (OpenAIError,
// TTSProviderError).
template <typename Error> QUrl writeTemporaryAudio(const QByteArray& audio);
template <typename Error> QByteArray readTemporaryAudio(const QString& path);

// A text being spoken: its audio file, and the way to stop it.
class SpeechJob {
public:
    SpeechJob() = default;
    SpeechJob(QFuture<QUrl> audio, std::shared_ptr<const bool> cacheOwned,
              std::function<void()> cancel)
        : m_audio(std::move(audio))
        , m_cacheOwned(std::move(cacheOwned))
        , m_cancel(std::move(cancel)) {}

    // One MP3 file holding the whole text.
    QFuture<QUrl> audio() const { return m_audio; }
    // Once the audio is in: whether its file is the cache's own (a text that
    // went in one request, handed out as cached), to be played and never
    // removed by whoever gets it. Otherwise the file is the caller's.
    bool cacheOwned() const { return m_cacheOwned && *m_cacheOwned; }
    // Stops the job at once: nothing more is asked for, and its audio ends
    // cancelled with no file. Requests already sent are let finish on a road
    // with a cache, which keeps their answers (they were paid for), and
    // aborted on others. GUI thread; does nothing once the job has ended.
    // (Cancelling the audio's future stops it too, at its next step.)
    void cancel() const {
        if (m_cancel) {
            m_cancel();
        }
    }

private:
    QFuture<QUrl> m_audio;
    std::shared_ptr<const bool> m_cacheOwned;
    std::function<void()> m_cancel;
};

// The one speech engine: turns a text of any length into one MP3 file
// through a speech service. Text over the service's limit is split into
// sentence chunks, each chunk looked up in the audio cache (when there is
// one) before it is asked for, up to `maxInFlight` requests at once, and the
// chunks' audio joined in order into one file in the temporary folder.
// Nothing is retried; the first failure ends the text. Chunk progress goes to
// the caller's callback, never anywhere else.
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
        // cache on this road.
        TTSCacheService* cache = nullptr;
        QString cacheVoice; // the voice's name in the cache key
        double speed = 1.0;
        // On a worker: writes the opening lines, checks what must hold before
        // any request (throwing Error), and splits the text: none when it
        // goes in one request.
        std::function<std::optional<QStringList>(const QString& text)> plan;
        // One request for a chunk: a temporary MP3 file, the caller's.
        // Destroying `scope` (the run stopped or failed) keeps it from being
        // sent; one already sent is let finish on a road with a cache, so
        // that its answer, paid for, is kept, and may be aborted on others.
        std::function<QFuture<QUrl>(const QString& chunk, QObject* scope)> request;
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
        // A text that goes in one request: found in the cache, it is handed
        // out as the cache's own file (SpeechJob::cacheOwned()) instead of a
        // copy; a new answer is not stored here but left to the caller, who
        // stores it once it plays (unless the caller has gone by then).
        bool callerKeepsWhole = false;
        // Called with the text of a request (the whole text, or a chunk) as
        // soon as its answer is in: paid for, whether or not the text is
        // still wanted. Such an answer is kept in the cache even when the run
        // has been stopped or has failed meanwhile.
        std::function<void(const QString& text)> answered;
    };

    // Continuations run while `context` lives.
    explicit SpeechSynthesizer(QObject* context)
        : m_context(context) {}

    SpeechJob speak(const QString& text, Road road);

private:
    struct Run;
    using RunPtr = std::shared_ptr<Run>;

    void speakWhole(const RunPtr& run);
    void speakChunks(const RunPtr& run);
    void showProgress(const RunPtr& run, qsizetype index);
    QFuture<QByteArray> chunkAudio(const RunPtr& run, qsizetype index);
    void lookUpChunk(const RunPtr& run, qsizetype index,
                     const std::shared_ptr<QPromise<QByteArray>>& promise);
    void readChunk(const QUrl& file, bool generated,
                   const std::shared_ptr<QPromise<QByteArray>>& promise);
    void joinChunks(const RunPtr& run);
    void finish(const RunPtr& run, const QUrl& file, bool cacheOwned = false);
    void fail(const RunPtr& run, const Error& error);

    // Calls onValue or onError on the GUI thread when the future is done.
    template <typename T, typename OnValue, typename OnFailure>
    void await(QFuture<T> future, OnValue onValue, OnFailure onError);

    QPointer<QObject> m_context;
};
