/*
 * Exercises PermissionManager's startup behaviour against the fixture's fake `probe` and
 * `desktop`, asserting on granted flags, change signals, captured console and system log lines,
 * and the alerts the fake desktop records. The manager is a shared singleton, and each test flips
 * probe flags before calling a check, request or alert method. Check results are posted to the GUI
 * thread's queue, so a test drains it before reading state. Polling and the onboarding safety
 * reset run on their own schedule and are observed with `waitUntil`, whose timeout form also
 * proves that something did not happen.
 */
#include "core/MainThread.h"
#include "models/AppState.h"
#include "services/pipeline/PermissionManager.h"
#include "support/FakeDesktopTest.h"
#include "support/LogCapture.h"
#include "support/TestEnvironment.h"
#include "support/Wait.h"
#include "support/startup_helpers.h"

#include <QCoreApplication>
#include <QThread>

namespace {

// Exact lines the tests count: the first two are console lines for a granted or revoked change,
// the third opens the system diagnostic block written when a check changes the status.
const QString grantedLine = QStringLiteral("✅ Accessibility permission GRANTED!");
const QString revoked = QStringLiteral("⚠️ Accessibility permission REVOKED");
const QString checkBlock = QStringLiteral(
    "🔍 DEBUG: About to call AXIsProcessTrusted() from checkAccessibilityPermission()");

class PermissionManagerTest : public FakeDesktopTest {
protected:
    // Reapplies the timing on every call, so tests that call this inside loops or several times
    // keep the same short timing on the shared instance.
    PermissionManager& manager() {
        PermissionManager& m = PermissionManager::shared();
        m.setTiming({40, 300, 40});
        return m;
    }

    // Lets the GUI thread's queue run what the checks posted.
    static void drainQueue() { QCoreApplication::processEvents(); }
};

} // namespace

// The stored onboarding flag and the LogCapture both come before the first `manager()` call, so
// the block written at creation is captured and reports the stored value.
TEST_F(PermissionManagerTest, CreationWritesItsDiagnosticBlockAndStartsDenied) {
    store({{QStringLiteral("onboardingCompleted"), true}});
    LogCapture log;
    PermissionManager& m = manager();
    EXPECT_FALSE(m.accessibilityGranted());
    EXPECT_FALSE(m.microphoneGranted());
    EXPECT_FALSE(m.speechRecognitionGranted());
    // Creating the manager must not query accessibility; the flags start false without asking.
    EXPECT_EQ(probe->accessibilityQueries, 0);
    const QStringList lines = log.systemLines();
    // Five fixed lines (blank, init, onboarding completed, onboarding mode, "Stack trace:") plus a
    // closing blank give at least six; the stack part may be empty.
    ASSERT_GE(lines.size(), 6);
    EXPECT_EQ(lines[0], QString());
    EXPECT_TRUE(
        lines[1].startsWith(QStringLiteral("🔍 DEBUG: PermissionManager.init() called at ")));
    EXPECT_EQ(lines[2], QStringLiteral("   Onboarding completed: true"));
    EXPECT_EQ(lines[3], QStringLiteral("   Onboarding mode: false"));
    EXPECT_EQ(lines[4], QStringLiteral("   Stack trace:"));
    EXPECT_EQ(lines.last(), QString());
    // Bounds the stack part to ten lines: 5 fixed + 10 frames + 1 closing blank = 16 at most.
    EXPECT_LE(lines.size(), 5 + 10 + 1);
}

// Two checks are posted before the queue runs; only the first lands as a change, so one granted
// line and one signal result.
TEST_F(PermissionManagerTest, ChecksLandThroughTheQueueAndLogEachChangeOnce) {
    PermissionManager& m = manager();
    LogCapture log;
    QList<bool> seen;
    QObject::connect(&m, &PermissionManager::accessibilityGrantedChanged,
                     [&] { seen << m.accessibilityGranted(); });

    probe->trusted = true;
    m.checkAccessibilityPermission();
    m.checkAccessibilityPermission();
    EXPECT_FALSE(m.accessibilityGranted()); // not before the queue ran
    drainQueue();
    EXPECT_TRUE(m.accessibilityGranted());
    EXPECT_EQ(log.consoleLines().count(grantedLine), 1);

    probe->trusted = false;
    m.checkAccessibilityPermission();
    drainQueue();
    EXPECT_EQ(log.consoleLines().count(revoked), 1);
    // The signal fires once per real change, and the slot reads the flag already updated.
    EXPECT_EQ(seen, (QList<bool>{true, false}));
    // One diagnostic block per change, none for the unchanged check.
    EXPECT_EQ(log.systemLines().count(checkBlock), 2);

    // The speech model stays false from the fixture, so only the microphone flips to granted.
    probe->audioInput = true;
    m.checkMicrophonePermission();
    m.checkSpeechRecognitionPermission();
    drainQueue();
    EXPECT_TRUE(m.microphoneGranted());
    EXPECT_FALSE(m.speechRecognitionGranted());
}

// A second `startPolling` must not start a second poller; it only logs that polling is already
// running.
TEST_F(PermissionManagerTest, PollingChecksRepeatedlyButLogsOnlyChanges) {
    PermissionManager& m = manager();
    LogCapture log;
    m.startPolling();
    m.startPolling();
    EXPECT_EQ(log.consoleLines().count(QStringLiteral("🔄 Starting permission polling (every 2 "
                                                      "seconds)")),
              1);
    EXPECT_TRUE(log.hasConsoleLine(QStringLiteral("ℹ️ Permission polling already started")));

    ASSERT_TRUE(waitUntil([&] { return probe->accessibilityQueries >= 3; }));
    // While the status stays denied, polled checks write no diagnostic block at all.
    EXPECT_TRUE(log.systemLines().filter(QStringLiteral("AXIsProcessTrusted")).isEmpty());

    probe->trusted = true;
    probe->audioInput = true;
    probe->speechModel = true;
    ASSERT_TRUE(
        waitUntil([&] { return m.accessibilityGranted() && m.speechRecognitionGranted(); }));
    // Three more polls after the change prove later unchanged polls still log nothing new: one
    // granted line, one block.
    const int queries = probe->accessibilityQueries;
    ASSERT_TRUE(waitUntil([&] { return probe->accessibilityQueries >= queries + 3; }));
    EXPECT_EQ(log.consoleLines().count(grantedLine), 1);
    EXPECT_EQ(log.systemLines().count(checkBlock), 1);
    // Polling never asks for the microphone: that is the question flow's
    // business, and asking connects to the sound server.
    EXPECT_EQ(probe->audioInputQueries, 0);
    // The microphone stays false although the probe now reports audio input, because polling never
    // queries it.
    EXPECT_FALSE(m.microphoneGranted());
}

// Onboarding mode is set before the manager is made and polling starts, so the safety reset has a
// stuck mode to end.
TEST_F(PermissionManagerTest, SafetyResetEndsAStuckOnboardingModeOnce) {
    AppState::shared().setIsOnboardingMode(true);
    PermissionManager& m = manager();
    LogCapture log;
    m.startPolling();
    m.startPolling(); // no second reset
    ASSERT_TRUE(waitUntil([&] { return !AppState::shared().isOnboardingMode(); }));
    ASSERT_TRUE(waitUntil(
        [&] { return log.hasConsoleLine(QStringLiteral("   Permission status: DENIED ❌")); }));
    // The reset first turns onboarding mode off, then runs a forced check that sees the mode off
    // and finds the status still denied.
    EXPECT_TRUE(appearInOrder(
        log.consoleLines(),
        {QStringLiteral("   Force disabling onboarding mode"),
         QStringLiteral("✅ Onboarding mode force-disabled - permission checks now active"),
         QStringLiteral("🔄 Force accessibility check:"),
         QStringLiteral("   Onboarding mode: false"),
         QStringLiteral("   Permission status: DENIED ❌"), QStringLiteral("   Status unchanged")}));
    // For 500 ms no second force-disable line appears, so the repeated `startPolling` did not
    // schedule another reset.
    EXPECT_FALSE(waitUntil(
        [&] {
            return log.consoleLines().count(QStringLiteral("   Force disabling onboarding mode")) >
                   1;
        },
        500));
}

// With onboarding mode already off, the reset does nothing: no forced check shows up within 600
// ms.
TEST_F(PermissionManagerTest, SafetyResetLeavesOnboardingModeOffAlone) {
    PermissionManager& m = manager();
    LogCapture log;
    m.startPolling();
    EXPECT_FALSE(waitUntil(
        [&] { return log.hasConsoleLine(QStringLiteral("🔄 Force accessibility check:")); }, 600));
}

// A forced check names itself in its diagnostic block, unlike the plain check's `checkBlock`.
TEST_F(PermissionManagerTest, ForcedCheckReportsAChange) {
    PermissionManager& m = manager();
    LogCapture log;
    probe->trusted = true;
    m.forceCheckAccessibilityPermission();
    drainQueue();
    EXPECT_TRUE(
        appearInOrder(log.consoleLines(), {QStringLiteral("🔄 Force accessibility check:"),
                                           QStringLiteral("   Permission status: GRANTED ✅"),
                                           QStringLiteral("   Status changed: GRANTED! ✅")}));
    EXPECT_TRUE(log.hasSystemLine(QStringLiteral(
        "🔍 DEBUG: About to call AXIsProcessTrusted() from forceCheckAccessibilityPermission()")));
}

// The queue is drained before the LogCapture opens, so only the request's own lines are captured
// and the granted state is already set.
TEST_F(PermissionManagerTest, RequestWhenGrantedOpensNothing) {
    PermissionManager& m = manager();
    probe->trusted = true;
    m.checkAccessibilityPermission();
    drainQueue();
    LogCapture log;
    m.requestAccessibilityPermission();
    EXPECT_TRUE(
        log.hasConsoleLine(QStringLiteral("✅ Accessibility already granted, no need to request")));
    EXPECT_TRUE(desktop->openedUrls.isEmpty());
}

// One alert scenario: the button index the fake desktop answers with and the effects expected from
// it.
struct AccessibilityAlertCase {
    const char* name;
    int button;
    bool opensInstructions;
    bool terminates;
    bool completes;
};

// The desktop's records are cleared on each pass because the same fixture and singleton serve both
// cases.
TEST_F(PermissionManagerTest, AccessibilityAlertChoices) {
    const AccessibilityAlertCase cases[] = {
        {"Open Instructions", 0, true, false, true},
        {"Quit", 1, false, true, false},
    };
    for (const AccessibilityAlertCase& c : cases) {
        SCOPED_TRACE(c.name);
        desktop->alerts.clear();
        desktop->openedUrls.clear();
        desktop->terminations = 0;
        desktop->answer = [&](const Alert&) { return c.button; };
        PermissionManager& m = manager();
        LogCapture log;
        bool completed = false;
        const int queriesBefore = probe->accessibilityQueries;
        // The completion runs only for "Open Instructions"; "Quit" terminates instead.
        m.showAccessibilityAlert([&] { completed = true; });

        ASSERT_EQ(desktop->alerts.size(), 1);
        const Alert& alert = desktop->alerts.first();
        EXPECT_EQ(alert.style, Alert::Style::critical);
        EXPECT_EQ(alert.messageText, QStringLiteral("Accessibility Permission Required"));
        EXPECT_TRUE(alert.informativeText.startsWith(QStringLiteral(
            "Lectoria needs Accessibility permission to read selected text from other "
            "applications.\n\nWithout this permission, the app cannot function.\n\n")));
        EXPECT_TRUE(alert.informativeText.contains(QStringLiteral("X11 session")));
        EXPECT_EQ(alert.buttons,
                  (QStringList{QStringLiteral("Open Instructions"), QStringLiteral("Quit")}));
        EXPECT_EQ(desktop->openedUrls.size(), c.opensInstructions ? 1 : 0);
        EXPECT_EQ(desktop->terminations, c.terminates ? 1 : 0);
        EXPECT_EQ(completed, c.completes);
        if (c.opensInstructions) {
            EXPECT_TRUE(
                appearInOrder(log.consoleLines(),
                              {QStringLiteral("⚠️ Showing accessibility permission alert"),
                               QStringLiteral("📋 Requesting accessibility permission...")}));
            // The instructions link points to the Linux limitations section.
            EXPECT_EQ(desktop->openedUrls.first().fragment(),
                      QStringLiteral("what-lectoria-does-not-do-on-linux"));
            // Checked once by the alert, once more after the request.
            EXPECT_TRUE(
                waitUntil([&] { return probe->accessibilityQueries >= queriesBefore + 2; }));
        }
        // Runs any checks still queued so they do not spill into the next case.
        drainQueue();
    }
}

// When already granted, the alert is skipped and nothing is shown.
TEST_F(PermissionManagerTest, AccessibilityAlertIsSkippedWhenGranted) {
    PermissionManager& m = manager();
    probe->trusted = true;
    m.checkAccessibilityPermission();
    drainQueue();
    LogCapture log;
    m.showAccessibilityAlert([] {});
    EXPECT_TRUE(desktop->alerts.isEmpty());
    EXPECT_TRUE(
        log.hasConsoleLine(QStringLiteral("✅ Accessibility already granted, no alert needed")));
}

// One question-alert scenario: the button chosen, what the probe reports, and the value the
// completion must receive.
struct QuestionAlertCase {
    const char* name;
    int button;
    bool audioInput;
    bool speechModel;
    bool expected;
};

// Only "Enable" with both microphone and speech model available completes with true; every other
// case completes with false, always on the GUI thread.
TEST_F(PermissionManagerTest, QuestionAlertAlwaysCompletesOnTheGuiThread) {
    const QuestionAlertCase cases[] = {
        {"Enable, both available", 0, true, true, true},
        {"Enable, no speech model", 0, true, false, false},
        {"Enable, no microphone", 0, false, true, false},
        {"Enable, neither", 0, false, false, false},
        {"Not Now", 1, true, true, false},
    };
    for (const QuestionAlertCase& c : cases) {
        SCOPED_TRACE(c.name);
        desktop->alerts.clear();
        desktop->answer = [&](const Alert&) { return c.button; };
        probe->audioInput = c.audioInput;
        probe->speechModel = c.speechModel;
        LogCapture log;
        std::optional<bool> result;
        bool onGuiThread = false;
        manager().showQAPermissionsAlert([&](bool granted) {
            result = granted;
            onGuiThread = MainThread::isCurrent();
        });
        // The completion arrives asynchronously, so the test waits for it instead of draining
        // once.
        ASSERT_TRUE(waitUntil([&] { return result.has_value(); }));
        EXPECT_EQ(*result, c.expected);
        EXPECT_TRUE(onGuiThread);
        // After "Enable", what is missing is said, with its remedy.
        const bool toldWhy = c.button == 0 && !c.expected;
        ASSERT_EQ(desktop->alerts.size(), toldWhy ? 2 : 1);
        if (toldWhy) {
            const Alert& why = desktop->alerts.last();
            EXPECT_EQ(why.messageText, QStringLiteral("Voice Q&A is not available"));
            // Each missing piece is named separately: the microphone note only without audio
            // input, the package name only without the speech model.
            EXPECT_EQ(why.informativeText.contains(QStringLiteral("No microphone was found")),
                      !c.audioInput);
            EXPECT_EQ(why.informativeText.contains(QStringLiteral("pocketsphinx-en-us")),
                      !c.speechModel);
            EXPECT_EQ(why.concerns, Alert::Concerns::player);
        }
        const Alert& alert = desktop->alerts.first();
        EXPECT_EQ(alert.concerns, Alert::Concerns::player);
        EXPECT_EQ(alert.style, Alert::Style::informational);
        EXPECT_EQ(alert.messageText, QStringLiteral("Voice Q&A Permissions"));
        EXPECT_EQ(alert.informativeText,
                  QStringLiteral("To use the \"Ask Question\" feature, Lectoria needs:\n\n"
                                 "• Microphone access - To hear your questions\n"
                                 "• Speech Recognition - To transcribe your voice\n\n"
                                 "Would you like to enable this feature now?"));
        EXPECT_EQ(alert.buttons,
                  (QStringList{QStringLiteral("Enable"), QStringLiteral("Not Now")}));
        // The denial line is logged once for every false outcome, whether declined or missing.
        EXPECT_EQ(log.consoleLines().count(QStringLiteral("❌ Permissions denied")),
                  c.expected ? 0 : 1);
        // After "Enable" the flags mirror what the probe reported; after "Not Now" nothing was
        // queried, so they are not checked.
        if (c.button == 0) {
            EXPECT_EQ(manager().microphoneGranted(), c.audioInput);
            EXPECT_EQ(manager().speechRecognitionGranted(), c.speechModel);
        }
    }
}
