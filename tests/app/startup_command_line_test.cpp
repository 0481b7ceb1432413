#include "app/TerminationSignals.h"
#include "core/CommandLine.h"
#include "platform/UserDefaults.h"
#include "support/PrivateBus.h"
#include "support/StoreFaults.h"
#include "support/TestEnvironment.h"
#include "support/Wait.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace {

class TerminationTest : public IsolatedTest {
protected:
    // Lectoria in this test's home, offscreen, on the test's own bus.
    void start(QProcess& lectoria, const PrivateBus& bus) {
        QProcessEnvironment env = bus.environment();
        env.insert("HOME", homeDir());
        env.insert("XDG_CONFIG_HOME", configDir());
        env.insert("XDG_DATA_HOME", dataDir());
        env.insert("TMPDIR", tempDir());
        // Offscreen is not an X11 session: the accessibility alert comes up.
        env.insert("QT_QPA_PLATFORM", "offscreen");
        lectoria.setProcessEnvironment(env);
        lectoria.setProcessChannelMode(QProcess::MergedChannels);
        lectoria.start(QStringLiteral(LECTORIA_EXECUTABLE), {});
        ASSERT_TRUE(lectoria.waitForStarted(5000));
    }
};

} // namespace

TEST(CommandLineTest, ParsesTheReadRequests) {
    using Action = LaunchRequest::Action;
    struct Case {
        const char* name;
        std::vector<std::string> arguments;
        Action action;
        std::optional<std::string> text;
        bool error;
    };
    const Case cases[] = {
        {"no arguments", {}, Action::launch, std::nullopt, false},
        {"read aloud", {"--read-aloud", "Hello there"}, Action::readAloud, "Hello there", false},
        {"summary", {"--read-summary", "Long text"}, Action::readSummary, "Long text", false},
        {"selection", {"--read-aloud"}, Action::readAloud, std::nullopt, false},
        {"standard input", {"--read-summary", "-"}, Action::readSummary, "piped\ntext\n", false},
        {"empty text is kept", {"--read-aloud", ""}, Action::readAloud, "", false},
        {"a NUL is a space",
         {"--read-aloud", std::string("Hello\0world", 11)},
         Action::readAloud,
         "Hello world",
         false},
        {"bytes that are not UTF-8",
         {"--read-aloud", "caf\xe9"},
         Action::readAloud,
         "caf\xef\xbf\xbd",
         false},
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
            return std::string("piped\ntext\n");
        });
        EXPECT_EQ(request.error.empty(), !c.error);
        EXPECT_EQ(CommandLine::handsOver(request),
                  !c.error && c.action != Action::help && c.action != Action::version);
        if (c.error) {
            continue;
        }
        EXPECT_EQ(request.action, c.action);
        EXPECT_EQ(request.text, c.text);
        EXPECT_EQ(reads, c.arguments.size() > 1 && c.arguments[1] == "-" ? 1 : 0);
    }
}

// --verbose comes before the request and changes nothing else of it; after
// the option, it is text like any other.
TEST(CommandLineTest, VerboseComesFirst) {
    const auto none = [] { return std::string(); };
    const LaunchRequest read = CommandLine::parse({"--verbose", "--read-aloud", "Hi"}, none);
    EXPECT_TRUE(read.verbose);
    EXPECT_TRUE(read.error.empty());
    EXPECT_EQ(read.action, LaunchRequest::Action::readAloud);
    EXPECT_EQ(read.text, "Hi");
    EXPECT_TRUE(CommandLine::parse({"--verbose"}, none).verbose);

    const LaunchRequest asText = CommandLine::parse({"--read-aloud", "--verbose"}, none);
    EXPECT_FALSE(asText.verbose);
    EXPECT_EQ(asText.text, "--verbose");
    EXPECT_FALSE(CommandLine::parse({"--verbose", "--verbose"}, none).error.empty());
}

// What counts as no text: nothing, or white space alone, as Qt trims it.
TEST(CommandLineTest, BlankTextIsNoText) {
    struct Case {
        const char* name;
        std::optional<std::string> text;
        bool noText;
    };
    const Case cases[] = {
        {"the selection", std::nullopt, false},
        {"empty", "", true},
        {"spaces", "   ", true},
        {"tabs and line breaks", "\t\r\n\v\f", true},
        {"NULs read as spaces", CommandLine::validText(std::string("\0\0", 2)), true},
        {"other spaces", "\u00a0\u2003\u3000\u2028\u0085", true},
        {"a word among them", " \u00a0a\t", false},
        {"a zero-width space is no white space", "\u200b", false},
        {"a replaced byte", CommandLine::validText("\xff"), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LaunchRequest request;
        request.action = LaunchRequest::Action::readAloud;
        request.text = c.text;
        EXPECT_EQ(CommandLine::hasNoText(request), c.noText);
        if (c.text) {
            EXPECT_EQ(QString::fromStdString(*c.text).trimmed().isEmpty(), c.noText);
        }
    }
}

// The session bus starts Lectoria with --dbus-activated (its service file):
// a plain start that knows it has the desktop's environment.
TEST(CommandLineTest, SaysWhenTheBusStartedLectoria) {
    const auto parse = [](const std::vector<std::string>& arguments) {
        return CommandLine::parse(arguments, [] { return std::string(); });
    };
    const LaunchRequest activated = parse({"--dbus-activated"});
    EXPECT_TRUE(activated.error.empty());
    EXPECT_EQ(activated.action, LaunchRequest::Action::launch);
    EXPECT_TRUE(activated.startedByBus);
    EXPECT_TRUE(CommandLine::handsOver(activated));
    EXPECT_FALSE(parse({}).startedByBus);
    EXPECT_FALSE(parse({"--read-aloud", "--dbus-activated"}).startedByBus);
    EXPECT_FALSE(parse({"--dbus-activated", "text"}).error.empty());
}

// The command hands text over without Qt, the application reads it with Qt:
// both must make the same text of the same bytes, and one a D-Bus string can
// carry.
TEST(CommandLineTest, TextIsReadAsQtReadsUtf8) {
    struct Case {
        const char* name;
        std::string bytes;
    };
    const Case cases[] = {
        {"well formed", "plain, \xe2\x82\xac and \xf0\x9f\x98\x80"},
        {"a stray byte", "\xff"},
        {"stray continuation bytes", "\x80\x80"},
        {"cut off at the end", "a\xc3"},
        {"cut off by a letter", "\xc3("},
        {"three bytes broken off", "\xe2\x82\x61"},
        {"four bytes broken off", "\xf0\x9f\x98\x78"},
        {"overlong NUL", "\xc0\x80"},
        {"overlong three bytes", "\xe0\x80\xaf"},
        {"overlong four bytes", "\xf0\x80\x80\xaf"},
        {"a surrogate", "\xed\xa0\x80"},
        {"past U+10FFFF", "\xf4\x90\x80\x80"},
        {"five bytes", "\xf8\x88\x80\x80\x80"},
        {"a noncharacter, kept", "\xef\xbf\xbe"},
        {"U+10FFFF, kept", "\xf4\x8f\xbf\xbf"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(CommandLine::validText(c.bytes),
                  QString::fromUtf8(c.bytes.data(), qsizetype(c.bytes.size())).toStdString());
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
    QProcess lectoria;
    ASSERT_NO_FATAL_FAILURE(start(lectoria, bus));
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

// Stores that are FIFOs are never opened as such and hold nothing up:
// Lectoria starts without them, says why for those it reads at start-up,
// ends on a termination signal and leaves each as it is. The library and
// the podcasts are read when their tab is first shown (their managers' own
// tests give them FIFOs).
TEST_F(TerminationTest, StoresThatArePipesHoldNothingUp) {
    PrivateBus bus;
    ASSERT_TRUE(bus.isRunning());
    const QString settings = configDir() + "/Lectoria/Lectoria.conf";
    const QString library = dataDir() + "/Lectoria/SavedAudio/saved_audio.json";
    const QString podcasts = dataDir() + "/Lectoria/Podcasts/podcasts.json";
    const QStringList stores = {settings, library, podcasts,
                                cacheHomeDir() + "/Lectoria/TTSCache/cache_metadata.json",
                                cacheHomeDir() + "/Lectoria/TTSCache/cache_statistics.json"};
    for (const QString& path : stores) {
        ASSERT_TRUE(QDir().mkpath(QFileInfo(path).absolutePath()));
        ASSERT_TRUE(makeUnreadable(path, StoreFault::pipe)) << path.toStdString();
    }
    QProcess lectoria;
    ASSERT_NO_FATAL_FAILURE(start(lectoria, bus));
    const QByteArray notRegular = "it is not a regular file";
    const QList<QByteArray> reasons = {
        "❌ The settings file " + settings.toUtf8() + " cannot be read (" + notRegular + ")",
        "Error loading cache metadata: " + notRegular,
        "Error loading cache statistics: " + notRegular,
    };
    // The cache is read when Lectoria prepares for the first read, a while
    // after start-up on a busy machine.
    QByteArray output;
    ASSERT_TRUE(waitUntil(
        [&] {
            output += lectoria.readAll();
            return std::all_of(reasons.begin(), reasons.end(),
                               [&](const QByteArray& reason) { return output.contains(reason); });
        },
        60000))
        << output.toStdString();

    lectoria.terminate();
    ASSERT_TRUE(waitUntil([&] { return lectoria.state() == QProcess::NotRunning; }))
        << output.toStdString();
    EXPECT_EQ(lectoria.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(lectoria.exitCode(), 0);
    for (const QString& path : stores) {
        EXPECT_TRUE(faultStays(path, StoreFault::pipe)) << path.toStdString();
    }
}

// A termination signal ends the process even when a read that never returns
// holds up its orderly end: on the GUI thread, or on a worker the end waits
// for. Without one, the end is the orderly one.
TEST_F(TerminationTest, ASignalEndsAProcessStuckInARead) {
    const QString fifo = tempDir() + "/stuck";
    ASSERT_TRUE(makeUnreadable(fifo, StoreFault::pipe));
    struct Case {
        const char* stuck;
        int signal;
        bool orderly;
    };
    for (const Case& c : {Case{"gui", SIGTERM, false}, Case{"worker", SIGINT, false},
                          Case{"none", SIGTERM, true}}) {
        SCOPED_TRACE(c.stuck);
        QProcess probe;
        probe.start(QStringLiteral(TERMINATION_PROBE), {QString::fromLatin1(c.stuck), fifo});
        ASSERT_TRUE(probe.waitForStarted(5000));
        ASSERT_TRUE(waitUntil([&] { return probe.canReadLine(); }));
        ::kill(static_cast<pid_t>(probe.processId()), c.signal);
        // The orderly end waits for the stuck read; the signal's own end comes
        // some seconds later.
        ASSERT_TRUE(waitUntil([&] { return probe.state() == QProcess::NotRunning; },
                              static_cast<int>(TerminationSignals::graceSeconds) * 1000 + 30000));
        EXPECT_EQ(probe.exitStatus(), c.orderly ? QProcess::NormalExit : QProcess::CrashExit);
        if (c.orderly) {
            EXPECT_EQ(probe.exitCode(), 0);
        }
    }
}

namespace {

enum class When { rightAfterTheExec, running };

// Whether the process runs the application now: the command has become it.
bool runsTheApplication(qint64 pid) {
    return QFileInfo(QStringLiteral("/proc/%1/exe").arg(pid)).canonicalFilePath() ==
           QFileInfo(QStringLiteral(LECTORIA_APPLICATION)).canonicalFilePath();
}

} // namespace

// SIGINT, SIGTERM and SIGHUP end Lectoria in order from its start on: a
// signal that comes while the command becomes the application waits for the
// application, which ends before it opens anything; once it runs, its event
// loop ends. Started as a script starts a job in the background, with SIGINT
// ignored, as Ctrl+C after a start would find it.
TEST_F(TerminationTest, TerminationSignalsEndLectoriaFromTheStartOn) {
    PrivateBus bus;
    ASSERT_TRUE(bus.isRunning());
    struct Case {
        int signal;
        When when;
    };
    const Case cases[] = {
        {SIGINT, When::rightAfterTheExec}, {SIGTERM, When::rightAfterTheExec},
        {SIGHUP, When::rightAfterTheExec}, {SIGHUP, When::running},
        {SIGINT, When::running},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(strsignal(c.signal)) +
                     (c.when == When::running ? " once running" : " right after the exec"));
        QDir(configDir()).removeRecursively();
        QProcess lectoria;
        lectoria.setChildProcessModifier([] { std::signal(SIGINT, SIG_IGN); });
        ASSERT_NO_FATAL_FAILURE(start(lectoria, bus));
        const qint64 pid = lectoria.processId();
        QByteArray output;
        if (c.when == When::rightAfterTheExec) {
            ASSERT_TRUE(waitUntil([&] { return runsTheApplication(pid); }));
        } else {
            ASSERT_TRUE(waitUntil([&] {
                output += lectoria.readAll();
                return output.contains("✅ Services initialized");
            })) << output.toStdString();
        }
        ::kill(static_cast<pid_t>(pid), c.signal);
        ASSERT_TRUE(waitUntil([&] { return lectoria.state() == QProcess::NotRunning; }, 30000))
            << output.toStdString();
        output += lectoria.readAll();
        EXPECT_EQ(lectoria.exitStatus(), QProcess::NormalExit) << output.toStdString();
        EXPECT_EQ(lectoria.exitCode(), 0) << output.toStdString();
        if (c.when == When::rightAfterTheExec) {
            // Nothing was opened: not even the settings' folder is there.
            EXPECT_FALSE(QFileInfo::exists(configDir() + "/Lectoria")) << output.toStdString();
        }
    }
}

// A Lectoria started with SIGHUP ignored (nohup) outlives the terminal it
// was started from.
TEST_F(TerminationTest, AnIgnoredHangUpStaysIgnored) {
    PrivateBus bus;
    ASSERT_TRUE(bus.isRunning());
    QProcess lectoria;
    lectoria.setChildProcessModifier([] { std::signal(SIGHUP, SIG_IGN); });
    ASSERT_NO_FATAL_FAILURE(start(lectoria, bus));
    QByteArray output;
    ASSERT_TRUE(waitUntil([&] {
        output += lectoria.readAll();
        return output.contains("✅ Services initialized");
    })) << output.toStdString();
    ::kill(static_cast<pid_t>(lectoria.processId()), SIGHUP);
    EXPECT_FALSE(waitUntil([&] { return lectoria.state() == QProcess::NotRunning; }, 1000));
    lectoria.terminate();
    ASSERT_TRUE(waitUntil([&] { return lectoria.state() == QProcess::NotRunning; }, 30000));
    EXPECT_EQ(lectoria.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(lectoria.exitCode(), 0);
}

// Without a display the arguments are judged as with one; a start then says
// what it lacks, where Qt would end the process with an abort.
TEST_F(TerminationTest, WithoutADisplayTheCommandSaysWhatIsMissing) {
    PrivateBus bus;
    ASSERT_TRUE(bus.isRunning());
    const QString notSet = "Lectoria needs an X11 display: DISPLAY is not set.\n";
    const QString cannotOpen = "Lectoria needs an X11 display: cannot open display \":4093\".\n";
    struct Case {
        const char* name;
        QStringList arguments;
        QString display;
        int status;
        QString error; // what standard error starts with
    };
    const Case cases[] = {
        {"a start", {}, {}, 1, notSet},
        {"a read", {"--read-aloud", "Read this."}, {}, 1, notSet},
        {"a bad option", {"--bogus"}, {}, 2, "Unknown option: --bogus\nUsage: lectoria"},
        {"too many texts", {"--read-aloud", "a", "b"}, {}, 2, "Too many arguments"},
        {"a display that is not there", {}, ":4093", 1, cannotOpen},
        {"Qt's own option", {"-display", ":4093"}, {}, 1, cannotOpen},
        {"Qt's own option and a bad one",
         {"--display", ":4093", "--bogus"},
         {},
         2,
         "Unknown option: --bogus\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QProcessEnvironment env = bus.environment();
        env.insert("HOME", homeDir());
        env.insert("XDG_CONFIG_HOME", configDir());
        env.insert("XDG_DATA_HOME", dataDir());
        env.insert("TMPDIR", tempDir());
        env.remove("QT_QPA_PLATFORM");
        env.remove("WAYLAND_DISPLAY");
        env.remove("DISPLAY");
        if (!c.display.isEmpty()) {
            env.insert("DISPLAY", c.display);
        }
        QProcess lectoria;
        lectoria.setProcessEnvironment(env);
        lectoria.start(QStringLiteral(LECTORIA_EXECUTABLE), c.arguments);
        ASSERT_TRUE(lectoria.waitForStarted(5000));
        ASSERT_TRUE(waitUntil([&] { return lectoria.state() == QProcess::NotRunning; }, 30000));
        const QString error = QString::fromUtf8(lectoria.readAllStandardError());
        EXPECT_EQ(lectoria.exitStatus(), QProcess::NormalExit) << error.toStdString();
        EXPECT_EQ(lectoria.exitCode(), c.status) << error.toStdString();
        EXPECT_TRUE(error.startsWith(c.error)) << error.toStdString();
        EXPECT_FALSE(bus.nameHasOwner("com.lectoria.app"));
    }
}
