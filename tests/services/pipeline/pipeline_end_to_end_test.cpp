/*
 * Runs the built executable as a child process on a private bus, with its own home, config, data
 * and temporary folders, its speech and chat requests sent to a fake HTTP server and its audio
 * sent to a silent sink that keeps time. A second run of the same executable with --read-aloud is
 * started while the first is up, and must exit with code 0. The tests then check the first
 * process's merged output, the requests the fake server recorded, the cache folder and the
 * JSON-lines stores in the config folder. One test plays a read to the end; the other kills the
 * process mid-read and checks that the next start records the paid chunks once.
 */
#include "platform/AppPaths.h"
#include "platform/UserDefaults.h"
#include "support/FakeHttpServer.h"
#include "support/PrivateBus.h"
#include "support/TestEnvironment.h"
#include "support/Wait.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>

#include <csignal>
#include <memory>
#include <sys/stat.h>
#include <utility>

namespace {

// If the file does not open, the test is marked failed but the helper still returns, so the
// response gets empty bytes.
QByteArray fixture(const QString& name) {
    QFile file(QStringLiteral(LECTORIA_TESTS_DIR "/data/audio/") + name);
    EXPECT_TRUE(file.open(QIODevice::ReadOnly));
    return file.readAll();
}

// The real program, on a bus and a display of the test's, speaking through
// the real audio engine into a sink that keeps time but makes no sound.
class PipelineEndToEndTest : public IsolatedTest {
protected:
    void SetUp() override {
        IsolatedTest::SetUp();
        bus = std::make_unique<PrivateBus>();
        ASSERT_TRUE(bus->isRunning());
        // Each speech request gets the same three-second MP3, and each chat request gets one fixed
        // answer.
        server.on("POST", "/v1/audio/speech",
                  FakeResponse::bytes(200, fixture("speech-3s.mp3"), "audio/mpeg"));
        server.on(
            "POST", "/v1/chat/completions",
            FakeResponse::json(200, R"({"choices":[{"message":{"content":"Hello-There"}}]})"));
        UserDefaults::standard().set("onboardingCompleted", true);
        UserDefaults::standard().set("hasLaunchedBefore", true);
        // This is written before any child starts, so the child sees both flags when it launches.
        UserDefaults::standard().synchronize(); // the other process reads the file
    }

    void TearDown() override {
        // The child is killed before the bus is reset, so it never runs on after the bus it was
        // given is gone.
        if (lectoria.state() != QProcess::NotRunning) {
            lectoria.kill();
            lectoria.waitForFinished(5000);
        }
        bus.reset();
        IsolatedTest::TearDown();
    }

    QProcessEnvironment environment() const {
        // Starting from the bus's environment points the child at the private bus; the folder
        // variables keep its settings, stores and temporary files inside the test's folders.
        QProcessEnvironment env = bus->environment();
        env.insert("HOME", homeDir());
        env.insert("XDG_CONFIG_HOME", configDir());
        env.insert("XDG_DATA_HOME", dataDir());
        env.insert("TMPDIR", tempDir());
        env.insert("OPENAI_BASE_URL", server.url("/v1").toString());
        env.insert("OPENAI_API_KEY", "test-key");
        env.insert("LECTORIA_AUDIO_SINK", "fakesink sync=true");
        env.insert("QT_QPA_PLATFORM", "xcb");
        return env;
    }

    // An ASSERT in this void helper returns only from the helper, so callers wrap it in
    // ASSERT_NO_FATAL_FAILURE. The bus name appearing is what marks the instance as ready.
    void start(QProcess& process) {
        process.setProcessEnvironment(environment());
        process.setProcessChannelMode(QProcess::MergedChannels);
        process.start(QStringLiteral(LECTORIA_EXECUTABLE), {});
        ASSERT_TRUE(process.waitForStarted(10000));
        ASSERT_TRUE(bus->waitForName(QStringLiteral("com.lectoria.app"), 30000));
    }

    // The lines of one of the usage stores beside the settings.
    QList<QJsonObject> storeLines(const QString& name) const {
        QFile file(configDir() + "/Lectoria/" + name);
        QList<QJsonObject> lines;
        // A missing file gives an empty list; blank lines are skipped, and a line that is not JSON
        // gives an empty object.
        if (file.open(QIODevice::ReadOnly)) {
            for (const QByteArray& line : file.readAll().split('\n')) {
                if (!line.trimmed().isEmpty()) {
                    lines << QJsonDocument::fromJson(line).object();
                }
            }
        }
        return lines;
    }

    std::unique_ptr<PrivateBus> bus;
    FakeHttpServer server;
    QProcess lectoria;
};

} // namespace

TEST_F(PipelineEndToEndTest, ReadAloudFromTheCommandLineIsHeardToTheEnd) {
    lectoria.setProcessEnvironment(environment());
    lectoria.setProcessChannelMode(QProcess::MergedChannels);
    lectoria.start(QStringLiteral(LECTORIA_EXECUTABLE), {});
    ASSERT_TRUE(lectoria.waitForStarted(10000));
    ASSERT_TRUE(bus->waitForName(QStringLiteral("com.lectoria.app"), 30000));
    QProcess command;
    command.setProcessEnvironment(environment());
    command.start(QStringLiteral(LECTORIA_EXECUTABLE), {"--read-aloud", "Hello there."});
    ASSERT_TRUE(command.waitForStarted(10000));
    // The command must have finished before its exit code is read.
    ASSERT_TRUE(waitUntil([&] { return command.state() == QProcess::NotRunning; }, 30000));
    EXPECT_EQ(command.exitCode(), 0) << command.readAllStandardError().toStdString();

    QString output;
    const bool finished = waitUntil(
        [&] {
            // readAll drains what has arrived so far, so output builds up over the polls. Stopping
            // when the process exits keeps a crash from waiting the full minute; the next assert
            // tells the two cases apart.
            output += QString::fromUtf8(lectoria.readAll());
            return output.contains("🏁 Playback finished") ||
                   lectoria.state() == QProcess::NotRunning;
        },
        60000);
    ASSERT_TRUE(finished) << output.toStdString();
    ASSERT_TRUE(output.contains("🏁 Playback finished")) << output.toStdString();

    const QList<RecordedRequest> speech = server.requests("POST", "/v1/audio/speech");
    ASSERT_EQ(speech.size(), 1);
    EXPECT_EQ(speech.first().json().object().value("input").toString(), "Hello there.");
    const QString cache = cacheHomeDir() + "/Lectoria/TTSCache";
    const QStringList cached = QDir(cache).entryList({"*.m4a"}, QDir::Files);
    // One speech request means exactly one cache entry.
    ASSERT_EQ(cached.size(), 1);
    // Left in the temporary folder: only the file the player still holds,
    // which is the cache's entry under another name, not a copy of it.
    const QDir temporary(AppPaths::temporary());
    const QStringList left = temporary.entryList({"*.mp3"}, QDir::Files);
    ASSERT_LE(left.size(), 1) << left.join(' ').toStdString();
    // Compares device and inode, so two names of one file match while a copy does not.
    const auto identity = [](const QString& path) {
        struct stat status {};
        return ::stat(QFile::encodeName(path).constData(), &status) == 0
                   ? std::pair{status.st_dev, status.st_ino}
                   : std::pair<dev_t, ino_t>{};
    };
    for (const QString& name : left) {
        EXPECT_EQ(identity(temporary.filePath(name)), identity(cache + u'/' + cached.first()));
    }

    // terminate sends SIGTERM, so a normal exit with code 0 shows the shutdown path ran.
    lectoria.terminate();
    ASSERT_TRUE(waitUntil([&] { return lectoria.state() == QProcess::NotRunning; }, 10000));
    EXPECT_EQ(lectoria.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(lectoria.exitCode(), 0) << QString::fromUtf8(lectoria.readAll()).toStdString();
}

// What the service answered is on disk as it comes: a Lectoria killed with
// answered chunks whose run has not left its record records them at its
// next start, once.
TEST_F(PipelineEndToEndTest, ALectoriaKilledWithAnsweredChunksRecordsThemAtItsNextStartOnce) {
    // Of six chunks, A and B are answered; the others wait.
    server.on("POST", "/v1/audio/speech", [](const RecordedRequest& request) {
        FakeResponse answer = FakeResponse::bytes(200, fixture("speech-3s.mp3"), "audio/mpeg");
        const QString input = request.json().object().value("input").toString();
        // A and B are answered at once; every other chunk is held, so the run stays unfinished.
        return input.startsWith('A') || input.startsWith('B') ? answer : answer.held();
    });
    ASSERT_NO_FATAL_FAILURE(start(lectoria));
    QString text;
    for (const char letter : QByteArray("ABCDEF")) {
        // Each sentence is 2999 letters plus ". ". After trim, each chunk is the letters plus its
        // period: 3000 characters.
        text += QString(2999, QLatin1Char(letter)) + QStringLiteral(". ");
    }
    QProcess command;
    command.setProcessEnvironment(environment());
    command.start(QStringLiteral(LECTORIA_EXECUTABLE), {"--read-aloud", text.trimmed()});
    ASSERT_TRUE(command.waitForStarted(10000));
    QString output;
    ASSERT_TRUE(waitUntil(
        [&] {
            output += QString::fromUtf8(lectoria.readAll());
            // Two lines in paidSpeech.jsonl means both answers are on disk; the two held requests
            // show later chunks were sent but not answered.
            return storeLines("paidSpeech.jsonl").size() == 2 && server.heldRequests().size() == 2;
        },
        60000))
        << output.toStdString();
    ::kill(static_cast<pid_t>(lectoria.processId()), SIGKILL);
    ASSERT_TRUE(waitUntil([&] { return lectoria.state() == QProcess::NotRunning; }, 10000));
    EXPECT_TRUE(storeLines("ttsUsageLogs.jsonl").isEmpty()) << "recorded before the kill";

    // The next start records the two chunks, once.
    QProcess next;
    ASSERT_NO_FATAL_FAILURE(start(next));
    output.clear();
    ASSERT_TRUE(waitUntil(
        [&] {
            output += QString::fromUtf8(next.readAll());
            // The next start turns the pending lines into a usage record and empties
            // paidSpeech.jsonl.
            return !storeLines("ttsUsageLogs.jsonl").isEmpty() &&
                   storeLines("paidSpeech.jsonl").isEmpty();
        },
        60000))
        << output.toStdString();
    const QList<QJsonObject> records = storeLines("ttsUsageLogs.jsonl");
    ASSERT_EQ(records.size(), 1);
    // Both answered chunks go into one record: 2 × 3000 = 6000 characters.
    EXPECT_EQ(records.first().value("characterCount").toInteger(), 2 * 3000);
    EXPECT_EQ(records.first().value("feature").toString(), "read_aloud");
    next.terminate();
    ASSERT_TRUE(waitUntil([&] { return next.state() == QProcess::NotRunning; }, 10000));
    // Still one line after a clean exit, so shutdown does not record the chunks again.
    EXPECT_EQ(storeLines("ttsUsageLogs.jsonl").size(), 1);
}
