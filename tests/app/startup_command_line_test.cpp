#include "core/CommandLine.h"
#include "platform/UserDefaults.h"
#include "support/PrivateBus.h"
#include "support/TestEnvironment.h"
#include "support/Wait.h"

#include <gtest/gtest.h>

#include <QProcess>
#include <QProcessEnvironment>

#include <utility>

namespace {
class TerminationTest : public IsolatedTest {};
} // namespace

TEST(CommandLineTest, ParsesTheReadRequests) {
    using Action = LaunchRequest::Action;
    struct Case {
        const char* name;
        QStringList arguments;
        Action action;
        std::optional<QString> text;
        bool error;
    };
    const Case cases[] = {
        {"no arguments", {}, Action::launch, std::nullopt, false},
        {"read aloud", {"--read-aloud", "Hello there"}, Action::readAloud, "Hello there", false},
        {"summary", {"--read-summary", "Long text"}, Action::readSummary, "Long text", false},
        {"selection", {"--read-aloud"}, Action::readAloud, std::nullopt, false},
        {"standard input", {"--read-summary", "-"}, Action::readSummary, "piped\ntext\n", false},
        {"empty text is kept", {"--read-aloud", ""}, Action::readAloud, "", false},
        {"text that looks like an option",
         {"--read-aloud", "--x"},
         Action::readAloud,
         "--x",
         false},
        {"help", {"--help"}, Action::help, std::nullopt, false},
        {"version", {"--version"}, Action::version, std::nullopt, false},
        {"unknown option", {"--speak"}, Action::launch, std::nullopt, true},
        {"two texts", {"--read-aloud", "a", "b"}, Action::readAloud, std::nullopt, true},
        {"help with extra", {"--help", "x"}, Action::help, std::nullopt, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int reads = 0;
        const LaunchRequest request = CommandLine::parse(c.arguments, [&] {
            ++reads;
            return QStringLiteral("piped\ntext\n");
        });
        EXPECT_EQ(request.error.isEmpty(), !c.error);
        if (c.error) {
            continue;
        }
        EXPECT_EQ(request.action, c.action);
        EXPECT_EQ(request.text, c.text);
        EXPECT_EQ(reads, c.arguments.value(1) == QLatin1String("-") ? 1 : 0);
    }
}

// Help and version are answered without a display or a session bus.
TEST(CommandLineTest, HelpAndVersionNeedNoDisplay) {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.remove("DISPLAY");
    env.remove("QT_QPA_PLATFORM");
    env.remove("DBUS_SESSION_BUS_ADDRESS");
    for (const auto& [argument, expected] :
         {std::pair{"--help", "Usage: lectoria"}, std::pair{"--version", "lectoria "}}) {
        QProcess lectoria;
        lectoria.setProcessEnvironment(env);
        lectoria.start(QStringLiteral(LECTORIA_EXECUTABLE), {QString::fromLatin1(argument)});
        ASSERT_TRUE(lectoria.waitForFinished(20000)) << argument;
        EXPECT_EQ(lectoria.exitStatus(), QProcess::NormalExit) << argument;
        EXPECT_EQ(lectoria.exitCode(), 0) << argument;
        EXPECT_TRUE(lectoria.readAllStandardOutput().startsWith(expected)) << argument;
    }
}

// A termination signal ends Lectoria even while a modal alert is open, and
// the alert's first button is not taken for an answer.
TEST_F(TerminationTest, ASignalEndsLectoriaWhileAnAlertIsOpen) {
    PrivateBus bus;
    ASSERT_TRUE(bus.isRunning());
    UserDefaults::standard().set("onboardingCompleted", true);
    UserDefaults::standard().set("hasLaunchedBefore", true);
    UserDefaults::standard().synchronize(); // the other process reads the file
    QProcessEnvironment env = bus.environment();
    env.insert("HOME", homeDir());
    env.insert("XDG_CONFIG_HOME", configDir());
    env.insert("XDG_DATA_HOME", dataDir());
    env.insert("TMPDIR", tempDir());
    // Offscreen is not an X11 session: the accessibility alert comes up.
    env.insert("QT_QPA_PLATFORM", "offscreen");
    QProcess lectoria;
    lectoria.setProcessEnvironment(env);
    lectoria.setProcessChannelMode(QProcess::MergedChannels);
    lectoria.start(QStringLiteral(LECTORIA_EXECUTABLE), {});
    ASSERT_TRUE(lectoria.waitForStarted(5000));
    QByteArray output;
    ASSERT_TRUE(waitUntil([&] {
        output += lectoria.readAll();
        return output.contains("⚠️ Showing accessibility permission alert");
    })) << output.toStdString();

    lectoria.terminate();
    ASSERT_TRUE(waitUntil([&] { return lectoria.state() == QProcess::NotRunning; }))
        << output.toStdString();
    output += lectoria.readAll();
    EXPECT_EQ(lectoria.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(lectoria.exitCode(), 0);
    EXPECT_FALSE(output.contains("Requesting accessibility permission")) << output.toStdString();
}
