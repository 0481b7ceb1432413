/*
 * Reads the text the user has selected in another program, asynchronously, resuming every
 * continuation on the GUI thread. capture() first asks SelectionAccess for the PRIMARY selection.
 * When that yields nothing, it presses the copy keys in the focused window, compares the clipboard
 * before and after, then puts the user's earlier clipboard back. Nothing is tried before
 * onboarding is completed, and when the desktop does not trust the process only the clipboard
 * route runs. Results are Capture values: the text, or none with optional advice for the user.
 */
#include "services/pipeline/TextCaptureService.h"

#include "core/Async.h"
#include "core/Diagnostics.h"
#include "core/Graphemes.h"
#include "core/Log.h"
#include "platform/Preferences.h"
#include "platform/SelectionAccess.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QPromise>
#include <QTimer>

#include <memory>

namespace {

using Result = std::optional<QString>;

// The gate every entry point checks first: before onboarding is completed, nothing is read from
// the desktop at all.
bool onboardingCompleted() {
    return Preferences::shared().onboardingCompleted();
}

// Logged lengths are Graphemes::count's, not QString::size, so they match what a user would count
// on screen.
QString lengthText(const QString& text) {
    return QString::number(Graphemes::count(text));
}

// Clipboard contents may be secret (a copied password): log sizes only.
QString describe(const Result& text) {
    return text ? lengthText(*text) + QStringLiteral(" chars") : QStringLiteral("nil");
}

using Capture = TextCaptureService::Capture;

// Text from the PRIMARY selection carries no advice: advice is only ever given when nothing was
// captured.
Capture capturedViaAccessibility(const QString& text) {
    Log::info(Log::Area::capture, QStringLiteral("✅ Captured text via Accessibility API (") +
                                      lengthText(text) + QStringLiteral(" chars)"));
    return {text, std::nullopt};
}

// Passes the capture through untouched, advice included; it only logs, and only when text was
// found.
Capture capturedViaClipboard(const Capture& found) {
    if (found.text) {
        Log::info(Log::Area::capture, QStringLiteral("✅ Captured text via clipboard (") +
                                          lengthText(*found.text) + QStringLiteral(" chars)"));
    }
    return found;
}

// Returns `found` unchanged rather than an empty Capture, so advice set by the clipboard route,
// such as the terminal one, still reaches the caller.
Capture noTextCaptured(const Capture& found) {
    Log::error(Log::Area::capture, QStringLiteral("❌ No text captured - no text may be selected"));
    return found;
}

// What to do when the copy could not be sent.
const QString terminalAdvice =
    QStringLiteral("No text selected. Lectoria never presses Ctrl+C in a terminal, where it "
                   "would stop the running program: select the text again, then press the "
                   "shortcut.");

// Runs `work` after `ms` on the GUI thread, without blocking it.
void after(int ms, std::function<void()> work) {
    // With the application object as context, the work runs from the GUI thread's event loop and
    // is dropped if that object is destroyed first.
    QTimer::singleShot(ms, QCoreApplication::instance(), std::move(work));
}

} // namespace

// The three constructors delegate down to the last one; without arguments the current
// SelectionAccess and default Delays are used.
TextCaptureService::TextCaptureService()
    : TextCaptureService(SelectionAccess::current()) {}

TextCaptureService::TextCaptureService(SelectionAccess& access)
    : TextCaptureService(access, Delays()) {}

TextCaptureService::TextCaptureService(SelectionAccess& access, Delays delays)
    : m_access(access)
    , m_delays(delays) {}

// An unknown pseudo-terminal answer counts as no; only the class-name check can then make the
// window a terminal.
bool TextCaptureService::isTerminal(const SelectionAccess::FocusedWindow& window) {
    // The name still counts where the program says it is none: its id may be
    // another process namespace's (a sandboxed terminal).
    return window.holdsPseudoTerminal.value_or(false) || hasTerminalName(window.windowClass);
}

bool TextCaptureService::hasTerminalName(const QStringList& windowClass) {
    static const QStringList known = {
        QStringLiteral("urxvt"),       QStringLiteral("rxvt"),
        QStringLiteral("konsole"),     QStringLiteral("kitty"),
        QStringLiteral("alacritty"),   QStringLiteral("tilix"),
        QStringLiteral("guake"),       QStringLiteral("tilda"),
        QStringLiteral("yakuake"),     QStringLiteral("st"),
        QStringLiteral("st-256color"), QStringLiteral("foot"),
        QStringLiteral("wezterm"),     QStringLiteral("org.wezfurlong.wezterm"),
        QStringLiteral("terminator"),  QStringLiteral("sakura"),
        QStringLiteral("kgx"),         QStringLiteral("org.gnome.console"),
        QStringLiteral("eterm"),       QStringLiteral("hyper"),
    };
    // Each class entry is lowercased and matches if it contains "term" anywhere or equals a known
    // name exactly. "XTerm" matches by substring, and "st" matches only as the whole name, not as
    // the start of a longer one.
    for (const QString& name : windowClass) {
        const QString lower = name.toLower();
        // xterm, gnome-terminal-server, xfce4-terminal, qterminal, lxterminal…
        if (lower.contains(QLatin1String("term")) || known.contains(lower)) {
            return true;
        }
    }
    return false;
}

// Returns false before onboarding without asking the desktop. Otherwise it is true when trusted,
// and when not it logs the identity the desktop would see before returning false.
bool TextCaptureService::hasAccessibilityPermission() const {
    if (!onboardingCompleted()) {
        Log::info(Log::Area::capture,
                  QStringLiteral("🔒 Accessibility check skipped - onboarding not completed"));
        return false;
    }
    if (m_access.isTrusted()) {
        return true;
    }
    const QString desktopName = QGuiApplication::desktopFileName();
    const QString executable = QCoreApplication::applicationFilePath();
    Log::info(Log::Area::capture, QStringLiteral("🔍 Accessibility check details:"));
    Log::debug(Log::Area::capture, QStringLiteral("   - AXIsProcessTrusted: false"));
    Log::debug(Log::Area::capture,
               QStringLiteral("   - Bundle ID: ") +
                   (desktopName.isEmpty() ? QStringLiteral("none") : desktopName));
    Log::debug(Log::Area::capture,
               QStringLiteral("   - Executable: ") +
                   (executable.isEmpty() ? QStringLiteral("none") : executable));
    Log::debug(Log::Area::capture,
               QStringLiteral("   - Process name: ") + QCoreApplication::applicationName());
    return false;
}

// Static and independent of trust: nullopt means a capture may be attempted, while a message means
// onboarding is still unfinished and the caller should show it instead.
std::optional<QString> TextCaptureService::refusal() {
    if (onboardingCompleted()) {
        return std::nullopt;
    }
    return QStringLiteral("Lectoria reads your selection only once its onboarding is finished: "
                          "finish it in the \"Welcome to Lectoria\" window, or give the text on "
                          "the command line.");
}

// Keeps only the text; any advice the capture produced is dropped here.
QFuture<Result> TextCaptureService::captureSelectedText() {
    return continueOn(capture(), guiThreadAnchor(),
                      [](const Capture& found) { return found.text; });
}

QFuture<TextCaptureService::Capture> TextCaptureService::capture() {
    if (!onboardingCompleted()) {
        Log::system(QStringLiteral(
            "🔍 TextCaptureService.captureSelectedText() blocked - onboarding not completed"));
        // An empty Capture: no text and no advice, so callers see plain "nothing selected".
        return readyFuture(Capture());
    }
    Diagnostics::writeTrustCheckBlock(
        QStringLiteral("🔍 DEBUG: About to call AXIsProcessTrusted() from "
                       "TextCaptureService.captureSelectedText()"));
    // Without trust the clipboard route is still attempted; the banner below is logged only when
    // it also fails.
    if (!m_access.isTrusted()) {
        Log::warning(Log::Area::capture,
                     QStringLiteral(
                         "⚠️ No accessibility permission - clipboard method requires it too"));
        Log::warning(
            Log::Area::capture,
            QStringLiteral("⚠️ Ctrl+C keyboard simulation needs accessibility permission"));
        return continueOn(captureViaClipboard(), guiThreadAnchor(), [](const Capture& found) {
            if (!found.text) {
                for (const QString& line : {
                         QString(),
                         QStringLiteral("❌ TEXT CAPTURE FAILED - PERMISSION REQUIRED"),
                         QStringLiteral("============================================"),
                         QStringLiteral("The app needs accessibility permission to:"),
                         QStringLiteral("  • Read selected text from other apps"),
                         QStringLiteral("  • Simulate Ctrl+C to copy text"),
                         QString(),
                         QStringLiteral("Please check that Lectoria runs in an X11 session (not "
                                        "Wayland) whose X server offers the XTEST extension"),
                         QString(),
                     }) {
                    Log::info(Log::Area::capture, line);
                }
            }
            return capturedViaClipboard(found);
        });
    }
    Log::info(Log::Area::capture, QStringLiteral("✅ Accessibility permission granted"));
    // A selection made just before the press may reach its owner after our
    // first look: one taken meanwhile is read at the end.
    const quint64 selectionCount = m_access.selectionChangeCount();
    // This instance may be gone before the capture ends: the steps after
    // the first are a fresh one's.
    SelectionAccess& access = m_access;
    const Delays delays = m_delays;
    return unwrapped(continueOn(
        captureViaAccessibility(), guiThreadAnchor(),
        [&access, delays, selectionCount](const Result& selected) -> QFuture<Capture> {
            // Order of attempts: PRIMARY selection, then the copy keys, then a second PRIMARY
            // read, which happens only if the selection changed since the snapshot.
            if (selected) {
                return readyFuture(capturedViaAccessibility(*selected));
            }
            Log::info(Log::Area::capture,
                      QStringLiteral(
                          "ℹ️ Accessibility API returned no text, trying clipboard fallback"));
            return unwrapped(continueOn(
                TextCaptureService(access, delays).captureViaClipboard(), guiThreadAnchor(),
                [&access, delays, selectionCount](const Capture& copied) -> QFuture<Capture> {
                    if (copied.text) {
                        return readyFuture(capturedViaClipboard(copied));
                    }
                    // For example, with a snapshot of 7 and a count still at 7, nothing new was
                    // selected, so the capture ends empty; at 8 the PRIMARY selection is read
                    // again.
                    if (access.selectionChangeCount() == selectionCount) {
                        return readyFuture(noTextCaptured(copied));
                    }
                    Log::info(Log::Area::capture,
                              QStringLiteral(
                                  "ℹ️ The selection changed meanwhile - reading it again"));
                    return continueOn(TextCaptureService(access, delays).captureViaAccessibility(),
                                      guiThreadAnchor(), [copied](const Result& late) {
                                          // A second read that also finds nothing falls back to
                                          // the clipboard's result, keeping its advice.
                                          return late ? capturedViaAccessibility(*late)
                                                      : noTextCaptured(copied);
                                      });
                }));
        }));
}

// Repeats both gates itself because fresh instances call it directly in the middle of capture().
QFuture<Result> TextCaptureService::captureViaAccessibility() const {
    if (!onboardingCompleted()) {
        Log::system(QStringLiteral(
            "🔍 TextCaptureService.captureViaAccessibility() blocked - onboarding not completed"));
        return readyFuture(Result());
    }
    Diagnostics::writeTrustCheckBlock(
        QStringLiteral("🔍 DEBUG: About to call AXIsProcessTrusted() from "
                       "TextCaptureService.captureViaAccessibility()"));
    if (!m_access.isTrusted()) {
        Log::system(QStringLiteral("⚠️ Accessibility permission not granted"));
        return readyFuture(Result());
    }
    Log::system(QStringLiteral("🔍 About to call AXUIElementCreateSystemWide()"));
    // The PRIMARY selection is what the user highlighted last, anywhere.
    return continueOn(m_access.selectedText(), guiThreadAnchor(), [](const Result& selected) {
        if (!selected) {
            Log::warning(Log::Area::capture,
                         QStringLiteral("⚠️ Could not get focused element"));
            return Result();
        }
        // An empty selection is treated the same as none, so callers never receive an empty
        // string.
        return selected->isEmpty() ? Result() : selected;
    });
}

// Sends the copy keys and judges the clipboard once they are released. The returned future is
// pending until `decide` runs, all from timers on the GUI thread.
QFuture<Capture> TextCaptureService::captureViaClipboard() {
    struct Run {
        QPromise<Capture> promise;
        std::optional<QString> advice;
        quint64 oldCount = 0;
        Result oldText;
        // All of it, so that an image or files the user copied come back too.
        SelectionAccess::ClipboardContents oldContents;
    };
    // Shared because `decide` and the focus continuation outlive this call; the last holder frees
    // the state.
    auto run = std::make_shared<Run>();
    run->promise.start();
    QFuture<Capture> future = run->promise.future();

    SelectionAccess& access = m_access;
    // The snapshot must precede the key press: `decide` measures the copy against it and restores
    // from it.
    run->oldCount = access.clipboardChangeCount();
    run->oldText = access.clipboardText();
    run->oldContents = access.clipboardContents();
    Log::info(Log::Area::capture, QStringLiteral("📋 Clipboard before Ctrl+C - changeCount: ") +
                                      QString::number(run->oldCount));
    Log::info(Log::Area::capture, QStringLiteral("📋 Old content: ") + describe(run->oldText));

    // Runs exactly once per call, on every path below, and is the only place the promise is
    // completed.
    const auto decide = [run, &access] {
        const quint64 newCount = access.clipboardChangeCount();
        const Result newText = access.clipboardText();
        Log::info(Log::Area::capture, QStringLiteral("📋 Clipboard after Ctrl+C - changeCount: ") +
                                          QString::number(newCount));
        Log::info(Log::Area::capture, QStringLiteral("📋 New content: ") + describe(newText));
        Log::info(Log::Area::capture,
                  QStringLiteral("📋 Change count delta: ") +
                      QString::number(static_cast<qint64>(newCount - run->oldCount)));
        const bool hasNewText = newText && !newText->isEmpty();
        Result captured;
        // Rules: a raised count with non-empty text captures it; an unchanged count captures
        // non-empty text only if it differs from the old. From count 5 with "a", count 6 with "b"
        // gives "b", count 5 with "b" gives "b", count 5 with "a" gives nothing, and count 6 with
        // empty text gives nothing.
        if (newCount > run->oldCount) {
            if (hasNewText) {
                Log::info(Log::Area::capture,
                          QStringLiteral("✅ Clipboard updated with new content (") +
                              lengthText(*newText) + QStringLiteral(" chars)"));
                Log::debug(Log::Area::capture, QStringLiteral("   Method: changeCount increased"));
                captured = newText;
            }
        } else if (hasNewText && (!run->oldText || *newText != *run->oldText)) {
            Log::info(Log::Area::capture, QStringLiteral("✅ Clipboard has different content (") +
                                              lengthText(*newText) + QStringLiteral(" chars)"));
            Log::debug(Log::Area::capture, QStringLiteral("   Method: content comparison"));
            captured = newText;
        } else if (hasNewText) {
            Log::warning(Log::Area::capture,
                         QStringLiteral("⚠️ Clipboard content unchanged - same as before"));
            Log::debug(
                Log::Area::capture,
                QStringLiteral("   This likely means no text was selected in the frontmost app"));
        }
        if (!captured) {
            Log::warning(Log::Area::capture,
                         QStringLiteral("⚠️ No text captured via clipboard"));
        }
        // The copy was ours, not the user's: give the clipboard back.
        const bool copyChangedIt = newCount > run->oldCount || newText != run->oldText;
        if (copyChangedIt && !run->oldContents.isEmpty() &&
            access.clipboardContents() != run->oldContents) {
            access.setClipboardContents(run->oldContents);
            Log::info(Log::Area::capture, QStringLiteral("📋 Previous clipboard contents restored"));
        }
        // Advice goes out only with an empty result, and only the terminal branch ever sets it.
        run->promise.addResult(Capture{captured, captured ? std::nullopt : run->advice});
        run->promise.finish();
    };

    const Delays delays = m_delays;
    // The continuation's own future is not kept; completion is reported through the promise alone.
    continueOn(
        access.focusedWindow(), guiThreadAnchor(),
        [run, &access, decide, delays](const SelectionAccess::FocusedWindow& window) {
            if (isTerminal(window)) {
                Log::warning(
                    Log::Area::capture,
                    QStringLiteral("⚠️ The focused window is a terminal - Ctrl+C not sent"));
                run->advice = terminalAdvice;
                // As long as a copy would have taken: a selection
                // still on its way to its owner comes meanwhile.
                after(delays.keyDownMs + delays.afterKeyUpMs, decide);
                return;
            }
            // When the focus moved, no keys were sent; the same wait and comparison still run, and
            // usually find the clipboard unchanged.
            if (access.pressCopyKeys(window) == SelectionAccess::CopyPress::focusMoved) {
                // Keys meant for the window checked would reach another,
                // perhaps a terminal.
                Log::warning(Log::Area::capture,
                             QStringLiteral("⚠️ The focus moved to another window - Ctrl+C not "
                                            "sent"));
                after(delays.keyDownMs + delays.afterKeyUpMs, decide);
                return;
            }
            // Keys are held for keyDownMs, released, then the clipboard is read afterKeyUpMs
            // later. With 50 and 150, for instance, `decide` runs about 200 ms after the press.
            after(delays.keyDownMs, [&access, decide, wait = delays.afterKeyUpMs] {
                access.releaseCopyKeys();
                after(wait, decide);
            });
        });
    // Returned still pending; it resolves only when `decide` runs after the timers.
    return future;
}
