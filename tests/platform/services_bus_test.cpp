/*
 * Integration tests for the D-Bus entry points and the single-instance rules. ServicesBusTest
 * makes this process own the service name on a private bus and records every pipelineStarted and
 * activationRequested from the shared ServicesProvider. Meanwhile gdbus or the lectoria command
 * runs as a child, and runChild keeps the event loop turning so the calls are answered.
 * SingleInstanceTest starts real processes on one profile to check name ownership, the profile
 * lock, forwarding and the clearing of interrupted saves. StartForReadTest gives the bus an
 * activatable service file and two fake HTTP servers, so the server a read reaches shows whose
 * environment the started instance got. ServicesEntryTest calls the provider's entries directly.
 */
#include "core/Replaceable.h"
#include "platform/AppPaths.h"
#include "platform/ProfileLock.h"
#include "platform/ServicesBus.h"
#include "platform/UserDefaults.h"
#include "services/pipeline/ServicesProvider.h"
#include "services/pipeline/TextCaptureService.h"
#include "services/speech/OpenAIClient.h"
#include "services/speech/OpenAIRequests.h"
#include "support/DesktopFakes.h"
#include "support/FakeHttpServer.h"
#include "support/LogCapture.h"
#include "support/PrivateBus.h"
#include "support/TestEnvironment.h"
#include "support/Wait.h"
#include "support/test_helpers.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QProcess>

#include <csignal>
#include <memory>

namespace {

using Pipeline = ServicesProvider::Pipeline;

// One pipelineStarted emission, as recorded: the pipeline chosen and the exact text handed to it.
// Tests compare both fields with the case's expectation.
struct Started {
    Pipeline pipeline;
    QString text;
};

// exitCode starts at -1, so a child that never started, timed out or crashed matches none of the
// expected codes 0, 1 or 2, and its output stays empty.
struct ChildResult {
    int exitCode = -1;
    QString out;
    QString err;
};

// Runs a child without blocking the event loop: this process answers its
// D-Bus calls meanwhile.
ChildResult runChild(const QProcessEnvironment& env, const QString& program,
                     const QStringList& arguments, const QByteArray& input = {}) {
    QProcess process;
    process.setProcessEnvironment(env);
    process.start(program, arguments);
    // A child that has not started within 5 s gives the default result: exit code -1 and no
    // output.
    if (!process.waitForStarted(5000)) {
        return {};
    }
    // A default-constructed QByteArray is null, so cases without input write nothing. The write
    // channel is still closed below, so a child reading "-" sees end of input rather than waiting
    // forever.
    if (!input.isNull()) {
        process.write(input);
    }
    process.closeWriteChannel();
    // Polls for up to 60 s. On timeout the child is killed and awaited before QProcess goes out of
    // scope, and the result is the -1 default.
    if (!waitUntil([&] { return process.state() == QProcess::NotRunning; }, 60000)) {
        process.kill();
        process.waitForFinished(5000);
        return {};
    }
    // A crash maps to -1 because exitCode() means nothing after CrashExit. Both channels are read
    // only after the child has ended, so they hold everything it wrote.
    return {process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1,
            QString::fromUtf8(process.readAllStandardOutput()),
            QString::fromUtf8(process.readAllStandardError())};
}

// Every file under the folders, with its contents and times: what a process
// that must not touch the profile may not change.
QMap<QString, QString> filesUnder(const QStringList& folders) {
    // Maps each path to "mtime-in-ms permissions base64-contents". Comparing two snapshots
    // therefore catches entries that were added, removed, rewritten, touched or re-permissioned.
    QMap<QString, QString> files;
    for (const QString& folder : folders) {
        // Hidden and System make the iterator list dot-files such as the save leftovers, and
        // broken links. Without FollowSymlinks, a linked folder is listed but not descended into.
        QDirIterator it(folder,
                        QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot | QDir::System,
                        QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString path = it.next();
            const QFileInfo info = it.fileInfo();
            QFile file(path);
            // Only regular files that open for reading contribute bytes. Folders, links and
            // unreadable files enter with an empty content part but keep their time and
            // permissions.
            const QByteArray bytes =
                info.isFile() && file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
            files.insert(path, QString::number(info.lastModified().toMSecsSinceEpoch()) +
                                   QLatin1Char(' ') + QString::number(info.permissions()) +
                                   QLatin1Char(' ') + QString::fromLatin1(bytes.toBase64()));
        }
    }
    return files;
}

// The test process offers the Services on a bus of its own, as the running
// Lectoria would.
class ServicesBusTest : public IsolatedTest {
protected:
    // Order matters here: the environment and the fake desktop are in place before the bus
    // connection is made, the name is claimed, and the shared provider is first asked whether it
    // is on the bus.
    void SetUp() override {
        IsolatedTest::SetUp();
        // The runs that the requests start end at once: the speech service
        // knows no route and the failure alert answers itself.
        setEnv("OPENAI_BASE_URL", speechService.baseUrl().toString().toUtf8());
        // A non-empty key lets requests get past the missing-key check. Tests that need a refusal
        // for the key override it themselves.
        setEnv("OPENAI_API_KEY", "test-key");
        // Alerts raised during these tests go to the FakeDesktop, so the rest of the process shows
        // no real dialog.
        Replaceable<Desktop>::replace(std::make_unique<FakeDesktop>());
        // Each test gets a bus of its own, so claiming the name cannot clash with a session bus or
        // with another test.
        bus = std::make_unique<PrivateBus>();
        ASSERT_TRUE(bus->isRunning());
        // The connection is registered under "services-test", and TearDown disconnects it by that
        // same name.
        QDBusConnection connection =
            QDBusConnection::connectToBus(bus->address(), QStringLiteral("services-test"));
        ASSERT_TRUE(connection.isConnected());
        ServicesBus::setConnection(connection);
        // The claim has to come back as owned. Otherwise the children's calls could reach another
        // owner and nothing would be recorded here.
        ASSERT_EQ(ServicesBus::claimName(connection), ServicesBus::Claim::owned);
        ServicesProvider& provider = ServicesProvider::shared();
        ASSERT_TRUE(provider.isOnBus());
        // Every emission is appended to started. Each test or case clears the list before acting,
        // so index 0 is the run that action caused.
        QObject::connect(&provider, &ServicesProvider::pipelineStarted,
                         [this](Pipeline pipeline, const QString& text) {
                             started << Started{pipeline, text};
                         });
        // Counts activation requests. The desktop test resets it to zero per case and compares it
        // exactly.
        QObject::connect(&provider, &ServicesProvider::activationRequested,
                         [this] { ++activations; });
    }

    // The base class is torn down first, then the named connection is dropped, and the private bus
    // is destroyed last.
    void TearDown() override {
        IsolatedTest::TearDown();
        QDBusConnection::disconnectFromBus(QStringLiteral("services-test"));
        bus.reset();
    }

    QProcessEnvironment childEnvironment() const {
        // The bus's environment points the child at the private bus. The profile variables keep it
        // inside the test's folders.
        QProcessEnvironment env = bus->environment();
        env.insert(QStringLiteral("HOME"), homeDir());
        // Children get a config folder below configDir() rather than configDir() itself, which is
        // what SingleInstanceTest gives its processes.
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), configDir() + QStringLiteral("/child"));
        env.insert(QStringLiteral("XDG_DATA_HOME"), dataDir());
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        return env;
    }

    // The arguments follow the method in gdbus's text syntax. A D-Bus error reply shows as a
    // non-zero exit and a message on standard error, which the tests match.
    ChildResult gdbusCall(const QString& method, const QStringList& arguments) {
        return runChild(childEnvironment(), QStringLiteral("gdbus"),
                        QStringList{QStringLiteral("call"), QStringLiteral("--session"),
                                    QStringLiteral("--dest"), ServicesBus::serviceName,
                                    QStringLiteral("--object-path"), ServicesBus::objectPath,
                                    QStringLiteral("--method"), method} +
                            arguments);
    }

    ChildResult lectoria(const QStringList& arguments, const QByteArray& input = {}) {
        return runChild(childEnvironment(), QStringLiteral(LECTORIA_EXECUTABLE), arguments, input);
    }

    // True once any run has been recorded, within waitUntil's default timeout.
    bool waitForRun() {
        return waitUntil([this] { return !started.isEmpty(); });
    }

    // A fake server with no routes configured, which SetUp points OPENAI_BASE_URL at.
    FakeHttpServer speechService;
    // Held by pointer so SetUp can create it after the base setup and TearDown can destroy it
    // after the connection is gone.
    std::unique_ptr<PrivateBus> bus;
    QList<Started> started;
    int activations = 0;
};

} // namespace

TEST_F(ServicesBusTest, GdbusCallsReachTheEntriesWithExactlyTheText) {
    struct Case {
        const char* method;
        QString argument; // as gdbus parses it
        QString text;
        Pipeline pipeline;
    };
    // The second argument contains a backslash-n inside gdbus quoting, which gdbus turns into a
    // real newline; the expected text has "\n". The third keeps its trailing space, so the entry
    // must pass text through untrimmed.
    const Case cases[] = {
        {"com.lectoria.app.Services.ReadAloud", "'Hello from D-Bus'", "Hello from D-Bus",
         Pipeline::readAloud},
        {"com.lectoria.app.Services.ReadSummary", "'Line one\\nline two — ünïcode'",
         "Line one\nline two — ünïcode", Pipeline::readSummary},
        {"com.lectoria.app.Services.ReadAloud", "'Ünïcode. '", "Ünïcode. ", Pipeline::readAloud},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.method);
        started.clear();
        const ChildResult result = gdbusCall(QString::fromLatin1(c.method), {c.argument});
        EXPECT_EQ(result.exitCode, 0) << result.err.toStdString();
        ASSERT_TRUE(waitForRun());
        // Exactly one: a single call must start a single run.
        ASSERT_EQ(started.size(), 1);
        EXPECT_EQ(started.first().text, c.text);
        EXPECT_EQ(started.first().pipeline, c.pipeline);
    }
}

// Text with nothing to read in it, whoever hands it over, is refused as
// empty text is: nothing starts, nothing is sent.
TEST_F(ServicesBusTest, TextWithNothingToReadIsRefused) {
    // Four texts, each passed to both methods in the loop below, for 8 calls in all. Each must
    // fail with the "No text selected" refusal.
    const QString texts[] = {
        QStringLiteral("''"),
        QStringLiteral("' \t '"),
        QStringLiteral("' . , ! '"),
        // Zero-width space, word joiner, byte-order mark, marks of direction.
        QStringLiteral("'\u200b\u2060\ufeff\u200e\u200f\u061c'"),
    };
    // Told first, before a missing key would be.
    setEnv("OPENAI_API_KEY", "");
    for (const char* method :
         {"com.lectoria.app.Services.ReadAloud", "com.lectoria.app.Services.ReadSummary"}) {
        for (const QString& text : texts) {
            SCOPED_TRACE(method + (" " + text).toStdString());
            const ChildResult result = gdbusCall(QString::fromLatin1(method), {text});
            // A refused call must reach gdbus as a D-Bus error, so its exit code is non-zero.
            EXPECT_NE(result.exitCode, 0);
            EXPECT_TRUE(result.err.contains(QStringLiteral("No text selected")))
                << result.err.toStdString();
        }
    }
    // After all 8 calls, waits a bounded 300 ms for a run that must never come. A run emitted
    // later than that would go unseen.
    EXPECT_FALSE(waitUntil([this] { return !started.isEmpty(); }, 300));
}

TEST_F(ServicesBusTest, SecondInstanceHandsItsRequestOverAndExits) {
    struct Case {
        const char* name;
        QStringList arguments;
        QByteArray input;
        int exitCode;
        QString stderrText;
        std::optional<Started> run;
    };
    // Expected run absent means the request must end without any pipeline starting here.
    const Case cases[] = {
        {"read aloud",
         {"--read-aloud", "Read this, please."},
         {},
         0,
         {},
         Started{Pipeline::readAloud, "Read this, please."}},
        {"summary",
         {"--read-summary", "Summarise this."},
         {},
         0,
         {},
         Started{Pipeline::readSummary, "Summarise this."}},
        {"standard input",
         {"--read-aloud", "-"},
         "piped text\n",
         0,
         {},
         Started{Pipeline::readAloud, "piped text\n"}},
        // A D-Bus string would end at the NUL.
        {"standard input with NULs",
         {"--read-aloud", "-"},
         QByteArray("Hello\0world\0\0again.\n", 20),
         0,
         {},
         Started{Pipeline::readAloud, "Hello world  again.\n"}},
        {"empty text", {"--read-aloud", ""}, {}, 1, "No text selected\n", std::nullopt},
        // Onboarding is not completed here, so nothing is captured, though
        // text is selected: the command says why.
        {"selection",
         {"--read-summary"},
         {},
         1,
         *TextCaptureService::refusal() + u'\n',
         std::nullopt},
    };
    // Every case sees this selection, but only the last one asks for it. That case is refused
    // because onboarding was never stored.
    installFake<SelectionAccess, FakeSelectionAccess>().selection =
        QStringLiteral("Highlighted words");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        started.clear();
        const ChildResult result = lectoria(c.arguments, c.input);
        EXPECT_EQ(result.exitCode, c.exitCode) << result.err.toStdString();
        EXPECT_EQ(result.err, c.stderrText);
        // Every case, refused ones included, prints the hand-over line on standard output. So even
        // empty text is handed to the running instance, and the refusal is its answer.
        EXPECT_TRUE(result.out.contains(
            QStringLiteral("ℹ️ Lectoria is already running - handing the request over")));
        if (c.run) {
            ASSERT_TRUE(waitForRun());
            EXPECT_EQ(started.first().pipeline, c.run->pipeline);
            EXPECT_EQ(started.first().text, c.run->text);
        } else {
            EXPECT_TRUE(started.isEmpty());
        }
    }
}

// Text with nothing in it to read is refused as empty text is, whether the
// command or the application itself meets the running Lectoria.
TEST_F(ServicesBusTest, BlankTextFromTheCommandLineIsRefused) {
    struct Case {
        const char* name;
        QStringList arguments;
        QByteArray input;
    };
    const Case cases[] = {
        {"spaces", {"--read-aloud", "   "}, {}},
        {"white space of all kinds", {"--read-summary", "\t\n\u00a0\u3000 "}, {}},
        {"NULs on standard input", {"--read-aloud", "-"}, QByteArray("\0\0\n\0", 4)},
        {"zero-width characters", {"--read-aloud", "\u200b\u2060\ufeff \u200d"}, {}},
        {"punctuation", {"--read-summary", " . , ! "}, {}},
    };
    // Each case runs against both the command and the application binary, 10 runs in all. The
    // expected standard error is compared exactly, so nothing else may be printed.
    for (const char* program : {LECTORIA_EXECUTABLE, LECTORIA_APPLICATION}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(program + std::string(" ") + c.name);
            const ChildResult result =
                runChild(childEnvironment(), QString::fromUtf8(program), c.arguments, c.input);
            EXPECT_EQ(result.exitCode, 1) << result.err.toStdString();
            EXPECT_EQ(result.err, QStringLiteral("No text selected\n"));
        }
    }
    // One bounded 300 ms wait after all 10 runs, during which no run may start.
    EXPECT_FALSE(waitUntil([this] { return !started.isEmpty(); }, 300));
}

TEST_F(ServicesBusTest, SecondInstanceWithoutArgumentsAsksToBeShown) {
    // No arguments: the second instance asks the running one to show itself, and this process must
    // count exactly one activation.
    const ChildResult result = lectoria({});
    EXPECT_EQ(result.exitCode, 0) << result.err.toStdString();
    EXPECT_TRUE(waitUntil([this] { return activations == 1; }));
}

TEST_F(ServicesBusTest, SelectionRequestReadsTheCapturedText) {
    // Stored onboarding lets the running instance capture the selection. "--read-aloud" without
    // text therefore reads the fake selection.
    store({{QStringLiteral("onboardingCompleted"), true}});
    FakeSelectionAccess& selection = installFake<SelectionAccess, FakeSelectionAccess>();
    selection.selection = QStringLiteral("Highlighted words");
    const ChildResult result = lectoria({QStringLiteral("--read-aloud")});
    EXPECT_EQ(result.exitCode, 0) << result.err.toStdString();
    ASSERT_TRUE(waitForRun());
    EXPECT_EQ(started.first().text, QStringLiteral("Highlighted words"));
    EXPECT_EQ(started.first().pipeline, Pipeline::readAloud);
}

// The desktop's application interface: the menu, gtk-launch and the desktop
// entry's actions reach the running Lectoria through it.
TEST_F(ServicesBusTest, DesktopApplicationCallsShowLectoriaOrReadTheSelection) {
    store({{QStringLiteral("onboardingCompleted"), true}});
    FakeSelectionAccess& selection = installFake<SelectionAccess, FakeSelectionAccess>();
    selection.selection = QStringLiteral("Highlighted words");
    struct Case {
        const char* method;
        QStringList arguments; // as gdbus parses them
        int activations;
        std::optional<Pipeline> run;
        QString error;
    };
    // Activate and Open only bring the window up, whatever their platform data or URIs.
    // ActivateAction maps the two known names to a read of the selection. An unknown name, or a
    // parameter where none is taken, is refused with InvalidArgs and the reason.
    const Case cases[] = {
        {"Activate", {"{}"}, 1, std::nullopt, {}},
        {"Activate", {"{'desktop-startup-id': <'id-1'>}"}, 1, std::nullopt, {}},
        {"Open", {"['file:///home/a.txt']", "{}"}, 1, std::nullopt, {}},
        {"ActivateAction", {"read-aloud", "[]", "{}"}, 0, Pipeline::readAloud, {}},
        {"ActivateAction", {"read-summary", "[]", "{}"}, 0, Pipeline::readSummary, {}},
        {"ActivateAction",
         {"read-everything", "[]", "{}"},
         0,
         std::nullopt,
         "Lectoria has no action read-everything"},
        {"ActivateAction",
         {"read-aloud", "[<'text'>]", "{}"},
         0,
         std::nullopt,
         "The action read-aloud takes no parameter"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.method + (QLatin1Char(' ') + c.arguments.join(u' ')).toStdString());
        started.clear();
        activations = 0;
        const ChildResult result =
            gdbusCall(QStringLiteral("org.freedesktop.Application.") + c.method, c.arguments);
        // Exit code 0 exactly when the case expects no error.
        EXPECT_EQ(result.exitCode == 0, c.error.isEmpty()) << result.err.toStdString();
        if (!c.error.isEmpty()) {
            EXPECT_TRUE(result.err.contains(QStringLiteral("InvalidArgs")))
                << result.err.toStdString();
            EXPECT_TRUE(result.err.contains(c.error)) << result.err.toStdString();
        }
        // Each action that reads must start its run on the captured selection, not on any
        // argument.
        if (c.run) {
            ASSERT_TRUE(waitForRun());
            EXPECT_EQ(started.first().pipeline, *c.run);
            EXPECT_EQ(started.first().text, QStringLiteral("Highlighted words"));
        }
        // Activations are awaited only where the case expects some. A zero count is checked by the
        // bounded wait that follows.
        if (c.activations) {
            EXPECT_TRUE(waitUntil([&] { return activations == c.activations; }));
        }
        // Nothing else came of the call.
        EXPECT_FALSE(waitUntil(
            [&] { return started.size() > (c.run ? 1 : 0) || activations > c.activations; }, 200));
    }
}

// Without a key a read could only fail: it is refused before it starts, and
// the refusal is also told where the user looks, since a desktop shortcut
// shows its command's errors nowhere.
// A key or address the running Lectoria cannot use refuses the read before
// it starts: the caller is told why and fails, and the alert says it too.
TEST_F(ServicesBusTest, ReadsTheSettingsRefuseAreRefusedBeforeTheyStart) {
    store({{QStringLiteral("onboardingCompleted"), true}});
    FakeSelectionAccess& selection = installFake<SelectionAccess, FakeSelectionAccess>();
    selection.selection = QStringLiteral("Highlighted words");
    FakeDesktop& desktop = installFake<Desktop, FakeDesktop>();
    const QString service = speechService.baseUrl().toString();
    const QString hostAndPath = service.mid(service.indexOf(QStringLiteral("//")) + 2);
    struct Setting {
        const char* name;
        QByteArray key;
        QString baseURL;
    };
    // Only the first row has no key. The other three keep a key and break the address, each in its
    // own way.
    const Setting settings[] = {
        {"no key", {}, service},
        {"a user name and password in the address", "test-key",
         QStringLiteral("http://user:secret@") + hostAndPath},
        {"a query in the address", "test-key", service + QStringLiteral("?v=1")},
        {"an address that is no web address", "test-key", QStringLiteral("ftp://") + hostAndPath},
    };
    const QString audio = QStringLiteral("Failed to generate audio: ");
    const QString summary = QStringLiteral("Failed to generate summary: ");
    // Four ways of asking for a read, each with the prefix its failure alert would carry: audio
    // for read-aloud, summary for read-summary.
    struct Call {
        const char* name;
        std::function<ChildResult()> call;
        QString prefix; // of the alert, as a run that failed on the setting says it
    };
    const Call calls[] = {
        {"command with text",
         [&] {
             return lectoria({QStringLiteral("--read-aloud"), QStringLiteral("Read this")});
         },
         audio},
        {"command on the selection", [&] { return lectoria({QStringLiteral("--read-summary")}); },
         summary},
        {"D-Bus text",
         [&] {
             return gdbusCall(QStringLiteral("com.lectoria.app.Services.ReadSummary"),
                              {QStringLiteral("'Read this'")});
         },
         summary},
        {"desktop action",
         [&] {
             return gdbusCall(
                 QStringLiteral("org.freedesktop.Application.ActivateAction"),
                 {QStringLiteral("read-aloud"), QStringLiteral("[]"), QStringLiteral("{}")});
         },
         audio},
    };
    // 4 settings × 4 calls = 16 refused requests. Each must print the reason and raise exactly one
    // alert.
    for (const Setting& setting : settings) {
        // Changes this process's environment, which the in-process checks below read.
        setEnv("OPENAI_API_KEY", setting.key);
        setEnv("OPENAI_BASE_URL", setting.baseURL.toUtf8());
        const auto addressRefusal = OpenAIRequests::baseURLRefusal();
        // The address check must refuse the three rows that have a key and accept the first. So a
        // present refusal picks the address reason, and an absent one the missing-key reason.
        ASSERT_EQ(addressRefusal.has_value(), !setting.key.isEmpty()) << setting.name;
        const QString why = addressRefusal ? OpenAIError::invalidURL(*addressRefusal).explained()
                                           : OpenAIError::missingAPIKey().description();
        for (const Call& c : calls) {
            SCOPED_TRACE(setting.name + std::string(", ") + c.name);
            // Cleared per call, so the wait below sees only this call's alert.
            desktop.alerts.clear();
            const ChildResult result = c.call();
            EXPECT_NE(result.exitCode, 0);
            EXPECT_TRUE(result.err.contains(why)) << result.err.toStdString();
            ASSERT_TRUE(waitUntil([&] { return desktop.alerts.size() == 1; }));
            EXPECT_EQ(desktop.alerts.first().messageText, "Error");
            EXPECT_EQ(desktop.alerts.first().informativeText, c.prefix + why);
        }
    }
    // Over all 16 calls, no run started and the fake server received no request of any kind.
    EXPECT_TRUE(started.isEmpty());
    EXPECT_TRUE(speechService.requests().isEmpty());
}

TEST_F(ServicesBusTest, UsageErrorsExitWithoutContactingTheRunningInstance) {
    // An unknown option must end with exit code 2 and the usage text, and must not activate the
    // running instance.
    const ChildResult result = lectoria({QStringLiteral("--bogus")});
    EXPECT_EQ(result.exitCode, 2);
    EXPECT_TRUE(result.err.startsWith(QStringLiteral("Unknown option: --bogus\nUsage: lectoria")));
    EXPECT_EQ(activations, 0);
}

// Real processes on one profile: the first owns the name and the profile,
// the others hand their requests to it or, where they cannot reach it, leave
// the profile alone.
class SingleInstanceTest : public IsolatedTest {
protected:
    // With a bus, children use that bus. Without one, they start from this process's environment
    // with the session bus address and DISPLAY removed, so no session bus can be reached. Both
    // share one profile and a test key.
    QProcessEnvironment environment(const PrivateBus* bus) const {
        QProcessEnvironment env =
            bus ? bus->environment() : QProcessEnvironment::systemEnvironment();
        if (!bus) {
            env.remove(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"));
            env.remove(QStringLiteral("DISPLAY"));
        }
        env.insert(QStringLiteral("HOME"), homeDir());
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), configDir());
        env.insert(QStringLiteral("XDG_DATA_HOME"), dataDir());
        env.insert(QStringLiteral("TMPDIR"), tempDir());
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        env.insert(QStringLiteral("OPENAI_API_KEY"), QStringLiteral("test-key"));
        return env;
    }

    // The exact tail of standard error expected from an instance that finds the profile held but
    // cannot reach its holder. It is built from configDir() so the path matches the profile.
    QString busyMessage() const {
        return QStringLiteral("Lectoria is already running with the settings in ") + configDir() +
               QStringLiteral("/Lectoria, but cannot be reached over this D-Bus session; this "
                              "one exits without changing anything.\n");
    }
};

TEST_F(SingleInstanceTest, FirstInstanceOwnsTheNameAndTheSecondForwards) {
    PrivateBus bus;
    ASSERT_TRUE(bus.isRunning());
    const QProcessEnvironment env = environment(&bus);

    // The first instance, started without arguments, owns the name once the bus reports an owner.
    // It gets up to 30 s to come up.
    QProcess first;
    first.setProcessEnvironment(env);
    first.start(QStringLiteral(LECTORIA_EXECUTABLE), {});
    ASSERT_TRUE(first.waitForStarted(5000));
    ASSERT_TRUE(bus.waitForName(ServicesBus::serviceName, 30000));

    // Three requests on the same bus: a read is forwarded (0), empty text is refused (1), and a
    // plain start asks for the window (0).
    const ChildResult aloud =
        runChild(env, QStringLiteral(LECTORIA_EXECUTABLE), {"--read-aloud", "Forward me"});
    EXPECT_EQ(aloud.exitCode, 0) << aloud.err.toStdString();
    const ChildResult empty =
        runChild(env, QStringLiteral(LECTORIA_EXECUTABLE), {"--read-aloud", ""});
    EXPECT_EQ(empty.exitCode, 1);
    EXPECT_EQ(empty.err, QStringLiteral("No text selected\n"));
    const ChildResult show = runChild(env, QStringLiteral(LECTORIA_EXECUTABLE), {});
    EXPECT_EQ(show.exitCode, 0) << show.err.toStdString();

    // On another bus, or none, the first cannot be reached: the others say
    // so and end, and the first keeps the profile.
    PrivateBus otherBus;
    ASSERT_TRUE(otherBus.isRunning());
    // 2 places × 2 argument lists = 4 runs. None can reach the first instance, and each must exit
    // 1 with the busy message.
    for (const PrivateBus* other : {&otherBus, static_cast<PrivateBus*>(nullptr)}) {
        SCOPED_TRACE(other ? "another bus" : "no bus");
        for (const QStringList& arguments : {QStringList{}, QStringList{"--read-aloud", "Mine"}}) {
            SCOPED_TRACE(arguments.join(u' ').toStdString());
            const ChildResult second =
                runChild(environment(other), QStringLiteral(LECTORIA_EXECUTABLE), arguments);
            EXPECT_EQ(second.exitCode, 1);
            // Warnings on the way (no bus) come first.
            EXPECT_TRUE(second.err.endsWith(busyMessage())) << second.err.toStdString();
        }
    }
    // The refused instances must not have taken the name on the other bus either.
    EXPECT_FALSE(otherBus.nameHasOwner(ServicesBus::serviceName));

    // The first one is still running and ends cleanly on SIGTERM.
    EXPECT_EQ(first.state(), QProcess::Running);
    // SIGTERM must give a normal exit with code 0. Its output must show that the services had come
    // up.
    first.terminate();
    ASSERT_TRUE(first.waitForFinished(30000));
    EXPECT_EQ(first.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(first.exitCode(), 0) << first.readAllStandardError().toStdString();
    EXPECT_TRUE(first.readAllStandardOutput().contains("✅ Services initialized"));
}

namespace {

// Whether the process has `path` open.
bool holdsOpen(qint64 pid, const QString& path) {
    // Entries under /proc/<pid>/fd are links to what each descriptor has open. Comparing their
    // targets with the canonical path also matches a path given through a link. This works on
    // Linux only.
    const QString canonical = QFileInfo(path).canonicalFilePath();
    QDirIterator descriptors(QStringLiteral("/proc/%1/fd").arg(pid),
                             QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot);
    while (descriptors.hasNext()) {
        if (QFileInfo(descriptors.next()).symLinkTarget() == canonical) {
            return true;
        }
    }
    return false;
}

} // namespace

// A Lectoria that is ending still holds the profile for a moment: one
// started then waits for it rather than giving up at once.
TEST_F(SingleInstanceTest, ALectoriaWaitsForAHolderThatIsEnding) {
    PrivateBus bus;
    ASSERT_TRUE(bus.isRunning());
    // This process holds the profile, as a Lectoria that is ending does.
    auto holder = std::make_unique<ProfileLock>();
    ASSERT_EQ(holder->state(), ProfileLock::State::held) << holder->error().toStdString();
    QProcess next;
    next.setProcessEnvironment(environment(&bus));
    next.start(QStringLiteral(LECTORIA_EXECUTABLE), {});
    ASSERT_TRUE(next.waitForStarted(5000));
    // Once it has the lock file open it is trying to take the lock.
    ASSERT_TRUE(waitUntil(
        [&] {
            return holdsOpen(next.processId(), ProfileLock::filePath()) ||
                   next.state() == QProcess::NotRunning;
        },
        30000))
        << "it never reached the lock";
    // The lock is released only once the child is already waiting on it, so the test covers a wait
    // that succeeds rather than a lock that was free from the start.
    holder.reset();
    QByteArray output;
    EXPECT_TRUE(waitUntil(
        [&] {
            // Output is accumulated because each readAllStandardOutput() drains what has arrived
            // so far.
            output += next.readAllStandardOutput();
            return output.contains("✅ Services initialized") ||
                   next.state() == QProcess::NotRunning;
        },
        30000));
    // Either the services came up, or the child ended; only the first leaves it running.
    ASSERT_EQ(next.state(), QProcess::Running)
        << "it gave up: " << next.readAllStandardError().toStdString();
    next.terminate();
    ASSERT_TRUE(next.waitForFinished(30000));
    EXPECT_EQ(next.exitCode(), 0) << next.readAllStandardError().toStdString();
}

TEST_F(SingleInstanceTest, ALectoriaThatCannotReachTheProfilesHolderTouchesNothing) {
    // A profile with settings, a cached clip and a temporary file of a read.
    UserDefaults::standard().set("onboardingCompleted", true);
    UserDefaults::standard().set("hasLaunchedBefore", true);
    UserDefaults::standard().synchronize();
    const QString cache = cacheHomeDir() + QStringLiteral("/Lectoria/TTSCache");
    ASSERT_TRUE(QDir().mkpath(cache));
    QFile clip(cache + QStringLiteral("/clip.mp3"));
    ASSERT_TRUE(clip.open(QIODevice::WriteOnly));
    clip.write("ID3 a cached clip");
    clip.close();
    QFile partial(AppPaths::temporary() + QStringLiteral("/speech-part.mp3"));
    ASSERT_TRUE(partial.open(QIODevice::WriteOnly));
    partial.close();
    // This process holds the profile, as a Lectoria that the others cannot
    // reach would.
    const ProfileLock holder;
    ASSERT_EQ(holder.state(), ProfileLock::State::held) << holder.error().toStdString();
    // Every folder of the profile. A refused instance must leave all of them byte-for-byte
    // unchanged.
    const QStringList profile = {configDir(), dataDir(), tempDir(), root() + "/cache"};
    // Taken after the lock is held, so whatever taking it wrote belongs to the baseline.
    const QMap<QString, QString> before = filesUnder(profile);

    PrivateBus bus;
    ASSERT_TRUE(bus.isRunning());
    // 2 places × 3 argument lists = 6 runs, each compared against the same snapshot.
    for (const PrivateBus* reachable : {&bus, static_cast<PrivateBus*>(nullptr)}) {
        SCOPED_TRACE(reachable ? "on a bus" : "no bus");
        for (const QStringList& arguments :
             {QStringList{}, QStringList{"--read-aloud", "Mine"}, QStringList{"--read-summary"}}) {
            SCOPED_TRACE(arguments.join(u' ').toStdString());
            const ChildResult second =
                runChild(environment(reachable), QStringLiteral(LECTORIA_EXECUTABLE), arguments);
            EXPECT_EQ(second.exitCode, 1);
            // Warnings on the way (no bus) come first.
            EXPECT_TRUE(second.err.endsWith(busyMessage())) << second.err.toStdString();
            EXPECT_EQ(filesUnder(profile), before);
        }
    }
    // Although it was reachable, none of the refused instances claimed the name.
    EXPECT_FALSE(bus.nameHasOwner(ServicesBus::serviceName));
}

// What saves cut short by a kill left beside Lectoria's stores goes when the
// next Lectoria starts: in the settings folder, the library's, the
// podcasts' and the cache's, and beside the files the settings and the
// lists lead to through links. Nothing else goes: files of other names,
// what the user's own links in those folders lead to (a note kept
// elsewhere, a folder linked to the user's pictures), what a link in the
// cache leads to; and nothing at all without the profile, whether another
// Lectoria holds it or its lock cannot be had.
TEST_F(SingleInstanceTest, WhatSavesCutShortLeftIsClearedAtStart) {
    const QString settings = configDir() + QStringLiteral("/Lectoria");
    const QString dotfiles = homeDir() + QStringLiteral("/dotfiles");
    const QString cache = cacheHomeDir() + QStringLiteral("/Lectoria/TTSCache");
    const QString mark = QStringLiteral(".lectoria-save-");
    // Hidden files named with the save mark beside each store. This covers the stores in their
    // folders, and the two stores the settings and podcasts links lead to in dotfiles.
    const QStringList leftovers = {
        settings + "/.Lectoria.conf" + mark + "Ab12Cd",
        settings + "/.ttsUsageLogs.jsonl" + mark + "x9Y8z7",
        dotfiles + "/.lectoria.conf" + mark + "Qw3rTy",
        dotfiles + "/.podcasts.json" + mark + "Zx4cVb",
        dataDir() + "/Lectoria/Podcasts/.3F2504E0-4F89-41D3-9A0C-0305E82C3301.waiting.json" + mark +
            "Po9iU8",
        dataDir() + "/Lectoria/SavedAudio/.saved_audio.json" + mark + "Lk7jH6",
        cache + "/.cache_metadata.json" + mark + "Mn5bV4",
        dataDir() + "/TTSCache/.cache_metadata.json" + mark + "Gf3dS2",
    };
    const QString documents = homeDir() + QStringLiteral("/Documents");
    const QString pictures = homeDir() + QStringLiteral("/Pictures");
    // Files that must survive. Some have no mark or the wrong shape, some are beside no store, and
    // some lie beside what the user's links or the cache's link lead to, or inside a folder
    // reached only through a link.
    const QStringList others = {
        settings + "/Lectoria.conf.Ab12Cd",
        settings + "/notes" + mark + "Ab12Cd.txt",
        settings + "/.notes.txt" + mark + "Ab12Cd",
        dotfiles + "/.vimrc" + mark + "Ab12Cd",
        dataDir() + "/.saved_audio.json" + mark + "Ab12Cd",
        homeDir() + "/.mine.txt" + mark + "Ab12Cd",
        documents + "/.notes.txt" + mark + "AbC123",
        pictures + "/.holiday.jpg" + mark + "AbC123",
        pictures + "/.podcasts.json" + mark + "AbC123",
        documents + "/.photo.jpg" + mark + "AbC123",
    };
    // Every file, leftover or not, is created with the same content, so only its name and place
    // decide whether it goes.
    for (const QString& path : leftovers + others) {
        ASSERT_TRUE(QDir().mkpath(QFileInfo(path).absolutePath()));
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("left");
    }
    const QByteArray settingsText = "[General]\nonboardingCompleted=true\nhasLaunchedBefore=true\n";
    // The real settings live in dotfiles, and settings/Lectoria.conf is a link to them. The
    // podcasts and cache links lead to files that are never created.
    QFile real(dotfiles + "/lectoria.conf");
    ASSERT_TRUE(real.open(QIODevice::WriteOnly));
    real.write(settingsText);
    real.close();
    ASSERT_TRUE(QFile::link(dotfiles + "/lectoria.conf", settings + "/Lectoria.conf"));
    ASSERT_TRUE(
        QFile::link(dotfiles + "/podcasts.json", dataDir() + "/Lectoria/Podcasts/podcasts.json"));
    ASSERT_TRUE(QFile::link(homeDir() + "/mine.txt", cache + "/mine.m4a"));
    // The user's own links in Lectoria's folders.
    ASSERT_TRUE(QFile::link(documents + "/notes.txt", settings + "/notes.txt"));
    // The Temporary folder is a link into Pictures. What lies behind it must be left alone even
    // though it sits on a path of Lectoria's.
    ASSERT_TRUE(QFile::link(pictures, dataDir() + "/Lectoria/Temporary"));
    ASSERT_TRUE(QFile::link(documents + "/photo.jpg", pictures + "/photo.jpg"));

    PrivateBus bus;
    ASSERT_TRUE(bus.isRunning());
    {
        // This process holds the profile: a Lectoria started meanwhile ends
        // without clearing anything.
        const ProfileLock holder;
        ASSERT_EQ(holder.state(), ProfileLock::State::held) << holder.error().toStdString();
        // The profile is held, so this start ends with exit code 1.
        const ChildResult second =
            runChild(environment(&bus), QStringLiteral(LECTORIA_EXECUTABLE), {});
        EXPECT_EQ(second.exitCode, 1) << second.err.toStdString();
    }
    // Nothing was removed while another holder had the profile.
    for (const QString& path : leftovers + others) {
        EXPECT_TRUE(QFileInfo::exists(path)) << path.toStdString();
    }
    // A Lectoria started and ended once it is up: what it said.
    const auto startAndEnd = [this, &bus](QByteArray* output) {
        QProcess lectoria;
        // Merged channels put the lock warning, written to either stream, into the same output
        // that is searched.
        lectoria.setProcessChannelMode(QProcess::MergedChannels);
        lectoria.setProcessEnvironment(environment(&bus));
        lectoria.start(QStringLiteral(LECTORIA_EXECUTABLE), {});
        ASSERT_TRUE(lectoria.waitForStarted(5000));
        ASSERT_TRUE(waitUntil(
            [&] {
                *output += lectoria.readAllStandardOutput();
                return output->contains("✅ Services initialized") ||
                       lectoria.state() == QProcess::NotRunning;
            },
            30000))
            << output->toStdString();
        lectoria.terminate();
        ASSERT_TRUE(lectoria.waitForFinished(30000));
        *output += lectoria.readAllStandardOutput();
    };
    {
        // A lock that cannot be had (its file a folder): Lectoria runs, but
        // another one may be saving meanwhile.
        QFile::remove(ProfileLock::filePath());
        // A folder at the lock's path makes the lock impossible to take. The instance must still
        // run and say so, and clear nothing.
        ASSERT_TRUE(QDir().mkpath(ProfileLock::filePath()));
        QByteArray output;
        startAndEnd(&output);
        ASSERT_FALSE(HasFatalFailure());
        EXPECT_TRUE(output.contains("⚠️ Could not lock " + ProfileLock::filePath().toUtf8()))
            << output.toStdString();
        // The folder is removed so the next start can take the lock.
        ASSERT_TRUE(QDir(ProfileLock::filePath()).removeRecursively());
    }
    for (const QString& path : leftovers + others) {
        EXPECT_TRUE(QFileInfo::exists(path)) << path.toStdString();
    }

    QByteArray output;
    // With the lock free, this start must remove every leftover and name each one, and leave every
    // other file in place.
    startAndEnd(&output);
    ASSERT_FALSE(HasFatalFailure());
    for (const QString& path : leftovers) {
        EXPECT_FALSE(QFileInfo::exists(path)) << path.toStdString();
        EXPECT_TRUE(output.contains(
            ("ℹ️ Removed " + path + ", left by a save that was cut short").toUtf8()))
            << path.toStdString();
    }
    for (const QString& path : others) {
        EXPECT_TRUE(QFileInfo::exists(path)) << path.toStdString();
    }
    // The settings link is still a link after start-up: the cleanup removed files beside its
    // target without replacing the link itself.
    EXPECT_TRUE(QFileInfo(settings + "/Lectoria.conf").isSymLink());
}

// `lectoria --read-aloud` with no Lectoria running, on a session bus that
// could start one itself: the bus gives what it starts the session's
// environment, the command has its own (here another key and service).
class StartForReadTest : public IsolatedTest {
protected:
    void SetUp() override {
        IsolatedTest::SetUp();
        // One real MP3 fixture answers every speech request on both servers, and a fixed JSON
        // answers summaries.
        QFile mp3(QStringLiteral(LECTORIA_TESTS_DIR "/data/audio/speech-3s.mp3"));
        ASSERT_TRUE(mp3.open(QIODevice::ReadOnly));
        const QByteArray audio = mp3.readAll();
        // Both servers accept the same routes. Only the key in the Authorization header, and which
        // server got the request, show which environment was used.
        for (FakeHttpServer* service : {&commandService, &sessionService}) {
            service->on("POST", "/v1/audio/speech", FakeResponse::bytes(200, audio, "audio/mpeg"));
            service->on("POST", "/v1/chat/completions",
                        FakeResponse::json(200, R"({"choices":[{"message":{"content":"T"}}]})"));
        }
        const QString services = root() + QStringLiteral("/services");
        ASSERT_TRUE(QDir().mkpath(services));
        QFile service(services + QStringLiteral("/com.lectoria.app.service"));
        ASSERT_TRUE(service.open(QIODevice::WriteOnly));
        // An activatable service file: the bus starts the executable with --dbus-activated when
        // the name is called and has no owner.
        service.write("[D-BUS Service]\nName=com.lectoria.app\nExec=" LECTORIA_EXECUTABLE
                      " --dbus-activated\n");
        service.close();
        bus = std::make_unique<PrivateBus>(QStringList{services});
        ASSERT_TRUE(bus->isRunning());

        // The session's values name the session server and key. The shared variables are added so
        // a started instance uses the test's profile and display.
        QStringList session = {
            QStringLiteral("OPENAI_BASE_URL=") + sessionService.url("/v1").toString(),
            QStringLiteral("OPENAI_API_KEY=session-key"),
        };
        const QProcessEnvironment shared = sharedEnvironment();
        for (const QString& name : shared.keys()) {
            session << name + u'=' + shared.value(name);
        }
        ASSERT_NO_FATAL_FAILURE(updateSession(bus->environment(), session));
    }

    // What Lectorias the bus starts from now on have in their environment.
    void updateSession(const QProcessEnvironment& env, const QStringList& arguments) {
        // Runs dbus-update-activation-environment against the bus named in env, and fails the test
        // unless it exits 0 within 10 s.
        QProcess update;
        update.setProcessEnvironment(env);
        update.start(QStringLiteral("dbus-update-activation-environment"), arguments);
        ASSERT_TRUE(update.waitForFinished(10000));
        ASSERT_EQ(update.exitCode(), 0) << update.readAllStandardError().toStdString();
    }

    // Always runs with the command's environment. Which server answers therefore depends on the
    // environment the bus gave the instance it started.
    ChildResult callReadAloud(const QString& text) const {
        return runChild(
            commandEnvironment(), QStringLiteral("gdbus"),
            {QStringLiteral("call"), QStringLiteral("--session"), QStringLiteral("--dest"),
             ServicesBus::serviceName, QStringLiteral("--object-path"), ServicesBus::objectPath,
             QStringLiteral("--method"), QStringLiteral("com.lectoria.app.Services.ReadAloud"),
             u'\'' + text + u'\''});
    }

    // The instance is stopped while the bus still exists, since stopLectoria needs the bus to find
    // its pid.
    void TearDown() override {
        stopLectoria();
        bus.reset();
        IsolatedTest::TearDown();
    }

    // What the session and the command agree on: the profile, an offscreen
    // display, silent audio, and sanitizer reports in files, since a
    // Lectoria the command starts writes to no terminal.
    QProcessEnvironment sharedEnvironment() const {
        // Built from scratch rather than copied, so the session's environment and the command's
        // match in these variables only.
        QProcessEnvironment env;
        env.insert(QStringLiteral("HOME"), homeDir());
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), configDir());
        env.insert(QStringLiteral("XDG_DATA_HOME"), dataDir());
        env.insert(QStringLiteral("TMPDIR"), tempDir());
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        env.insert(QStringLiteral("LECTORIA_AUDIO_SINK"), QStringLiteral("fakesink sync=true"));
        for (const char* name : {"XDG_RUNTIME_DIR", "LSAN_OPTIONS", "GST_REGISTRY"}) {
            if (qEnvironmentVariableIsSet(name)) {
                env.insert(QString::fromLatin1(name), qEnvironmentVariable(name));
            }
        }
        // log_path sends sanitizer reports to files beginning with root()/sanitizer, which
        // sanitizerReports() lists afterwards.
        for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS"}) {
            env.insert(QString::fromLatin1(name), qEnvironmentVariable(name) +
                                                      QStringLiteral(":log_path=") + root() +
                                                      QStringLiteral("/sanitizer"));
        }
        return env;
    }

    // The shared variables override the bus's, and the command's own server and key override both.
    QProcessEnvironment commandEnvironment() const {
        QProcessEnvironment env = bus->environment();
        env.insert(sharedEnvironment());
        env.insert(QStringLiteral("OPENAI_BASE_URL"), commandService.url("/v1").toString());
        env.insert(QStringLiteral("OPENAI_API_KEY"), QStringLiteral("command-key"));
        return env;
    }

    // Asks the bus for the pid of the name's owner over a short-lived named connection. The copy
    // is released in its scope before the name is disconnected, so each call connects anew.
    qint64 lectoriaPid() const {
        const QString connectionName = QStringLiteral("start-test");
        qint64 pid = 0;
        {
            QDBusConnection connection =
                QDBusConnection::connectToBus(bus->address(), connectionName);
            pid = connection.interface()->servicePid(ServicesBus::serviceName).value();
        }
        QDBusConnection::disconnectFromBus(connectionName);
        return pid;
    }

    // Ends the Lectoria that owns the name, if one does: one the command
    // started lives in a session of its own, which nothing else ends.
    void stopLectoria() {
        // Returns quietly when no instance owns the name, so TearDown and the loops may call it
        // whether or not one was started.
        if (!bus || !bus->nameHasOwner(ServicesBus::serviceName)) {
            return;
        }
        const auto pid = static_cast<pid_t>(lectoriaPid());
        ASSERT_GT(pid, 0);
        ::kill(pid, SIGTERM);
        // Gives the instance 30 s to drop the name after SIGTERM. If it does not, it is killed and
        // the test is failed.
        if (!waitUntil([&] { return !bus->nameHasOwner(ServicesBus::serviceName); }, 30000)) {
            ::kill(pid, SIGKILL);
            ADD_FAILURE() << "Lectoria did not end on SIGTERM";
        }
    }

    QStringList sanitizerReports() const {
        return QDir(root()).entryList({QStringLiteral("sanitizer*")}, QDir::Files);
    }

    FakeHttpServer commandService;
    FakeHttpServer sessionService;
    std::unique_ptr<PrivateBus> bus;
};

TEST_F(StartForReadTest, TheCommandStartsLectoriaWithItsOwnEnvironment) {
    struct Case {
        const char* name;
        QString program;
        QStringList arguments;
        QString text;
        FakeHttpServer* service;
        QByteArray authorization;
        QByteArray input;
    };
    // The first two runs go through the command and must carry the command's key to its server.
    // The gdbus call has the bus start the instance, which must carry the session's key to the
    // session server.
    const Case cases[] = {
        {"the command",
         QStringLiteral(LECTORIA_EXECUTABLE),
         {QStringLiteral("--read-aloud"), QStringLiteral("Read with my key.")},
         "Read with my key.",
         &commandService,
         "Bearer command-key",
         {}},
        // Standard input is left for the application the command becomes.
        {"the command, text on standard input",
         QStringLiteral(LECTORIA_EXECUTABLE),
         {QStringLiteral("--read-aloud"), QStringLiteral("-")},
         "Piped to a Lectoria not yet running.",
         &commandService,
         "Bearer command-key",
         "Piped to a Lectoria not yet running."},
        // Plain D-Bus callers still have the bus start it.
        {"a D-Bus call",
         QStringLiteral("gdbus"),
         {QStringLiteral("call"), QStringLiteral("--session"), QStringLiteral("--dest"),
          ServicesBus::serviceName, QStringLiteral("--object-path"), ServicesBus::objectPath,
          QStringLiteral("--method"), QStringLiteral("com.lectoria.app.Services.ReadAloud"),
          QStringLiteral("'Read with the session key.'")},
         "Read with the session key.",
         &sessionService,
         "Bearer session-key",
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Counted before the call so the wait below notices this case's request, not an earlier
        // one.
        const qsizetype before = c.service->requests("POST", "/v1/audio/speech").size();
        const ChildResult caller = runChild(commandEnvironment(), c.program, c.arguments, c.input);
        EXPECT_EQ(caller.exitCode, 0) << caller.err.toStdString() << bus->output().toStdString();
        EXPECT_EQ(caller.err, QString());
        ASSERT_TRUE(waitUntil([&] {
            return c.service->requests("POST", "/v1/audio/speech").size() > before;
        })) << bus->output().toStdString();
        const RecordedRequest speech = c.service->requests("POST", "/v1/audio/speech").last();
        EXPECT_EQ(speech.header("Authorization"), c.authorization);
        EXPECT_EQ(speech.json().object().value("input").toString(), c.text);
        // The process owning the name must be the application binary, even when it was the command
        // that asked for it.
        EXPECT_EQ(QFileInfo(QStringLiteral("/proc/%1/exe").arg(lectoriaPid())).canonicalFilePath(),
                  QFileInfo(QStringLiteral(LECTORIA_APPLICATION)).canonicalFilePath());
        // Stopped after each case, so the next one starts a new instance with its own environment.
        stopLectoria();
    }
    // Each read went to its own service only.
    EXPECT_EQ(commandService.requests("POST", "/v1/audio/speech").size(), 2);
    EXPECT_EQ(sessionService.requests("POST", "/v1/audio/speech").size(), 1);
    // No sanitizer report was written by anything the bus or the command started.
    EXPECT_EQ(sanitizerReports(), QStringList());
}

TEST_F(StartForReadTest, ARequestRefusedBeforeTheReadStartsEndsTheCommandWithAFailure) {
    struct Case {
        const char* name;
        QStringList arguments;
        std::function<void(QProcessEnvironment&)> change;
        QString error; // what standard error starts with
        bool startsLectoria;
    };
    // Set only by the last case's change, and released at the end of every iteration, where
    // resetting an empty optional does nothing.
    std::optional<ProfileLock> holder;
    const Case cases[] = {
        {"empty text",
         {"--read-aloud", ""},
         [](QProcessEnvironment&) {},
         "No text selected\n",
         false},
        {"blank text",
         {"--read-aloud", " \t "},
         [](QProcessEnvironment&) {},
         "No text selected\n",
         false},
        {"invisible text",
         {"--read-aloud", "\u200b\u2060\u200b"},
         [](QProcessEnvironment&) {},
         "No text selected\n",
         false},
        {"no key",
         {"--read-summary", "Summarise this."},
         [](QProcessEnvironment& env) { env.remove(QStringLiteral("OPENAI_API_KEY")); },
         OpenAIError::missingAPIKey().description() + u'\n',
         true},
        {"an address it refuses",
         {"--read-aloud", "Read this."},
         [this](QProcessEnvironment& env) {
             env.insert(QStringLiteral("OPENAI_BASE_URL"),
                        commandService.url("/v1").toString() + QStringLiteral("?v=1"));
         },
         "Invalid API URL\n\nThe address in the OPENAI_BASE_URL environment variable ",
         true},
        {"Lectoria cannot start",
         {"--read-aloud", "Read this."},
         [](QProcessEnvironment& env) {
             env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("no-such-platform"));
         },
         "Lectoria did not start: it was ended by signal 6",
         false},
        {"its profile is held elsewhere",
         {"--read-aloud", "Read this."},
         [&](QProcessEnvironment&) { holder.emplace(); },
         "Lectoria is already running with the settings in ",
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QProcessEnvironment env = commandEnvironment();
        c.change(env);
        const ChildResult command = runChild(env, QStringLiteral(LECTORIA_EXECUTABLE), c.arguments);
        EXPECT_EQ(command.exitCode, 1);
        EXPECT_TRUE(command.err.startsWith(c.error)) << command.err.toStdString();
        // Refusals about the key or address come from an instance that was started and stays on
        // the bus. Text refusals, a failed start and a held profile leave no owner.
        EXPECT_EQ(bus->nameHasOwner(ServicesBus::serviceName), c.startsLectoria);
        stopLectoria();
        holder.reset();
    }
    // Over all cases, neither server received a request.
    EXPECT_TRUE(commandService.requests().isEmpty());
    EXPECT_TRUE(sessionService.requests().isEmpty());
}

// A Lectoria the bus starts (the menu, another program's call) has the
// session's environment, not the terminal's: without a key there, the
// refusal says so and what to do; done as it says, the next one has the key.
TEST_F(StartForReadTest, ALectoriaTheBusStartedSaysHowAKeyReachesIt) {
    // Gives the bus an empty key for what it starts from now on.
    ASSERT_NO_FATAL_FAILURE(updateSession(bus->environment(), {"OPENAI_API_KEY="}));
    const ChildResult refused = callReadAloud("Read this.");
    EXPECT_NE(refused.exitCode, 0);
    // Builds the wording a bus-started instance gives, then switches it back. The check that
    // follows proves the two wordings differ, so finding the advice in the error shows the
    // bus-started wording was used.
    ServicesBus::setStartedByBus(true);
    const QString advice = OpenAIError::missingAPIKey().description();
    ServicesBus::setStartedByBus(false);
    EXPECT_NE(advice, OpenAIError::missingAPIKey().description());
    EXPECT_TRUE(refused.err.contains(advice)) << refused.err.toStdString();
    EXPECT_TRUE(sessionService.requests().isEmpty());
    stopLectoria();

    // The advice, followed in a terminal that has the key.
    QProcessEnvironment terminal = bus->environment();
    terminal.insert(QStringLiteral("OPENAI_API_KEY"), QStringLiteral("terminal-key"));
    // The advice has to name this exact command for following it to be meaningful.
    ASSERT_TRUE(advice.contains("\"dbus-update-activation-environment --systemd OPENAI_API_KEY\""));
    // Given a name without a value, the tool takes the value from its own environment, here the
    // terminal's key.
    ASSERT_NO_FATAL_FAILURE(updateSession(terminal, {"--systemd", "OPENAI_API_KEY"}));
    const ChildResult read = callReadAloud("Read with the key of the terminal.");
    EXPECT_EQ(read.exitCode, 0) << read.err.toStdString() << bus->output().toStdString();
    ASSERT_TRUE(waitUntil([&] {
        return !sessionService.requests("POST", "/v1/audio/speech").isEmpty();
    })) << bus->output().toStdString();
    // The next bus-started instance sends the terminal's key to the session server.
    EXPECT_EQ(sessionService.requests("POST", "/v1/audio/speech").first().header("Authorization"),
              "Bearer terminal-key");
    EXPECT_EQ(sanitizerReports(), QStringList());
}

// The runs that the entries start end at once, as in ServicesBusTest.
class ServicesEntryTest : public IsolatedTest {
protected:
    void SetUp() override {
        IsolatedTest::SetUp();
        // Same setup as ServicesBusTest but with no bus. The entries are called directly on the
        // shared provider.
        setEnv("OPENAI_BASE_URL", speechService.baseUrl().toString().toUtf8());
        setEnv("OPENAI_API_KEY", "test-key");
        installFake<Desktop, FakeDesktop>();
    }

    FakeHttpServer speechService;
};

TEST_F(ServicesEntryTest, EntriesStartOnlyForTextWithSomethingToRead) {
    ServicesProvider& provider = ServicesProvider::shared();
    QList<Started> started;
    QObject::connect(&provider, &ServicesProvider::pipelineStarted,
                     [&](Pipeline pipeline, const QString& text) {
                         started << Started{pipeline, text};
                     });
    struct Case {
        const char* name;
        bool summary;
        std::optional<QString> text;
        QString error;
    };
    // Missing, empty, blank and zero-width text all give the same error and start nothing. Only
    // real text starts a run, and it does so after the entry has returned.
    const Case cases[] = {
        {"no plain text", false, std::nullopt, "No text selected"},
        {"empty", true, QString(""), "No text selected"},
        // Nothing to read in it: refused as empty text is.
        {"blank", false, QString(" "), "No text selected"},
        {"zero-width characters", true, QString::fromUtf8("\u200b\u2060"), "No text selected"},
        {"summary", true, QString("Some text"), ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        started.clear();
        QString error;
        if (c.summary) {
            // The entry takes an optional text and reports a refusal through the error pointer. An
            // empty error means the run was accepted.
            provider.readSummary(c.text, &error);
        } else {
            provider.readAloud(c.text, &error);
        }
        EXPECT_EQ(error, c.error);
        EXPECT_TRUE(started.isEmpty()); // the entry returns first
        if (c.error.isEmpty()) {
            ASSERT_TRUE(waitUntil([&] { return !started.isEmpty(); }));
            EXPECT_EQ(started.first().text, *c.text);
            EXPECT_EQ(started.first().pipeline,
                      c.summary ? Pipeline::readSummary : Pipeline::readAloud);
        } else {
            // A refused entry must not start a run, checked for a bounded 100 ms.
            EXPECT_FALSE(waitUntil([&] { return !started.isEmpty(); }, 100));
        }
    }
}
