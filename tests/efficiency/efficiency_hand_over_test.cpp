/*
 * Starts the real executable twice on a private D-Bus session, with a fake HTTP server answering
 * the speech and chat endpoints. The first process is the running instance; the test waits until
 * it owns ServicesBus::serviceName. Only then does it start a second process with --read-aloud.
 * That process gets a display nobody serves and the dynamic loader's file log, and must exit with
 * code 0 after announcing the hand-over, having loaded libdbus and none of the listed libraries.
 * Finally the running instance must log that it received the 15-character text before it is
 * terminated.
 */
#include "platform/ServicesBus.h"
#include "platform/UserDefaults.h"
#include "support/FakeHttpServer.h"
#include "support/PrivateBus.h"
#include "support/TestEnvironment.h"
#include "support/Wait.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QProcess>

// `lectoria --read-aloud TEXT` with Lectoria running only hands the text
// over: it must not spend its time, or fail, on a display connection it
// never uses, nor load what only the running application needs (Qt itself
// included: loading QtCore takes longer than the whole hand-over).

namespace {

class HandOverTest : public IsolatedTest {};

TEST_F(HandOverTest, ARequestForTheRunningLectoriaNeedsNoDisplayNorTheApplicationsLibraries) {
    PrivateBus bus;
    ASSERT_TRUE(bus.isRunning());
    QFile speech(QStringLiteral(LECTORIA_TESTS_DIR "/data/audio/speech-3s.mp3"));
    ASSERT_TRUE(speech.open(QIODevice::ReadOnly));
    FakeHttpServer service;
    service.on("POST", "/v1/audio/speech",
               FakeResponse::bytes(200, speech.readAll(), "audio/mpeg"));
    service.on("POST", "/v1/chat/completions",
               FakeResponse::json(200, R"({"choices":[{"message":{"content":"Handed-Over"}}]})"));
    UserDefaults::standard().set("onboardingCompleted", true);
    UserDefaults::standard().set("hasLaunchedBefore", true);
    UserDefaults::standard().synchronize(); // the other process reads the file

    // bus.environment() points both processes at the private bus. The folder variables point them
    // at the test's isolated folders, and OPENAI_BASE_URL points them at the fake server.
    QProcessEnvironment env = bus.environment();
    env.insert(QStringLiteral("HOME"), homeDir());
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), configDir());
    env.insert(QStringLiteral("XDG_DATA_HOME"), dataDir());
    env.insert(QStringLiteral("TMPDIR"), tempDir());
    env.insert(QStringLiteral("OPENAI_BASE_URL"), service.url("/v1").toString());
    env.insert(QStringLiteral("OPENAI_API_KEY"), QStringLiteral("test-key"));
    // The running instance plays into a fakesink and runs offscreen, so it needs neither sound nor
    // a display.
    env.insert(QStringLiteral("LECTORIA_AUDIO_SINK"), QStringLiteral("fakesink"));
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    QProcess running;
    running.setProcessEnvironment(env);
    running.setProcessChannelMode(QProcess::MergedChannels);
    running.start(QStringLiteral(LECTORIA_EXECUTABLE), {});
    ASSERT_TRUE(running.waitForStarted(5000));
    // The second process must find an instance to hand over to, so the name has to be owned before
    // it starts.
    ASSERT_TRUE(bus.waitForName(ServicesBus::serviceName, 30000));

    // A display nobody serves: connecting to it would end the process.
    env.remove(QStringLiteral("QT_QPA_PLATFORM"));
    env.remove(QStringLiteral("WAYLAND_DISPLAY"));
    env.insert(QStringLiteral("DISPLAY"), QStringLiteral(":97"));
    // The dynamic loader lists every library it loads.
    const QString loaderLog = tempDir() + QStringLiteral("/loader");
    env.insert(QStringLiteral("LD_DEBUG"), QStringLiteral("files"));
    // With LD_DEBUG_OUTPUT, the glibc loader appends a dot and the process id to this path; the
    // log file name is rebuilt from commandPid below.
    env.insert(QStringLiteral("LD_DEBUG_OUTPUT"), loaderLog);
    QProcess command;
    command.setProcessEnvironment(env);
    command.start(QStringLiteral(LECTORIA_EXECUTABLE),
                  {QStringLiteral("--read-aloud"), QStringLiteral("Hand this over.")});
    ASSERT_TRUE(command.waitForStarted(5000));
    // The id is taken while the process runs, because QProcess reports 0 once it has ended.
    const qint64 commandPid = command.processId();
    ASSERT_TRUE(waitUntil([&] { return command.state() == QProcess::NotRunning; }, 30000));
    const QString errors = QString::fromUtf8(command.readAllStandardError());
    EXPECT_EQ(command.exitStatus(), QProcess::NormalExit) << errors.toStdString();
    EXPECT_EQ(command.exitCode(), 0) << errors.toStdString();
    EXPECT_TRUE(QString::fromUtf8(command.readAllStandardOutput())
                    .contains("ℹ️ Lectoria is already running - handing the request over"));
    QFile loaded(loaderLog + u'.' + QString::number(commandPid));
    ASSERT_TRUE(loaded.open(QIODevice::ReadOnly)) << loaded.fileName().toStdString();
    const QByteArray libraries = loaded.readAll();
    // The trailing space matches the exact name libdbus-1.so.3, which the hand-over needs to reach
    // the bus.
    EXPECT_TRUE(libraries.contains("file=libdbus-1.so.3 "));
    for (const char* library :
         {"libQt6Core", "libicu", "libQt6Gui", "libQt6Widgets", "libQt6Network", "libQt6Multimedia",
          "libgstreamer-1.0", "libsecret-1"}) {
        // Matching only the "file=" prefix plus the name catches any version of each library.
        EXPECT_FALSE(libraries.contains(QByteArray("file=") + library)) << library;
    }

    QByteArray output;
    // readAll consumes what it returns, so the output is accumulated across polls. 15 is the
    // length of "Hand this over.".
    EXPECT_TRUE(waitUntil(
        [&] {
            output += running.readAll();
            return output.contains("🎯 processReadAloud called with text length: 15 characters");
        },
        10000))
        << output.toStdString();
    // terminate asks the instance to quit, and a normal exit is expected.
    running.terminate();
    ASSERT_TRUE(waitUntil([&] { return running.state() == QProcess::NotRunning; }, 30000))
        << (output + running.readAll()).toStdString();
    EXPECT_EQ(running.exitStatus(), QProcess::NormalExit);
}

} // namespace
