#pragma once

#include "services/speech/OpenAIClient.h"
#include "support/Wait.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFuture>
#include <QProcess>
#include <QRegularExpression>
#include <QString>

#include <optional>

// Readable values in failure messages.
inline void PrintTo(const QString& text, std::ostream* os) {
    *os << '"' << text.toStdString() << '"';
}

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

// Runs the event loop until the future is done; results arrive on the GUI
// thread.
template <typename T> bool finish(const QFuture<T>& future, int timeoutMs = 10000) {
    return waitUntil([&] { return future.isFinished(); }, timeoutMs);
}

template <typename T> T resultOf(const QFuture<T>& future) {
    EXPECT_TRUE(finish(future));
    return future.result();
}

inline void resultOf(const QFuture<void>& future) {
    EXPECT_TRUE(finish(future));
}

// The OpenAIError the future failed with, or none when it succeeded.
template <typename T> std::optional<OpenAIError> errorOf(QFuture<T> future) {
    EXPECT_TRUE(finish(future));
    try {
        future.waitForFinished();
        if constexpr (!std::is_void_v<T>) {
            (void)future.result();
        }
    } catch (const OpenAIError& error) {
        return error;
    }
    return std::nullopt;
}

// The duration GStreamer reports for a file, in seconds.
inline double gstreamerDuration(const QString& path) {
    QProcess discoverer;
    discoverer.start(QStringLiteral("gst-discoverer-1.0"), {path});
    EXPECT_TRUE(discoverer.waitForFinished(30000)) << "gst-discoverer-1.0 is missing";
    const QString output = QString::fromUtf8(discoverer.readAllStandardOutput());
    static const QRegularExpression pattern(QStringLiteral(R"(Duration: (\d+):(\d+):(\d+\.\d+))"));
    const auto match = pattern.match(output);
    EXPECT_TRUE(match.hasMatch()) << output.toStdString();
    return match.captured(1).toDouble() * 3600 + match.captured(2).toDouble() * 60 +
           match.captured(3).toDouble();
}

inline QStringList filesIn(const QString& folder) {
    return QDir(folder).entryList(QDir::Files | QDir::Hidden, QDir::Name);
}

} // namespace speech
