/*
 * Test helpers for the library: fixture paths and a fixed date, small file and JSON reading and
 * writing, and builders of Podcast and SavedAudio records that point at a copy of an audio
 * fixture. FakeOpenAI serves speech and chat answers from a FakeHttpServer. Its handlers read the
 * public fields failing, holding, delayMs and scriptAnswer on every request, so a test that
 * changes them steers the next answer.
 */
#pragma once

#include "models/library/Podcast.h"
#include "models/library/SavedAudio.h"
#include "services/library/RecordFolder.h"
#include "support/FakeHttpServer.h"
#include "support/Futures.h"
#include "support/QStringPrinting.h"
#include "support/TestEnvironment.h"
#include "support/Wait.h"

#include <gtest/gtest.h>

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFuture>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QString>
#include <QUuid>

#include <optional>
#include <ostream>

namespace library {

inline const QString speechFixture = QStringLiteral(LECTORIA_TESTS_DIR "/data/audio/speech-3s.mp3");
inline const QString toneFixture =
    QStringLiteral(LECTORIA_TESTS_DIR "/data/audio/tone-440hz-10s.mp3");

// 2025-03-01T14:05:09Z plus `seconds`.
inline QDateTime date(double seconds = 0.0) {
    // date(1.5) is 14:05:10.500 UTC; the cast drops any part of a millisecond.
    return QDateTime(QDate(2025, 3, 1), QTime(14, 5, 9), Qt::UTC)
        .addMSecs(static_cast<qint64>(seconds * 1000.0));
}

inline QByteArray readBytes(const QString& path) {
    QFile file(path);
    // A file that cannot be opened gives an empty array, the same as an empty file.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

inline bool writeBytes(const QString& path, const QByteArray& bytes) {
    QFile file(path);
    // Opening WriteOnly truncates an existing file; a short write counts as failure.
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

inline QJsonArray readArray(const QString& path) {
    // A missing file, bad JSON or a document that is not an array all give an empty array.
    return QJsonDocument::fromJson(readBytes(path)).array();
}

inline bool writeArray(const QString& path, const QJsonArray& array) {
    // QFile makes no folders, so the parent is made first; if that fails, it shows only as
    // writeBytes returning false.
    QDir().mkpath(QFileInfo(path).path());
    return writeBytes(path, QJsonDocument(array).toJson());
}

// The StorageError the future failed with; none when it succeeded.
template <typename T>
std::optional<StorageError>
storageErrorOf(QFuture<T> future,
               const std::source_location& where = std::source_location::current()) {
    // The default argument captures the caller's location, which is passed on rather than this
    // line's.
    return failureOf<StorageError>(std::move(future), where);
}

// A copy of an audio fixture in the test's temporary folder.
inline QString audioFile(const QString& tempDir, const QString& name,
                         const QString& fixture = speechFixture) {
    const QString path = tempDir + u'/' + name;
    // QFile::copy refuses an existing target, so a second call with the same name would fail
    // without this removal; a failed copy is reported, yet the path is still returned.
    QFile::remove(path);
    EXPECT_TRUE(QFile::copy(fixture, path));
    return path;
}

inline Podcast podcast(const QString& title, const QString& audioPath,
                       const QDateTime& when = date()) {
    // Each call makes a new random id, so records with equal titles stay distinct; duration and
    // wordCount are fixed and are not read from the audio.
    return Podcast{
        .id = QUuid::createUuid(),
        .title = title,
        .summary = QStringLiteral("Two sentences. About it."),
        .generationDate = when,
        .duration = 3.0,
        .audioURL = QUrl::fromLocalFile(audioPath),
        .sourceText = QStringLiteral("The source of ") + title,
        .podcastType = PodcastType::conversational,
        .wordCount = 4,
    };
}

inline SavedAudio clip(const QString& title, const QString& audioPath,
                       const QDateTime& when = date()) {
    // As with podcast(): a fresh id, empty notes, and a fixed duration and word count.
    return SavedAudio{
        .id = QUuid::createUuid(),
        .title = title,
        .audioURL = QUrl::fromLocalFile(audioPath),
        .sourceText = QStringLiteral("The text of ") + title,
        .createdDate = when,
        .notes = QString(),
        .duration = 3.0,
        .wordCount = 3,
    };
}

// Keeps the records' order, so lists can be compared title by title.
template <typename Record> QStringList titles(const QList<Record>& records) {
    QStringList result;
    for (const Record& record : records) {
        result << record.title;
    }
    return result;
}

// Paths of the library and the podcast folder under a test's data folder.
inline QString podcastFolder(const QString& dataDir) {
    // Paths only; neither folder is created here.
    return dataDir + QStringLiteral("/Lectoria/Podcasts");
}

inline QString libraryFolder(const QString& dataDir) {
    return dataDir + QStringLiteral("/Lectoria/SavedAudio");
}

// The speech and chat services on a fake server. Speech is the 3-second
// fixture; the chat writes a title, a podcast script or the podcast's title
// and summary, as asked. A kind of request told to fail answers 500.
class FakeOpenAI {
public:
    // title is the filename prompt, metadata the title-and-summary prompt, script any other chat
    // prompt, and speech the audio endpoint.
    enum class Request { title, script, metadata, speech };

    inline static const QString speechPath = QStringLiteral("/v1/audio/speech");
    inline static const QString chatPath = QStringLiteral("/v1/chat/completions");
    inline static const QString title = QStringLiteral("Sky-Blue-Light");
    inline static const QString script =
        QStringLiteral("HOST: Welcome. GUEST: The sky scatters blue light. 🌍");
    inline static const QString podcastTitle = QStringLiteral("Blue Skies");
    inline static const QString podcastSummary = QStringLiteral("One. Two.");

    FakeOpenAI() {
        server.on("POST", speechPath, [this](const RecordedRequest&) {
            if (failing == Request::speech) {
                return FakeResponse::json(500, R"({"error":"speech down"})");
            }
            // The fixture is read on each request; if the read fails, a 200 with an empty body is
            // sent.
            FakeResponse answer = FakeResponse::bytes(200, readBytes(speechFixture), "audio/mpeg");
            // Speech answers are never delayed by delayMs.
            return holding == Request::speech ? answer.held() : answer;
        });
        server.on("POST", chatPath, [this](const RecordedRequest& request) {
            // kindOf never yields speech, so failing or holding set to speech leaves chat
            // untouched.
            const Request kind = kindOf(request);
            if (failing == kind) {
                return FakeResponse::json(500, R"({"error":"chat down"})");
            }
            // A metadata answer is the indented JSON text of {"title":"Blue Skies","summary":"One.
            // Two."} carried as the message content.
            const QString content =
                kind == Request::title ? title
                : kind == Request::script
                    ? scriptAnswer
                    : QString::fromUtf8(QJsonDocument(QJsonObject{{"title", podcastTitle},
                                                                  {"summary", podcastSummary}})
                                            .toJson());
            // The delay applies whether or not the answer is also held.
            FakeResponse answer = FakeResponse::json(200, chatAnswer(content)).after(delayMs);
            return holding == kind ? answer.held() : answer;
        });
    }

    // What OPENAI_BASE_URL names.
    QByteArray baseURL() const { return server.url("/v1").toString().toUtf8(); }

    static QString promptOf(const RecordedRequest& request) {
        // Only the first message is read; a missing field gives an empty string, which kindOf
        // counts as a script request.
        return request.json()["messages"][0]["content"].toString();
    }

    static Request kindOf(const RecordedRequest& request) {
        const QString prompt = promptOf(request);
        // The filename phrase is tested first, so a prompt holding both phrases counts as a title
        // request.
        if (prompt.contains("generate a concise, descriptive filename")) {
            return Request::title;
        }
        return prompt.contains("generate a compelling title and summary") ? Request::metadata
                                                                          : Request::script;
    }

    static QByteArray chatAnswer(const QString& content) {
        const QJsonObject message{{"role", "assistant"}, {"content", content}};
        // Gives e.g. {"choices":[{"message":{"role":"assistant","content":"Sky-Blue-Light"}}]}.
        return QJsonDocument(
                   QJsonObject{{"choices", QJsonArray{QJsonObject{{"message", message}}}}})
            .toJson(QJsonDocument::Compact);
    }

    FakeHttpServer server;
    // Tests may replace it to vary the script a request gets back.
    QString scriptAnswer = script; // what a script request is answered
    // None means every request succeeds; only one kind can fail at a time.
    std::optional<Request> failing;
    std::optional<Request> holding; // answered when the test releases it
    int delayMs = 0;                // before each chat answer
};

} // namespace library
