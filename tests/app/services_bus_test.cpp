/*
 * The test process serves the Services object on a PrivateBus of its own and runs gdbus or the
 * built program as children. The children are polled rather than waited on, so this process can
 * answer their D-Bus calls. ServicesBusTest records each pipelineStarted emission in started and
 * counts activationRequested. The tests then check which text and pipeline each request produced,
 * or that nothing ran. SingleInstanceTest uses two real processes of the program instead.
 * ServicesEntryTest calls the provider's entries directly, with no bus.
 */
#include "core/Replaceable.h"
#include "platform/ServicesBus.h"
#include "services/pipeline/ServicesProvider.h"
#include "support/DesktopFakes.h"
#include "support/FakeHttpServer.h"
#include "support/LogCapture.h"
#include "support/PrivateBus.h"
#include "support/TestEnvironment.h"
#include "support/Wait.h"
#include "support/startup_helpers.h"

#include <QDBusConnection>
#include <QProcess>

#include <memory>

namespace {

using Pipeline = ServicesProvider::Pipeline;

// One recorded pipelineStarted emission: which pipeline ran and on what text.
struct Started {
    Pipeline pipeline;
    QString text;
};

// exitCode -1 with empty output means the child did not start, timed out or crashed.
struct ChildResult {
    int exitCode = -1;
    QString out;
    QString err;
};

// Runs a child without blocking the event loop: this process answers its
// D-Bus calls meanwhile.
ChildResult runChild(const QProcessEnvironment& env, const QString& program,
                     const QStringList& arguments, const QByteArray& input = {}) {
    // Unlike the install test's runner, this one can feed the child stdin and drops all output on
    // timeout.
    QProcess process;
    process.setProcessEnvironment(env);
    process.start(program, arguments);
    if (!process.waitForStarted(5000)) {
        return {};
    }
    // A default-constructed input is null and writes nothing. Stdin is closed either way, so a
    // child reading "-" sees the end of its input.
    if (!input.isNull()) {
        process.write(input);
    }
    process.closeWriteChannel();
    // On a 60 s timeout the child is killed and an empty result is returned, so exitCode is -1.
    if (!waitUntil([&] { return process.state() == QProcess::NotRunning; }, 60000)) {
        process.kill();
        process.waitForFinished(5000);
        return {};
    }
    return {process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1,
            QString::fromUtf8(process.readAllStandardOutput()),
            QString::fromUtf8(process.readAllStandardError())};
}

// The test process offers the Services on a bus of its own, as the running
// Lectoria would.
class ServicesBusTest : public IsolatedTest {
protected:
    // The runs that requests start fail at once against the routeless fake server, and the fake
    // desktop takes their error alerts.
    void SetUp() override {
        IsolatedTest::SetUp();
        // The runs that the requests start end at once: the speech service
        // knows no route and the failure alert answers itself.
        setEnv("OPENAI_BASE_URL", speechService.baseUrl().toString().toUtf8());
        setEnv("OPENAI_API_KEY", "test-key");
        Replaceable<Desktop>::replace(std::make_unique<FakeDesktop>());
        bus = std::make_unique<PrivateBus>();
        ASSERT_TRUE(bus->isRunning());
        // The named connection becomes the provider's connection and must own the service name
        // outright, so children find this process as the running instance.
        QDBusConnection connection =
            QDBusConnection::connectToBus(bus->address(), QStringLiteral("services-test"));
        ASSERT_TRUE(connection.isConnected());
        ServicesBus::setConnection(connection);
        ASSERT_EQ(ServicesBus::claimName(connection), ServicesBus::Claim::owned);
        ServicesProvider& provider = ServicesProvider::shared();
        ASSERT_TRUE(provider.isOnBus());
        // Both lambdas capture this and fill started and activations for the assertions.
        QObject::connect(&provider, &ServicesProvider::pipelineStarted,
                         [this](Pipeline pipeline, const QString& text) {
                             started << Started{pipeline, text};
                         });
        QObject::connect(&provider, &ServicesProvider::activationRequested,
                         [this] { ++activations; });
    }

    // The named connection is closed before the bus process is dropped.
    void TearDown() override {
        IsolatedTest::TearDown();
        QDBusConnection::disconnectFromBus(QStringLiteral("services-test"));
        bus.reset();
    }

    // Children talk to the private bus, render offscreen and keep their settings under
    // configDir()/child, apart from those the test process reads.
    QProcessEnvironment childEnvironment() const {
        QProcessEnvironment env = bus->environment();
        env.insert(QStringLiteral("HOME"), homeDir());
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), configDir() + QStringLiteral("/child"));
        env.insert(QStringLiteral("XDG_DATA_HOME"), dataDir());
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        return env;
    }

    // The method name comes before the arguments, as gdbus expects.
    ChildResult gdbusCall(const QString& method, const QStringList& arguments) {
        return runChild(childEnvironment(), QStringLiteral("gdbus"),
                        QStringList{QStringLiteral("call"), QStringLiteral("--session"),
                                    QStringLiteral("--dest"), ServicesBus::serviceName,
                                    QStringLiteral("--object-path"), ServicesBus::objectPath,
                                    QStringLiteral("--method"), method} +
                            arguments);
    }

    // Runs the built program, not an installed one.
    ChildResult lectoria(const QStringList& arguments, const QByteArray& input = {}) {
        return runChild(childEnvironment(), QStringLiteral(LECTORIA_EXECUTABLE), arguments, input);
    }

    // Waits, with waitUntil's default timeout, for at least one recorded run.
    bool waitForRun() {
        return waitUntil([this] { return !started.isEmpty(); });
    }

    FakeHttpServer speechService;
    std::unique_ptr<PrivateBus> bus;
    QList<Started> started;
    // Counts activationRequested emissions, which a program started without arguments triggers.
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
    // gdbus turns "\n" inside the quoted argument into a newline, and non-ASCII text must pass
    // unchanged. A single blank still counts as text.
    const Case cases[] = {
        {"com.lectoria.app.Services.ReadAloud", "'Hello from D-Bus'", "Hello from D-Bus",
         Pipeline::readAloud},
        {"com.lectoria.app.Services.ReadSummary", "'Line one\\nline two — ünïcode'",
         "Line one\nline two — ünïcode", Pipeline::readSummary},
        {"com.lectoria.app.Services.ReadAloud", "' '", " ", Pipeline::readAloud},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.method);
        // Cleared per case, so the run found afterwards belongs to that case alone.
        started.clear();
        const ChildResult result = gdbusCall(QString::fromLatin1(c.method), {c.argument});
        EXPECT_EQ(result.exitCode, 0) << result.err.toStdString();
        ASSERT_TRUE(waitForRun());
        // Exactly one run per call: a duplicate start would fail here.
        ASSERT_EQ(started.size(), 1);
        EXPECT_EQ(started.first().text, c.text);
        EXPECT_EQ(started.first().pipeline, c.pipeline);
    }
}

TEST_F(ServicesBusTest, EmptyTextIsRefused) {
    for (const char* method :
         {"com.lectoria.app.Services.ReadAloud", "com.lectoria.app.Services.ReadSummary"}) {
        SCOPED_TRACE(method);
        // '' is an empty string. The call must fail with a nonzero exit, and its error must carry
        // "No text selected".
        const ChildResult result = gdbusCall(QString::fromLatin1(method), {QStringLiteral("''")});
        EXPECT_NE(result.exitCode, 0);
        EXPECT_TRUE(result.err.contains(QStringLiteral("No text selected")))
            << result.err.toStdString();
    }
    // Nothing may start within 300 ms of the refused calls.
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
    // "-" makes the child read stdin, and its trailing newline is kept. The last case asks for the
    // captured selection with no text. The running instance is the test process, which has no
    // completed onboarding here, so the request is refused.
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
        {"empty text", {"--read-aloud", ""}, {}, 1, "No text selected\n", std::nullopt},
        // Onboarding is not completed here, so nothing is captured.
        {"selection", {"--read-summary"}, {}, 1, "No text selected\n", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        started.clear();
        // The test process already owns the name, so each child acts as a second instance.
        const ChildResult result = lectoria(c.arguments, c.input);
        EXPECT_EQ(result.exitCode, c.exitCode) << result.err.toStdString();
        // stderr is compared whole, so a successful case must print nothing there.
        EXPECT_EQ(result.err, c.stderrText);
        // The hand-over line is expected in every case, refusals included.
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

TEST_F(ServicesBusTest, SecondInstanceWithoutArgumentsAsksToBeShown) {
    // With no arguments the second instance asks the running one to show itself: exit 0 and one
    // activation.
    const ChildResult result = lectoria({});
    EXPECT_EQ(result.exitCode, 0) << result.err.toStdString();
    EXPECT_TRUE(waitUntil([this] { return activations == 1; }));
}

TEST_F(ServicesBusTest, SelectionRequestReadsTheCapturedText) {
    // A completed onboarding lets the running instance capture the fake selection set below.
    store({{QStringLiteral("onboardingCompleted"), true}});
    FakeSelectionAccess& selection = installFake<SelectionAccess, FakeSelectionAccess>();
    selection.selection = QStringLiteral("Highlighted words");
    // --read-aloud without text makes the running instance read the captured selection.
    const ChildResult result = lectoria({QStringLiteral("--read-aloud")});
    EXPECT_EQ(result.exitCode, 0) << result.err.toStdString();
    ASSERT_TRUE(waitForRun());
    EXPECT_EQ(started.first().text, QStringLiteral("Highlighted words"));
    EXPECT_EQ(started.first().pipeline, Pipeline::readAloud);
}

TEST_F(ServicesBusTest, UsageErrorsExitWithoutContactingTheRunningInstance) {
    // Exit code 2 and the usage text mark a usage error, and no activation may reach the running
    // instance.
    const ChildResult result = lectoria({QStringLiteral("--bogus")});
    EXPECT_EQ(result.exitCode, 2);
    EXPECT_TRUE(result.err.startsWith(QStringLiteral("Unknown option: --bogus\nUsage: lectoria")));
    EXPECT_EQ(activations, 0);
}

// Two real processes: the first owns the name, the second forwards to it.
class SingleInstanceTest : public IsolatedTest {};

TEST_F(SingleInstanceTest, FirstInstanceOwnsTheNameAndTheSecondForwards) {
    PrivateBus bus;
    ASSERT_TRUE(bus.isRunning());
    QProcessEnvironment env = bus.environment();
    env.insert(QStringLiteral("HOME"), homeDir());
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), configDir());
    env.insert(QStringLiteral("XDG_DATA_HOME"), dataDir());
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));

    // The first process owns the service name within 30 s; the children below forward to it.
    QProcess first;
    first.setProcessEnvironment(env);
    first.start(QStringLiteral(LECTORIA_EXECUTABLE), {});
    ASSERT_TRUE(first.waitForStarted(5000));
    ASSERT_TRUE(bus.waitForName(ServicesBus::serviceName, 30000));

    const ChildResult aloud =
        runChild(env, QStringLiteral(LECTORIA_EXECUTABLE), {"--read-aloud", "Forward me"});
    EXPECT_EQ(aloud.exitCode, 0) << aloud.err.toStdString();
    // An empty text is refused by exit 1 with the exact message, even when forwarded.
    const ChildResult empty =
        runChild(env, QStringLiteral(LECTORIA_EXECUTABLE), {"--read-aloud", ""});
    EXPECT_EQ(empty.exitCode, 1);
    EXPECT_EQ(empty.err, QStringLiteral("No text selected\n"));
    const ChildResult show = runChild(env, QStringLiteral(LECTORIA_EXECUTABLE), {});
    EXPECT_EQ(show.exitCode, 0) << show.err.toStdString();

    // The first one is still running and ends cleanly on SIGTERM.
    EXPECT_EQ(first.state(), QProcess::Running);
    first.terminate();
    ASSERT_TRUE(first.waitForFinished(30000));
    EXPECT_EQ(first.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(first.exitCode(), 0) << first.readAllStandardError().toStdString();
    // Its stdout must hold the initialization line.
    EXPECT_TRUE(first.readAllStandardOutput().contains("✅ Services initialized"));
}

// The runs that the entries start end at once, as in ServicesBusTest.
class ServicesEntryTest : public IsolatedTest {
protected:
    // As in ServicesBusTest, runs fail at once against the routeless server, and the fake desktop
    // takes their alerts; no bus is involved.
    void SetUp() override {
        IsolatedTest::SetUp();
        setEnv("OPENAI_BASE_URL", speechService.baseUrl().toString().toUtf8());
        setEnv("OPENAI_API_KEY", "test-key");
        installFake<Desktop, FakeDesktop>();
    }

    FakeHttpServer speechService;
};

TEST_F(ServicesEntryTest, EntriesStartOnlyForTextThatIsNotEmpty) {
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
    // A missing text and an empty one are both refused with "No text selected"; a single blank is
    // accepted.
    const Case cases[] = {
        {"no plain text", false, std::nullopt, "No text selected"},
        {"empty", true, QString(""), "No text selected"},
        {"blank counts", false, QString(" "), ""},
        {"summary", true, QString("Some text"), ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        started.clear();
        QString error;
        // The error comes back through the out parameter, which stays empty when the entry accepts
        // the text.
        if (c.summary) {
            provider.readSummary(c.text, &error);
        } else {
            provider.readAloud(c.text, &error);
        }
        EXPECT_EQ(error, c.error);
        // The run starts only after the entry has returned, so nothing may be recorded yet.
        EXPECT_TRUE(started.isEmpty()); // the entry returns first
        if (c.error.isEmpty()) {
            ASSERT_TRUE(waitUntil([&] { return !started.isEmpty(); }));
            EXPECT_EQ(started.first().text, *c.text);
            EXPECT_EQ(started.first().pipeline,
                      c.summary ? Pipeline::readSummary : Pipeline::readAloud);
        } else {
            // For a refusal, nothing may start within 100 ms.
            EXPECT_FALSE(waitUntil([&] { return !started.isEmpty(); }, 100));
        }
    }
}

TEST_F(ServicesEntryTest, ShowErrorRunsTheErrorAlert) {
    // Installing a fresh fake replaces the one from SetUp and returns it, so its alerts can be
    // inspected.
    FakeDesktop& desktop = installFake<Desktop, FakeDesktop>();
    ServicesProvider::shared().showError(QStringLiteral("Failed to generate audio: timed out"));
    // A single warning alert titled "Error", with the message as its informative text and only an
    // OK button.
    ASSERT_EQ(desktop.alerts.size(), 1);
    const Alert& alert = desktop.alerts.first();
    EXPECT_EQ(alert.style, Alert::Style::warning);
    EXPECT_EQ(alert.messageText, QStringLiteral("Error"));
    EXPECT_EQ(alert.informativeText, QStringLiteral("Failed to generate audio: timed out"));
    EXPECT_EQ(alert.buttons, QStringList{QStringLiteral("OK")});
}
