#pragma once

#include "services/pipeline/GenerationPipeline.h"
#include "support/FakeHttpServer.h"
#include "support/Wait.h"

#include <QByteArray>
#include <QString>

// A read aloud whose speech is still on its way: the fake service holds
// every answer (speech and title) until the test lets it go, so the pipeline
// shows the run's progress as it does while a real answer comes. Point the
// client at it first (OPENAI_BASE_URL = baseUrl(), with any OPENAI_API_KEY).
class RunInProgress {
public:
    RunInProgress() {
        server.on("POST", QStringLiteral("/v1/audio/speech"),
                  FakeResponse::bytes(200, "ID3 mp3-bytes", "audio/mpeg").held());
        server.on(
            "POST", QStringLiteral("/v1/chat/completions"),
            FakeResponse::json(200, R"({"choices":[{"message":{"content":"A-Title"}}]})").held());
    }
    ~RunInProgress() { run.end(); }

    QByteArray baseUrl() const { return server.url(QStringLiteral("/v1")).toString().toUtf8(); }

    // Starts a read of `chunks` sentences and waits until its requests (and
    // its title's) are out: with three, it shows "Generating audio (1/3
    // chunks)...".
    bool start(int chunks = 1) {
        QStringList sentences;
        for (int chunk = 0; chunk < chunks; ++chunk) {
            sentences << QString(chunks == 1 ? 20 : 2999, QChar(u'A' + chunk)) + u'.';
        }
        const qsizetype before = server.requestCount();
        run = GenerationPipeline::shared().start(sentences.join(u' '),
                                                 GenerationPipeline::readAloud());
        return waitUntil(
            [this, before, chunks] { return server.requestCount() == before + chunks + 1; });
    }

    FakeHttpServer server;
    RunHandle run;
};

// A podcast being made from the player's button, as the pipeline shows it:
// open while the object lives, at the step `show` names.
class PodcastInProgress {
public:
    PodcastInProgress()
        : m_run(GenerationPipeline::shared().open(QStringLiteral("Podcast generation"), true)) {}
    ~PodcastInProgress() { m_run->close(); }
    PodcastInProgress(const PodcastInProgress&) = delete;
    PodcastInProgress& operator=(const PodcastInProgress&) = delete;

    void show(const QString& step) { m_run->showProgress(step); }

private:
    std::shared_ptr<GenerationPipeline::ServiceRun> m_run;
};
