#pragma once

#include <QFuture>
#include <QString>
#include <QStringList>

#include <optional>

class SelectionAccess;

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

    // The selected text, never empty when present. Completes on the GUI
    // thread; the clipboard road takes about half a second.
    QFuture<std::optional<QString>> captureSelectedText();

    // Onboarding completed and the desktop lets us read selections.
    bool hasAccessibilityPermission() const;

    // Why no selection can be captured now, whatever is selected: the
    // onboarding is not finished. None when capturing may find text.
    static std::optional<QString> refusal();

    // Ctrl+C in a terminal interrupts the program running there.
    static bool isTerminal(const QStringList& windowClass);

private:
    std::optional<QString> captureViaAccessibility() const;
    QFuture<std::optional<QString>> captureViaClipboard();

    SelectionAccess& m_access;
    Delays m_delays;
};
