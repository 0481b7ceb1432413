#pragma once

#include "core/Replaceable.h"

#include <QByteArray>
#include <QFuture>
#include <QMap>
#include <QString>
#include <QStringList>

#include <memory>
#include <optional>

// The desktop's selections and keyboard, as selected-text capture needs them.
// On X11 the PRIMARY selection is the highlighted text, the CLIPBOARD is the
// pasteboard, and XTEST types the copy. Tests replace it with a fake.
class SelectionAccess {
public:
    virtual ~SelectionAccess() = default;

    // Selections of other programs can be read and keys synthesised: an X11
    // display with the XTEST extension.
    virtual bool isTrusted() const = 0;

    // The PRIMARY selection's text, asked of its owner without blocking the
    // GUI thread, and waited for as long as the owner takes to answer (up to
    // a few seconds); completes on the GUI thread. Absent when no program
    // owns the selection or it holds no text.
    virtual QFuture<std::optional<QString>> selectedText() = 0;
    // Rises by one with every change of the PRIMARY selection's owner, as
    // the clipboard's count does.
    virtual quint64 selectionChangeCount() const = 0;
    virtual std::optional<QString> clipboardText() const = 0;
    // Rises by one with every change of the clipboard's contents; counted
    // from the first use of this object, while the event loop runs.
    virtual quint64 clipboardChangeCount() const = 0;
    virtual void setClipboardText(const QString& text) = 0;
    // Everything the clipboard holds, each format (MIME type) with its data:
    // text, an image, files… Empty when no program owns it.
    using ClipboardContents = QMap<QString, QByteArray>;
    virtual ClipboardContents clipboardContents() const = 0;
    virtual void setClipboardContents(const ClipboardContents& contents) = 0;

    // What is known of the window that has the keyboard focus.
    struct FocusedWindow {
        QStringList windowClass; // WM_CLASS
        // Its program, or one that program started, holds the master side of
        // a pseudo-terminal: it is a terminal, whatever its name. The program
        // is the one the X server knows the window's client by, not the one
        // the window names. Absent when it cannot be known (another
        // computer's window, a process we may not look into).
        std::optional<bool> holdsPseudoTerminal;
        // Which window it is; 0 when no window has the focus.
        quint64 id = 0;
    };
    // Completes on the GUI thread.
    virtual QFuture<FocusedWindow> focusedWindow() const = 0;
    // What pressCopyKeys() did.
    enum class CopyPress { pressed, focusMoved, failed };
    // Releases held modifiers, then presses Ctrl and C, only into the window
    // that was checked: when another has the focus now, nothing is pressed
    // (focusMoved).
    virtual CopyPress pressCopyKeys(const FocusedWindow& checked) = 0;
    // Releases C, then Ctrl.
    virtual void releaseCopyKeys() = 0;

    static SelectionAccess& current() { return Replaceable<SelectionAccess>::current(); }
    static std::unique_ptr<SelectionAccess> makeDefault();
};
