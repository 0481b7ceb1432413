#pragma once

#include <QFuture>
#include <QString>
#include <QStringList>

#include "platform/SelectionAccess.h"

#include <optional>

// Fetches the text the user has selected in another program. Two roads, in
// this order: the PRIMARY selection (the highlighted text), then a synthetic
// Ctrl+C and the clipboard. Nothing is captured before the onboarding is
// completed. Keeps no state: any instance, or a fresh one per call, will do.
class TextCaptureService {
public:
    struct Delays {
        int keyDownMs = 100;    // between key-down and key-up of the copy
        int afterKeyUpMs = 350; // after the copy, before the clipboard is read
    };

    TextCaptureService();
    explicit TextCaptureService(SelectionAccess& access);
    TextCaptureService(SelectionAccess& access, Delays delays);

    // What a capture found: the text, never empty when present; without it,
    // what the user can do when that is more than selecting text.
    struct Capture {
        std::optional<QString> text;
        std::optional<QString> advice;
    };
    // Completes on the GUI thread; the clipboard road takes about half a
    // second.
    QFuture<Capture> capture();
    // The text of capture().
    QFuture<std::optional<QString>> captureSelectedText();

    // Onboarding completed and the desktop lets us read selections.
    bool hasAccessibilityPermission() const;

    // Why no selection can be captured now, whatever is selected: the
    // onboarding is not finished. None when capturing may find text.
    static std::optional<QString> refusal();

    // Ctrl+C in a terminal interrupts the program running there. A window
    // is one when its program holds a pseudo-terminal, or has a terminal's
    // name.
    static bool isTerminal(const SelectionAccess::FocusedWindow& window);
    static bool hasTerminalName(const QStringList& windowClass);

private:
    QFuture<std::optional<QString>> captureViaAccessibility() const;
    QFuture<Capture> captureViaClipboard();

    SelectionAccess& m_access;
    Delays m_delays;
};
