/*
 * Checks TextCaptureService against a FakeSelectionAccess. Each case sets what the fake reports:
 * the selection, the clipboard, what a copy puts there, the window class, a pseudo-terminal, trust
 * and focus. It then runs one capture through a fresh service and checks the text, the copies
 * sent, the clipboard writes and the log lines. The primary selection is read first. When it gives
 * nothing, the clipboard road sends Ctrl+C, judges the result by change count and content, and
 * writes the old clipboard back. Terminals and a moved focus stop the copy but not its wait, and a
 * selection that changes meanwhile is read again. No log line may carry the captured text, and
 * nothing runs before onboarding is completed.
 */
#include "services/pipeline/TextCaptureService.h"

#include "core/Async.h"
#include "support/Futures.h"
#include "support/LogCapture.h"
#include "support/TestEnvironment.h"
#include "support/Wait.h"
#include "support/test_helpers.h"

#include <QCoreApplication>
#include <QTimer>

#include <memory>

namespace {

using Result = std::optional<QString>;

// Longer than five characters, so expectNoContentsIn does check for it.
const QString secretOld = QStringLiteral("hunter2-old-clipboard");

class CaptureTest : public IsolatedTest {
protected:
    // onboardingCompleted is stored as true because the service refuses to capture without it, as
    // NothingBeforeOnboardingIsCompleted shows.
    void SetUp() override {
        IsolatedTest::SetUp();
        store({{QStringLiteral("onboardingCompleted"), true}});
    }

    // Through a service gone at once, as callers use it (a fresh one a call).
    QFuture<TextCaptureService::Capture> startCapture() {
        // Delays{5, 10} makes the copy's wait 15 ms (the later test's {100, 350} is called a 450
        // ms wait), keeping each case fast.
        auto service =
            std::make_unique<TextCaptureService>(access, TextCaptureService::Delays{5, 10});
        return service->capture();
    }

    Result capture() {
        // Moves only the text to the GUI thread; if the wait times out, the EXPECT fails and
        // nullopt is returned, so a hang never reads a result that is not there.
        QFuture<Result> future =
            continueOn(startCapture(), guiThreadAnchor(),
                       [](const TextCaptureService::Capture& found) { return found.text; });
        EXPECT_TRUE(waitUntil([&] { return future.isFinished(); }));
        return future.isFinished() ? future.result() : std::nullopt;
    }

    // No log line may carry clipboard or selection contents (texts short
    // enough to occur in any line by chance are not checked).
    void expectNoContentsIn(const LogCapture& log, const QStringList& secrets) {
        // Both console and system lines are searched, since either log could leak contents.
        for (const QString& line : log.consoleLines() + log.systemLines()) {
            for (const QString& secret : secrets) {
                if (secret.size() > 5) {
                    EXPECT_FALSE(line.contains(secret)) << line.toStdString();
                }
            }
        }
    }

    FakeSelectionAccess access;
};

// One clipboard-road case: the clipboard before the copy, what the copy puts there, whether it
// raises the change count, the expected text, the single write-back if any, and lines that must
// appear in this order.
struct ClipboardCase {
    const char* name;
    Result before;
    Result copies; // what the copy puts on the clipboard
    bool raisesCount;
    Result expected;
    Result restored; // what we wrote back, if anything
    QStringList lines;
};

} // namespace

TEST_F(CaptureTest, ClipboardRoadDecidesByCountAndContentAndRestores) {
    // "same text copied again" is taken because the count rose, though the text is unchanged, and
    // nothing is written back since the clipboard already holds it. "different text, same count"
    // is caught by comparing contents. An empty copy counts as no text. "fresh 👍🏽" is logged as 7
    // chars, the emoji with its modifier counting as one rather than four UTF-16 units, which
    // would give 10.
    const ClipboardCase cases[] = {
        {"copy raised the count",
         secretOld,
         QString("copied words"),
         true,
         QString("copied words"),
         secretOld,
         {"📋 Clipboard before Ctrl+C - changeCount: 0", "📋 Old content: 21 chars",
          "📋 Clipboard after Ctrl+C - changeCount: 1", "📋 New content: 12 chars",
          "📋 Change count delta: 1", "✅ Clipboard updated with new content (12 chars)",
          "   Method: changeCount increased", "📋 Previous clipboard contents restored",
          "✅ Captured text via clipboard (12 chars)"}},
        {"nothing was selected",
         secretOld,
         std::nullopt,
         false,
         std::nullopt,
         std::nullopt,
         {"📋 Change count delta: 0", "⚠️ Clipboard content unchanged - same as before",
          "   This likely means no text was selected in the frontmost app",
          "⚠️ No text captured via clipboard", "❌ No text captured - no text may be selected"}},
        {"same text copied again",
         QString("same"),
         QString("same"),
         true,
         QString("same"),
         std::nullopt,
         {"✅ Clipboard updated with new content (4 chars)"}},
        {"count rose but no plain text",
         secretOld,
         QString(""),
         true,
         std::nullopt,
         secretOld,
         {"📋 New content: 0 chars", "⚠️ No text captured via clipboard",
          "📋 Previous clipboard contents restored"}},
        {"different text, same count",
         QString("a"),
         QString("b"),
         false,
         QString("b"),
         QString("a"),
         {"✅ Clipboard has different content (1 chars)", "   Method: content comparison"}},
        {"empty clipboard before",
         std::nullopt,
         QString("fresh 👍🏽"),
         false,
         QString("fresh 👍🏽"),
         std::nullopt,
         {"📋 Old content: nil", "✅ Clipboard has different content (7 chars)"}},
    };
    for (const ClipboardCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh fake per case, so counters such as copiesSent and clipboardWrites start at zero.
        access = FakeSelectionAccess();
        // An empty string, not nullopt: nullopt means no selection owner, which logs "Could not
        // get focused element" instead.
        access.selection = QString(); // nothing highlighted: the clipboard road runs
        access.clipboard = c.before;
        access.copies = c.copies;
        access.copyRaisesCount = c.raisesCount;
        LogCapture log;
        EXPECT_EQ(capture(), c.expected);
        EXPECT_EQ(access.copiesSent, 1);
        // The old text is written back exactly once, and never when there was nothing to restore
        // or nothing changed.
        EXPECT_EQ(access.clipboardWrites, c.restored ? QStringList{*c.restored} : QStringList());
        EXPECT_TRUE(appearInOrder(log.consoleLines(), c.lines));
        expectNoContentsIn(log, {secretOld, c.copies.value_or(QString())});
    }
}

TEST_F(CaptureTest, EveryFormatTheClipboardHeldComesBack) {
    const struct {
        const char* name;
        std::optional<QString> text;
    } cases[] = {{"an image alone", std::nullopt}, {"an image with its text", QString("caption")}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        access = FakeSelectionAccess();
        access.selection = QString();
        access.clipboard = c.text;
        // The image and its file link stand for non-text formats that the restore must keep
        // alongside the text.
        const SelectionAccess::ClipboardContents image = {
            {QStringLiteral("image/png"), QByteArray("\x89PNG picture")},
            {QStringLiteral("text/uri-list"), QByteArray("file:///home/u/picture.png")}};
        access.otherFormats = image;
        access.copies = QStringLiteral("copied words");
        EXPECT_EQ(capture(), QStringLiteral("copied words"));
        // The restore brings back every non-text format unchanged, and for "an image alone" it
        // adds no text that was not there.
        EXPECT_EQ(access.otherFormats, image);
        EXPECT_EQ(access.clipboard, c.text);
    }
}

TEST_F(CaptureTest, PrimarySelectionIsTakenWithoutACopy) {
    access.selection = QStringLiteral("highlighted text");
    access.clipboard = secretOld;
    LogCapture log;
    EXPECT_EQ(capture(), QStringLiteral("highlighted text"));
    // A primary selection is taken without a copy, so the clipboard is never touched.
    EXPECT_EQ(access.copiesSent, 0);
    EXPECT_TRUE(access.clipboardWrites.isEmpty());
    EXPECT_TRUE(appearInOrder(
        log.consoleLines(), {QStringLiteral("✅ Accessibility permission granted"),
                             QStringLiteral("✅ Captured text via Accessibility API (16 chars)")}));
    EXPECT_TRUE(log.hasSystemLine(QStringLiteral("🔍 DEBUG: About to call AXIsProcessTrusted() from "
                                                 "TextCaptureService.captureSelectedText()")));
    expectNoContentsIn(log, {QStringLiteral("highlighted text"), secretOld});
}

TEST_F(CaptureTest, NoSelectionOwnerFallsBackToTheClipboard) {
    access.selection = std::nullopt;
    access.copies = QStringLiteral("copied");
    LogCapture log;
    EXPECT_EQ(capture(), QStringLiteral("copied"));
    EXPECT_TRUE(appearInOrder(
        log.consoleLines(),
        {QStringLiteral("⚠️ Could not get focused element"),
         QStringLiteral("ℹ️ Accessibility API returned no text, trying clipboard fallback")}));
}

// A window counts as a terminal by its class name or by holding a pseudo-terminal. zutty is caught
// by its pseudo-terminal alone, while konsole counts by name even though it holds none. With no
// class and an unknown process, the copy is sent.
TEST_F(CaptureTest, TerminalsNeverGetCtrlC) {
    const struct {
        const char* name;
        QStringList windowClass;
        std::optional<bool> holdsPseudoTerminal;
        bool terminal;
    } cases[] = {
        {"a name no list holds, holding a pseudo-terminal", {"zutty", "Zutty"}, true, true},
        {"a known name, its process unknown", {"xterm", "XTerm"}, std::nullopt, true},
        {"a known name, its process holding none", {"konsole", "konsole"}, false, true},
        {"gnome-terminal-server by name", {"gnome-terminal-server", "Gnome-terminal"}, false, true},
        {"an editor holding none", {"mousepad", "Mousepad"}, false, false},
        {"an editor of another computer",
         {"libreoffice", "libreoffice-writer"},
         std::nullopt,
         false},
        {"no class at all", {}, std::nullopt, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        access = FakeSelectionAccess();
        access.selection = QString();
        access.copies = QStringLiteral("would interrupt");
        access.windowClass = c.windowClass;
        access.holdsPseudoTerminal = c.holdsPseudoTerminal;
        LogCapture log;
        const TextCaptureService::Capture found = resultOf(startCapture());
        EXPECT_EQ(access.copiesSent, c.terminal ? 0 : 1);
        EXPECT_EQ(log.hasConsoleLine(
                      QStringLiteral("⚠️ The focused window is a terminal - Ctrl+C not sent")),
                  c.terminal);
        if (c.terminal) {
            EXPECT_EQ(found.text, std::nullopt);
            // Said plainly: what to do instead.
            ASSERT_TRUE(found.advice.has_value());
            // A terminal case returns advice, not text, telling the user what to do instead.
            EXPECT_TRUE(found.advice->contains(QStringLiteral("select the text again")));
        } else {
            EXPECT_EQ(found.text, QStringLiteral("would interrupt"));
            EXPECT_EQ(found.advice, std::nullopt);
        }
    }
}

TEST_F(CaptureTest, ASelectionThatReachesItsOwnerLateIsStillRead) {
    const struct {
        const char* name;
        std::optional<bool> terminal;
        std::optional<QString> later;
        std::optional<QString> expected;
    } cases[] = {
        {"in a terminal", true, QString("selected a moment ago"), QString("selected a moment ago")},
        {"in an editor that copies nothing", false, QString("selected a moment ago"),
         QString("selected a moment ago")},
        {"a change to nothing", true, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        access = FakeSelectionAccess();
        // The first read finds no selection owner. The read after the copy's wait is the second
        // read, counted in selectionReads.
        access.selection = std::nullopt;
        access.selectionLater = c.later;
        access.holdsPseudoTerminal = c.terminal;
        LogCapture log;
        // The late text is returned whether or not a copy could be sent; "a change to nothing"
        // still reads twice but yields no text.
        EXPECT_EQ(capture(), c.expected);
        EXPECT_EQ(access.selectionReads, 2);
        EXPECT_TRUE(appearInOrder(
            log.consoleLines(),
            {QStringLiteral("ℹ️ Accessibility API returned no text, trying clipboard fallback"),
             QStringLiteral("ℹ️ The selection changed meanwhile - reading it again")}));
        expectNoContentsIn(log, {QStringLiteral("selected a moment ago")});
    }
    // Unchanged, it is not asked again.
    access = FakeSelectionAccess();
    access.selection = std::nullopt;
    EXPECT_EQ(capture(), std::nullopt);
    EXPECT_EQ(access.selectionReads, 1);
}

TEST_F(CaptureTest, ACopyNotSentStillWaitsAsLongAsACopyWould) {
    // A selection taken by its owner while the focused window is checked
    // (it reached the owner late) comes after the first look: the copy's
    // wait gives it time, even where no copy is sent.
    const struct {
        const char* name;
        std::optional<bool> terminal;
        std::optional<quint64> focusedAtPress;
        QString line;
    } cases[] = {
        {"over a terminal", true, std::nullopt,
         QStringLiteral("⚠️ The focused window is a terminal - Ctrl+C not sent")},
        {"the focus moved before the copy", false, 2,
         QStringLiteral("⚠️ The focus moved to another window - Ctrl+C not sent")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        access = FakeSelectionAccess();
        access.selection = std::nullopt;
        access.copies = QStringLiteral("would reach the wrong window");
        access.holdsPseudoTerminal = c.terminal;
        access.focusedAtPress = c.focusedAtPress;
        // Well within the copy's wait (100 + 350 ms), after the check.
        access.whileChecking = [this] {
            QTimer::singleShot(150, qApp, [this] {
                access.selectionLater = QStringLiteral("selected a moment ago");
                ++access.selectionChanges;
            });
        };
        LogCapture log;
        auto service =
            std::make_unique<TextCaptureService>(access, TextCaptureService::Delays{100, 350});
        // The expected text can come only from the second read, since no copy is sent in either
        // case.
        const TextCaptureService::Capture found = resultOf(service->capture());
        EXPECT_EQ(found.text, QStringLiteral("selected a moment ago"));
        EXPECT_EQ(access.copiesSent, 0);
        EXPECT_TRUE(appearInOrder(
            log.consoleLines(),
            {c.line, QStringLiteral("ℹ️ The selection changed meanwhile - reading it again")}));
    }
}

TEST_F(CaptureTest, TheFocusMovedBeforeTheCopyMeansNoCopy) {
    access.selection = std::nullopt;
    access.clipboard = secretOld;
    access.copies = QStringLiteral("would reach the wrong window");
    // With focusedAtPress set, the service reports that focus moved and sends no copy, so no stray
    // Ctrl+C lands elsewhere and the clipboard keeps secretOld.
    access.focusedAtPress = 2;
    LogCapture log;
    const TextCaptureService::Capture found = resultOf(startCapture());
    EXPECT_EQ(found.text, std::nullopt);
    EXPECT_EQ(access.copiesSent, 0);
    EXPECT_EQ(access.clipboard, secretOld);
    EXPECT_TRUE(log.hasConsoleLine(
        QStringLiteral("⚠️ The focus moved to another window - Ctrl+C not sent")));
    EXPECT_TRUE(log.hasConsoleLine(QStringLiteral("❌ No text captured - no text may be selected")));
}

TEST_F(CaptureTest, UntrustedDesktopExplainsWhatIsMissing) {
    // Untrusted: neither the highlighted selection nor a copy is used, though both would give
    // text.
    access.trusted = false;
    access.selection = QStringLiteral("unreadable");
    access.clipboard = secretOld;
    access.copies = QStringLiteral("never copied");
    LogCapture log;
    EXPECT_EQ(capture(), std::nullopt);
    EXPECT_TRUE(appearInOrder(
        log.consoleLines(),
        {QStringLiteral("⚠️ No accessibility permission - clipboard method requires it too"),
         QStringLiteral("⚠️ Ctrl+C keyboard simulation needs accessibility permission"),
         QStringLiteral("⚠️ No text captured via clipboard"), QString(),
         QStringLiteral("❌ TEXT CAPTURE FAILED - PERMISSION REQUIRED"),
         QStringLiteral("============================================"),
         QStringLiteral("The app needs accessibility permission to:"),
         QStringLiteral("  • Read selected text from other apps"),
         QStringLiteral("  • Simulate Ctrl+C to copy text"), QString()}));
    // Exactly one line names the session type, so the hint is given once, not repeated.
    EXPECT_TRUE(log.consoleLines().filter(QStringLiteral("X11 session")).size() == 1);
}

TEST_F(CaptureTest, NothingBeforeOnboardingIsCompleted) {
    // Overrides the SetUp value, so the gate is closed for this test only.
    store({{QStringLiteral("onboardingCompleted"), false}});
    access.selection = QStringLiteral("selected");
    access.copies = QStringLiteral("copied");
    LogCapture log;
    EXPECT_EQ(capture(), std::nullopt);
    EXPECT_EQ(access.copiesSent, 0);
    // The blocked notice is the only system line: no selection read or copy is attempted.
    EXPECT_EQ(log.systemLines(),
              QStringList{QStringLiteral("🔍 TextCaptureService.captureSelectedText() blocked - "
                                         "onboarding not completed")});
    // The permission check is gated too and answers false without asking the fake.
    EXPECT_FALSE(TextCaptureService(access).hasAccessibilityPermission());
    EXPECT_TRUE(log.hasConsoleLine(
        QStringLiteral("🔒 Accessibility check skipped - onboarding not completed")));
}

TEST_F(CaptureTest, AccessibilityPermissionNeedsTrust) {
    // The fake starts trusted, so the first check passes; setting trusted to false alone flips it
    // and logs the details.
    EXPECT_TRUE(TextCaptureService(access).hasAccessibilityPermission());
    access.trusted = false;
    LogCapture log;
    EXPECT_FALSE(TextCaptureService(access).hasAccessibilityPermission());
    EXPECT_TRUE(
        appearInOrder(log.consoleLines(), {QStringLiteral("🔍 Accessibility check details:"),
                                           QStringLiteral("   - AXIsProcessTrusted: false")}));
}
