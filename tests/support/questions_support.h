#pragma once

#include "core/MainThread.h"
#include "models/AppState.h"
#include "platform/SpeechRecognizer.h"
#include "services/questions/SpeechRecognitionService.h"
#include "support/FloatingPlayerTest.h"
#include "support/Wait.h"
#include "support/startup_helpers.h"

#include <QFutureWatcher>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QList>
#include <QPointer>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>

namespace questions {

inline QString fixture(const char* name) {
    return QStringLiteral(LECTORIA_TESTS_DIR "/data/questions/") + QString::fromUtf8(name);
}

// A recording that says what the test tells it to. Like the real one it
// answers on a later turn of the event loop, never inside the call.
class ScriptedTask : public RecognitionTask {
public:
    int starts = 0;
    int endAudios = 0;
    // What start() leads to; none: it started.
    std::optional<StartFailure> startFailure;
    // The final transcript that endAudio() brings; none: the last one heard.
    std::optional<QString> finalTranscript;
    // endAudio() brings nothing at all.
    bool silentAfterEnd = false;
    QString lastHeard;

    void start() override {
        ++starts;
        MainThread::post(this, [this] {
            if (startFailure) {
                emit startFailed(*startFailure, QStringLiteral("scripted failure"));
            } else {
                emit started();
            }
        });
    }

    void endAudio() override {
        ++endAudios;
        if (endAudios > 1 || silentAfterEnd) {
            return;
        }
        MainThread::post(this, [this] { end(finalTranscript.value_or(lastHeard)); });
    }

    // The recogniser hears more: the whole transcript so far.
    void hear(const QString& transcript) {
        lastHeard = transcript;
        emit result(transcript, false);
    }
    // The recogniser's final result, which ends the task.
    void end(const QString& transcript) {
        emit result(transcript, true);
        emit finished();
    }
    void breakOff(const QString& message) {
        emit failed(message);
        emit finished();
    }
    void sendLevel(float amplitude) { emit level(amplitude); }
};

class ScriptedRecognizer : public SpeechRecognizer {
public:
    bool available = true;
    // Settings for the tasks made from now on.
    std::optional<RecognitionTask::StartFailure> startFailure;
    std::optional<QString> finalTranscript;
    bool silentAfterEnd = false;
    // Every task made, in order (null once the service dropped it).
    QList<QPointer<ScriptedTask>> tasks;

    bool isAvailable() const override { return available; }
    std::unique_ptr<RecognitionTask> makeTask() override {
        auto task = std::make_unique<ScriptedTask>();
        task->startFailure = startFailure;
        task->finalTranscript = finalTranscript;
        task->silentAfterEnd = silentAfterEnd;
        tasks << task.get();
        return task;
    }

    ScriptedTask* last() const { return tasks.isEmpty() ? nullptr : tasks.last().data(); }
};

// Collects a transcript sequence as it arrives.
class Transcripts {
public:
    explicit Transcripts(const QFuture<QString>& future) {
        QObject::connect(&m_watcher, &QFutureWatcher<QString>::resultReadyAt, &m_watcher,
                         [this](int index) { items << m_watcher.resultAt(index); });
        QObject::connect(&m_watcher, &QFutureWatcher<QString>::finished, &m_watcher,
                         [this] { m_ended = true; });
        m_watcher.setFuture(future);
    }

    // Every transcript has been collected by then.
    bool waitForEnd(int timeoutMs = 5000) {
        return waitUntil([this] { return m_ended; }, timeoutMs);
    }
    bool ended() const { return m_ended; }

    // The failure's description; empty when the sequence ended normally.
    QString failure() {
        try {
            m_watcher.future().waitForFinished();
        } catch (const DescribedError& error) {
            return error.description();
        }
        return {};
    }

    QStringList items;

private:
    QFutureWatcher<QString> m_watcher;
    bool m_ended = false;
};

// The body of a chat-completion answer.
inline QByteArray chatAnswer(const QString& content) {
    return QJsonDocument(
               QJsonObject{{"choices", QJsonArray{QJsonObject{
                                           {"message", QJsonObject{{"role", "assistant"},
                                                                   {"content", content}}}}}}})
        .toJson(QJsonDocument::Compact);
}

} // namespace questions
