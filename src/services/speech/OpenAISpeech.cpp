#include "services/speech/OpenAISpeech.h"

#include "core/Async.h"
#include "core/Log.h"
#include "services/speech/Mp3Join.h"
#include "services/speech/OpenAIRequests.h"
#include "services/speech/TextChunker.h"

#include <QJsonObject>
#include <QLocale>
#include <QPromise>
#include <QtConcurrent>

namespace {

// On a worker: the opening lines, and the text's chunks (none when it goes
// in one request); its length in `counted`.
std::optional<QStringList> plan(const QString& text, TTSVoice voice, qsizetype* counted) {
    const qsizetype length = speechLength(text);
    *counted = length;
    Log::debug(Log::Area::speech, QStringLiteral("🔍 OpenAIClient.generateSpeech called"));
    Log::debug(Log::Area::speech, QStringLiteral("   - Text length: ") + QString::number(length) +
                                      QStringLiteral(" characters"));
    Log::debug(Log::Area::speech, QStringLiteral("   - Max chunk size: ") +
                                      QString::number(OpenAISpeech::maxChunkSize));
    Log::debug(Log::Area::speech, QStringLiteral("   - Voice: ") + rawValue(voice));
    if (!hasSpeakableText(text)) {
        throw OpenAIError::noSpeakableText(); // nothing to say, nothing to pay for
    }
    if (length <= OpenAISpeech::maxChunkSize) {
        Log::debug(Log::Area::speech,
                   QStringLiteral("✅ Text is within limit, processing as single chunk"));
        return std::nullopt;
    }
    Log::warning(Log::Area::speech, QStringLiteral("⚠️ Text exceeds ") +
                                        QString::number(OpenAISpeech::maxChunkSize) +
                                        QStringLiteral(" characters, splitting into chunks..."));
    const QStringList chunks = splitTextIntoChunks(text, OpenAISpeech::maxChunkSize);
    Log::info(Log::Area::speech, QStringLiteral("📝 Splitting text into ") +
                                     QString::number(chunks.size()) +
                                     QStringLiteral(" chunks for TTS"));
    return chunks;
}

// Where one text's speech goes: where its caller chose, or chosen before its
// first request for as many characters as its plan counted.
struct Destination {
    qsizetype characters = 0; // counted on the plan's worker, before any request
    std::optional<AppPaths::Room> room;
};

} // namespace

OpenAISpeech::OpenAISpeech(OpenAIRequests& requests)
    : m_requests(requests)
    , m_synthesizer(this) {}

SpeechJob OpenAISpeech::speak(const QString& text, TTSVoice voice, double speed, Options options) {
    SpeechSynthesizer<OpenAIError>::Road road;
    road.maxChunkSize = maxChunkSize;
    road.maxInFlight = maxChunksInFlight;
    road.cache = &m_cache;
    road.cacheVoice = rawValue(voice);
    road.speed = speed;
    auto destination = std::make_shared<Destination>();
    destination->room = std::move(options.room);
    road.plan = [voice, destination](const QString& text) {
        return plan(text, voice, &destination->characters);
    };
    // Nothing is paid for that has no place to go: the place is known before
    // the first request (a text found in the cache needs none).
    road.request = [this, voice, speed, destination](const QString& chunk, QObject* scope,
                                                     const std::function<void()>& unkept) {
        if (!destination->room) {
            destination->room = placeFor(destination->characters);
        }
        if (destination->room->path.isEmpty()) {
            return failedFuture<QUrl>(noRoom(*destination->room, destination->characters));
        }
        return generateSpeechChunk(chunk, voice, speed, destination->room->path, scope, unkept);
    };
    road.join = [](const QList<QByteArray>& chunks) { return Mp3Join::join(chunks); };
    road.chunkLine = [](const QString& position) {
        return QStringLiteral("🎙️ Generating audio for chunk ") + position +
               QStringLiteral("...");
    };
    road.combinedLine = [](qsizetype count) {
        return QStringLiteral("✅ Combined ") + QString::number(count) +
               QStringLiteral(" audio chunks into single file");
    };
    road.failedLine = QStringLiteral("❌ TTS generation failed: ");
    road.progress = std::move(options.progress);
    road.sharesCachedFile = options.sharesCachedFile;
    road.payer = std::move(options.payer);
    return m_synthesizer.speak(text, std::move(road));
}

qint64 OpenAISpeech::roomFor(qsizetype characters) {
    const qint64 audio =
        (qint64(characters) * audioBytesPerSecond + charactersPerSecond - 1) / charactersPerSecond;
    return characters > maxChunkSize ? 2 * audio : audio;
}

qint64 OpenAISpeech::filesFor(qsizetype characters) {
    return characters > maxChunkSize ? 2 * qint64(characters) / maxChunkSize + 2 : 1;
}

AppPaths::Room OpenAISpeech::placeFor(qsizetype characters) {
    return AppPaths::temporaryWithRoom(roomFor(characters), filesFor(characters));
}

OpenAIError OpenAISpeech::noRoom(const AppPaths::Room& room, qsizetype characters) {
    const QString bytes =
        QLocale::c().formattedDataSize(roomFor(characters), 1, QLocale::DataSizeSIFormat);
    const qint64 count = filesFor(characters);
    const QString files = count == 1 ? QStringLiteral("1 new file")
                                     : QString::number(count) + QStringLiteral(" new files");
    // What fell short, said as it is: bytes, files (inodes), or both.
    const QString lacking =
        room.lacksFiles && !room.lacksBytes
            ? QStringLiteral("can take more files (the audio needs %1)").arg(files)
        : room.lacksFiles
            ? QStringLiteral("has room for the audio (about %1, in %2)").arg(bytes, files)
            : QStringLiteral("has room for the audio (about %1)").arg(bytes);
    return OpenAIError::fileError(
        QStringLiteral("Nothing was sent: none of Lectoria's folders %1. Tried %2. Make room "
                       "there and try again.")
            .arg(lacking, room.failure));
}

QFuture<QUrl> OpenAISpeech::generateSpeechChunk(const QString& text, TTSVoice voice, double speed,
                                                const QString& folder, QObject* scope,
                                                const std::function<void()>& unkept) {
    const QString length = QString::number(speechLength(text));
    Log::debug(Log::Area::speech, QStringLiteral("🎙️ generateSpeechChunk called with ") +
                                      length + QStringLiteral(" characters"));
    Log::debug(Log::Area::speech, QStringLiteral("   - Voice enum: ") + rawValue(voice));
    Log::debug(Log::Area::speech, QStringLiteral("   - Voice rawValue: ") + rawValue(voice));
    Log::debug(Log::Area::speech,
               QStringLiteral("   - Speed: ") + TTSCacheService::speedText(speed));
    const QJsonObject body{
        {"model", model},
        {"input", text},
        {"voice", rawValue(voice)},
        {"speed", speed},
    };
    const QString path = QStringLiteral("/audio/speech");
    if (const auto url = OpenAIRequests::endpoint(path)) {
        Log::debug(Log::Area::speech, QStringLiteral("📤 Sending TTS request to OpenAI"));
        Log::debug(Log::Area::speech,
                   QStringLiteral("   - Endpoint: ") + Log::withoutUserInfo(url->toString()));
        Log::debug(Log::Area::speech, QStringLiteral("   - Input text length: ") + length +
                                          QStringLiteral(" characters"));
        Log::debug(Log::Area::speech,
                   QStringLiteral("   - Voice being sent to API: '") + rawValue(voice) + u'\'');
    }
    ServiceRequest::Options options;
    options.serviceName = QStringLiteral("speech service");
    options.expect = ExpectedBody::audio;
    options.maxBodyBytes = m_requests.limits().maxSpeechBytes;
    options.needsKnownEnd = true;
    // Should the place fill up meanwhile, the answer is kept in memory until
    // it is written where there is room.
    options.saveTo = newTemporaryAudioPath(folder);
    // Without its Xing/Info frame, as a joined file is: with it, GStreamer's
    // MP3 parser trims the encoder delay again after every seek and rate
    // change, and the decoder complains of an empty output buffer each time.
    // Left out as the answer is written, so the file is written once.
    options.withoutInfoFrame = true;
    return chainAs<OpenAIError, QUrl>(
        m_requests.post(path, body, true, options, scope), this,
        [this, unkept](const ServiceResponse& response) {
            return response.savedTo.isEmpty() ? keepAnswer(response.body, unkept)
                                              : readyFuture(QUrl::fromLocalFile(response.savedTo));
        },
        &OpenAIError::fileError);
}

QFuture<QUrl> OpenAISpeech::keepAnswer(const QByteArray& audio,
                                       const std::function<void()>& unkept) {
    auto promise = std::make_shared<QPromise<QUrl>>();
    promise->start();
    whenFinishedAs<OpenAIError>(
        QtConcurrent::run([audio] { return writeTemporaryAudio<OpenAIError>(audio); }), this,
        [promise](const QUrl& file) {
            promise->addResult(file);
            promise->finish();
        },
        [promise, unkept](const OpenAIError& error) {
            unkept();
            promise->setException(error);
            promise->finish();
        },
        &OpenAIError::fileError);
    return promise->future();
}
