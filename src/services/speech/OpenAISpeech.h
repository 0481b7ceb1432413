#pragma once

#include "models/ValueTypes.h"
#include "platform/AppPaths.h"
#include "services/speech/OpenAIError.h"
#include "services/speech/SpeechSynthesizer.h"
#include "services/speech/TTSCacheService.h"

#include <QFuture>
#include <QObject>
#include <QString>
#include <QUrl>

#include <functional>
#include <optional>

class OpenAIRequests;

// Speech from OpenAI's speech endpoint (`model`) for reading aloud: the
// synthesizer's road with the audio cache, OpenAI's chunk limit and four
// chunks of a text at once. Every caller shares one synthesizer, so that a
// text asked for by one is waited for by the others. GUI thread only.
class OpenAISpeech : public QObject {
    Q_OBJECT
public:
    // The one speech model every request of this application asks for; usage
    // records name it, so that they are priced at what was paid.
    inline static const QString model = QStringLiteral("tts-1");
    static constexpr qsizetype maxChunkSize = 4000;
    // Chunk requests of one text sent at once: few, for the service's rate
    // limits.
    static constexpr int maxChunksInFlight = 4;

    // The service's MP3: 24 kHz mono at 160 kbit/s.
    static constexpr qint64 audioBytesPerSecond = 20'000;
    // A slow reading pace, so that the room asked for errs on the large side.
    static constexpr qint64 charactersPerSecond = 12;

    // Roughly the room speech of `characters` characters takes (about 1.7 kB
    // a character); a text of more than one chunk needs its joined file as
    // well, as large again.
    static qint64 roomFor(qsizetype characters);
    // The new files (inodes) it needs: one for a text that goes in one
    // request; for one of several chunks, a file for each chunk and the
    // joined file, since the cache keeps each answer by a second name of
    // the same file. Sentences are kept whole, so two chunks in a row hold
    // more than the limit: a text has at most twice its length over the
    // limit, plus one, chunks.
    static qint64 filesFor(qsizetype characters);
    // Where speech of `characters` characters would go: the first of
    // Lectoria's temporary places with room for it, in bytes and in files,
    // or none (and why, place by place). Cheap: nothing is written.
    // Blocking.
    static AppPaths::Room placeFor(qsizetype characters);
    // Why nothing was sent: no place had room for the audio, in bytes, in
    // files or both (`room`, as placeFor found it, for speech of
    // `characters` characters).
    static OpenAIError noRoom(const AppPaths::Room& room, qsizetype characters);

    // What a caller adds to a text's speech.
    struct Options {
        // Where the chunk progress of a long text goes: the run that shows
        // it. None: not shown.
        std::function<void(double progress, const QString& message)> progress;
        // A text that goes in one request, found in the cache, comes as the
        // cache's own file (SpeechJob::cacheOwned), not as a copy.
        bool sharesCachedFile = false;
        // Told of each request made for this caller, and of its end
        // (answered: paid for). A text asked for already, by any caller, is
        // waited for instead.
        SpeechPayer payer;
        // Where the speech goes, when the caller has chosen it already
        // (placeFor); otherwise it is chosen before the first request. With
        // no room anywhere, nothing is sent (a text found in the cache needs
        // none).
        std::optional<AppPaths::Room> room;
    };

    explicit OpenAISpeech(OpenAIRequests& requests);

    SpeechJob speak(const QString& text, TTSVoice voice, double speed, Options options);

private:
    // One request: a temporary MP3 file in `folder`, without its Info frame.
    // unkept() is called when the answer came but no folder had room for it.
    QFuture<QUrl> generateSpeechChunk(const QString& text, TTSVoice voice, double speed,
                                      const QString& folder, QObject* scope,
                                      const std::function<void()>& unkept);
    // An answer its file could not take: written, on a worker, wherever
    // Lectoria has room; unkept() on the GUI thread when nowhere.
    QFuture<QUrl> keepAnswer(const QByteArray& audio, const std::function<void()>& unkept);

    OpenAIRequests& m_requests;
    TTSCacheService m_cache;
    SpeechSynthesizer<OpenAIError> m_synthesizer;
};
