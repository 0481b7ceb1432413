#pragma once

#include <algorithm>

#include "core/Graphemes.h"
#include "services/speech/OpenAIClient.h"
#include "services/speech/TTSCacheService.h"
#include "support/Futures.h"
#include "support/LogCapture.h"
#include "support/QStringPrinting.h"
#include "support/Wait.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFuture>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QRegularExpression>
#include <QSet>
#include <QString>

#include <optional>

namespace speech {

inline QString fixturePath(const QString& name) {
    return QStringLiteral(LECTORIA_TESTS_DIR "/data/speech/") + name;
}

inline QByteArray readFile(const QString& path) {
    QFile file(path);
    EXPECT_TRUE(file.open(QIODevice::ReadOnly)) << path.toStdString();
    return file.readAll();
}

inline bool writeFile(const QString& path, const QByteArray& data) {
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(data) == data.size();
}

using ::finish;
using ::resultOf;

// The smallest speech answer that holds audio, and so is kept in the cache:
// one whole MPEG frame (of silence, as far as the tests care), then `mark`,
// which tells answers apart.
inline QByteArray audioAnswer(const QByteArray& mark = {}) {
    return QByteArray("\xff\xf3\x40\xc4", 4) + QByteArray(100, '\0') + mark;
}

// An ID3 tag and nothing after it: it looks like MP3, and holds no audio.
inline QByteArray tagWithoutAudio() {
    return QByteArray("ID3\x04\x00\x00\x00\x00\x00\x0a", 10) + QByteArray(10, '\0');
}

// Audio of exactly `size` bytes, for tests that weigh what the cache holds:
// the frame of audioAnswer() padded with `fill`. No smaller than that frame.
inline QByteArray audioOfSize(qsizetype size, char fill) {
    const qsizetype frame = audioAnswer().size();
    EXPECT_GE(size, frame) << "smaller than one frame";
    return audioAnswer(QByteArray(std::max<qsizetype>(size - frame, 0), fill));
}

// The OpenAIError the future failed with, or none when it succeeded.
template <typename T>
std::optional<OpenAIError>
errorOf(QFuture<T> future, const std::source_location& where = std::source_location::current()) {
    return failureOf<OpenAIError>(std::move(future), where);
}

// The duration GStreamer reports for a file, in seconds. For a file without
// an Info frame the length is estimated from the frames parsed so far, and on
// a busy machine the discoverer now and then reports none (about one run in a
// hundred): it is asked again then.
inline double gstreamerDuration(const QString& path) {
    static const QRegularExpression pattern(QStringLiteral(R"(Duration: (\d+):(\d+):(\d+\.\d+))"));
    double seconds = 0;
    for (int attempt = 0; attempt < 5 && seconds == 0; ++attempt) {
        QProcess discoverer;
        discoverer.start(QStringLiteral("gst-discoverer-1.0"), {path});
        EXPECT_TRUE(discoverer.waitForFinished(30000)) << "gst-discoverer-1.0 is missing";
        const QString output = QString::fromUtf8(discoverer.readAllStandardOutput());
        const auto match = pattern.match(output);
        if (!match.hasMatch()) {
            ADD_FAILURE() << output.toStdString();
            return 0;
        }
        seconds = match.captured(1).toDouble() * 3600 + match.captured(2).toDouble() * 60 +
                  match.captured(3).toDouble();
    }
    return seconds;
}

inline QStringList filesIn(const QString& folder) {
    return QDir(folder).entryList(QDir::Files | QDir::Hidden, QDir::Name);
}

// A speech cache folder as a run left it: clips named by their keys (voice
// alloy, speed 1.0) and the index and counters beside them.
struct CacheFolder {
    QString path;

    QString clip(const QString& key) const { return path + u'/' + key + QStringLiteral(".m4a"); }
    QString index() const { return path + QStringLiteral("/cache_metadata.json"); }
    QString statistics() const { return path + QStringLiteral("/cache_statistics.json"); }

    // The entry of `text` whose clip here is `size` bytes long; no clip is
    // written.
    TTSCacheEntry entryFor(const QString& text, qint64 size, const QDateTime& created,
                           const QDateTime& accessed) const {
        const QString key = TTSCacheService::generateCacheKey(text, QStringLiteral("alloy"), 1.0);
        return {key,      text, QStringLiteral("alloy"),       1.0, created,
                accessed, size, QUrl::fromLocalFile(clip(key))};
    }
    // The entry of `text`, with its clip holding `bytes`.
    TTSCacheEntry add(const QString& text, const QByteArray& bytes, const QDateTime& created,
                      const QDateTime& accessed) const {
        const TTSCacheEntry entry = entryFor(text, bytes.size(), created, accessed);
        EXPECT_TRUE(QDir().mkpath(path));
        EXPECT_TRUE(writeFile(entry.audioFileURL.toLocalFile(), bytes));
        return entry;
    }
    bool writeIndex(const QList<TTSCacheEntry>& entries) const {
        QJsonArray array;
        for (const TTSCacheEntry& entry : entries) {
            array.append(entry.toJson());
        }
        return QDir().mkpath(path) && writeFile(index(), QJsonDocument(array).toJson());
    }
    bool writeStatistics(const TTSCacheStatistics& counters) const {
        return QDir().mkpath(path) &&
               writeFile(statistics(), QJsonDocument(counters.toJson()).toJson());
    }
    // Every file and folder here, "folder/" for a folder, sorted.
    QStringList contents() const {
        QStringList names;
        for (const QFileInfo& entry : QDir(path).entryInfoList(
                 QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot, QDir::Name)) {
            names.append(entry.fileName() + (entry.isDir() ? QStringLiteral("/") : QString()));
        }
        return names;
    }
};

// Texts whose characters are several code points each, of about two and a
// half times `limit` code points: one long sentence, and many short ones.
// The words are numbered, so that no two chunks are alike.
struct ScriptText {
    std::string name;
    QString text;
};

inline QList<ScriptText> textsInScripts(qsizetype limit) {
    const QString family = QStringLiteral("\U0001F468\u200D\U0001F469\u200D\U0001F467");
    const std::pair<std::string, QString> words[] = {
        {"Hindi", QStringLiteral("\u0928\u092E\u0938\u094D\u0924\u0947")}, // namaste
        {"decomposed accents", QStringLiteral("e\u0301").repeated(8)},
        {"family emoji", family.repeated(6)},
    };
    QList<ScriptText> texts;
    for (const auto& [name, word] : words) {
        const qsizetype count = limit * 5 / 2 / (word.toUcs4().size() + 6);
        QString sentence;
        QString sentences;
        for (qsizetype i = 0; i < count; ++i) {
            sentence += word + QString::number(i) + u' ';
            sentences += word + QString::number(i) + QStringLiteral(". ");
        }
        texts.append({name, sentence});
        texts.append({name + " sentences", sentences});
    }
    return texts;
}

// The requests known to have left this computer since `log` began: an end
// lets those finish, and withdraws the others. The service may see a request
// a moment before Lectoria learns that it went.
// `path`: of one endpoint ("/audio/speech"), or of all.
inline qsizetype requestsSent(const LogCapture& log, const QString& path = {}) {
    return log.consoleLines().filter(QStringLiteral("📤 Request sent: ") + path).size();
}

// Chunks are requested side by side and reach the service in any order:
// what was sent is compared without its order.
inline QStringList sorted(QStringList texts) {
    texts.sort();
    return texts;
}

// Every chunk is within `limit` code points, as the services count, and
// made of whole characters of `text`; nothing but white space and full
// stops is lost or added.
inline void expectChunksFit(const QStringList& chunks, const QString& text, qsizetype limit) {
    const QStringList characters = Graphemes::split(text);
    QSet<QString> whole(characters.cbegin(), characters.cend());
    whole.insert(QStringLiteral("."));
    qsizetype over = 0;
    qsizetype broken = 0;
    for (const QString& chunk : chunks) {
        over += chunk.toUcs4().size() > limit ? 1 : 0;
        for (const QString& character : Graphemes::split(chunk)) {
            broken += whole.contains(character) ? 0 : 1;
        }
    }
    EXPECT_EQ(over, 0) << "chunks over " << limit << " code points";
    EXPECT_EQ(broken, 0) << "characters cut in two";
    const auto said = [](QString s) {
        return s.remove(QRegularExpression(QStringLiteral("[\\s.]")));
    };
    // Requests sent side by side reach the service in any order: the chunks
    // are put back in the text's order first.
    const QString saidText = said(text);
    QStringList ordered = chunks;
    std::stable_sort(ordered.begin(), ordered.end(), [&](const QString& a, const QString& b) {
        return saidText.indexOf(said(a)) < saidText.indexOf(said(b));
    });
    EXPECT_EQ(said(ordered.join(QString())), saidText);
}

} // namespace speech
