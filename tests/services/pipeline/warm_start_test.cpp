#include "core/Log.h"
#include "platform/AppPaths.h"
#include "platform/UserDefaults.h"
#include "services/pipeline/WarmStart.h"
#include "services/playback/AudioPlayerManager.h"
#include "services/speech/TTSCacheService.h"
#include "support/FakeHttpServer.h"
#include "support/FolderEvents.h"
#include "support/Futures.h"
#include "support/TestEnvironment.h"
#include "support/Wait.h"
#include "support/speech_test_support.h"

#include <gtest/gtest.h>

#include <QDirIterator>
#include <QFile>
#include <QMap>
#include <QThread>

#include <atomic>

namespace {

// Every file under the folder, with its content; GStreamer's plugin
// registry (its own cache, made at its first use) aside.
QMap<QString, QByteArray> filesUnder(const QString& folder) {
    QMap<QString, QByteArray> files;
    QDirIterator it(folder, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        QFile file(it.next());
        if (file.fileName().contains(QStringLiteral("/gstreamer-1.0/"))) {
            continue;
        }
        EXPECT_TRUE(file.open(QIODevice::ReadOnly)) << file.fileName().toStdString();
        files.insert(file.fileName(), file.readAll());
    }
    return files;
}

} // namespace

class WarmStartTest : public IsolatedTest {
protected:
    void SetUp() override {
        IsolatedTest::SetUp();
        setEnv("OPENAI_BASE_URL", server.url("/v1").toString().toUtf8());
        setEnv("OPENAI_API_KEY", "test-key");
        setEnv("LECTORIA_AUDIO_SINK", "fakesink");
        server.on("POST", "/v1/audio/speech", FakeResponse::bytes(200, "ID3", "audio/mpeg"));
    }

    FakeHttpServer server;
};

TEST_F(WarmStartTest, PreparesOffTheGuiThreadAndChangesNothing) {
    // A profile with settings and a cached recording.
    UserDefaults::standard().set(QStringLiteral("onboardingCompleted"), true);
    UserDefaults::standard().synchronize();
    const QString recording = tempDir() + QStringLiteral("/recording.mp3");
    ASSERT_TRUE(speech::writeFile(recording, speech::audioAnswer("recording")));
    {
        TTSCacheService cache;
        const auto stored = cache.cacheAudio(QUrl::fromLocalFile(recording), "Hi.", "alloy", 1.0);
        ASSERT_TRUE(finish(stored));
        ASSERT_TRUE(stored.result());
    }
    QFile::remove(recording);
    const QMap<QString, QByteArray> before = filesUnder(root());
    // Nothing is written in Lectoria's temporary places, not even for a
    // moment: what is written there by its path could be written where a
    // link put in the place's stead leads.
    const QString temporary = AppPaths::temporary();
    FolderEvents made(temporary, IN_CREATE | IN_MOVED_TO);

    std::atomic<int> engineLinesOnGuiThread = 0;
    std::atomic<int> engineLines = 0;
    QThread* const gui = QThread::currentThread();
    const int observer = Log::addObserver([&](Log::Channel, const QString& line) {
        if (line.startsWith(QStringLiteral("✅ Audio engine ready for the first playback"))) {
            ++engineLines;
            engineLinesOnGuiThread += QThread::currentThread() == gui ? 1 : 0;
        }
    });
    const QFuture<void> warm = WarmStart::run();
    ASSERT_TRUE(finish(warm, 20000));
    // The cache's index loads on its own thread; a later operation there
    // runs after it.
    TTSCacheService later;
    ASSERT_TRUE(finish(later.getCacheStatistics()));
    Log::removeObserver(observer);

    EXPECT_EQ(engineLines, 1);
    EXPECT_EQ(engineLinesOnGuiThread, 0) << "the audio engine is prepared on a worker thread";
    EXPECT_EQ(server.requestCount(), 0);
    const QMap<QString, QByteArray> after = filesUnder(root());
    EXPECT_EQ(after.keys(), before.keys()) << "no file was added or left behind";
    EXPECT_TRUE(made.names().isEmpty()) << made.names().join(u' ').toStdString();
    EXPECT_TRUE(after == before) << "no stored file changed";
    EXPECT_FALSE(AudioPlayerManager::shared().hasPlayer());
}
