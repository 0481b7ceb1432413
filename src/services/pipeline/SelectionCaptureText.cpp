/*
 * Turns each answer about reading the selection into the fixed texts the screens show: a heading,
 * a status line, an explanation and, under Wayland only, a command to bind and an alternative.
 * of() picks the set with a switch, and paragraphs() joins whatever of the explanation, command
 * and alternative is present into one block for screens that show a single text.
 */
#include "services/pipeline/SelectionCaptureText.h"

#include <QStringList>

SelectionCaptureText SelectionCaptureText::of(PermissionManager::SelectionCapture capture) {
    using Capture = PermissionManager::SelectionCapture;
    // Each listed case returns at once, except unavailable, which breaks out to the return below
    // the switch; that return also answers any value outside the three, so every path yields a
    // text.
    switch (capture) {
    case Capture::works:
        return {QStringLiteral("No Permission Needed"),
                QStringLiteral("Text Capture Works"),
                QStringLiteral("This X11 session lets Lectoria read the text you highlight in "
                               "any program. There is nothing to grant."),
                {},
                {}};
    case Capture::limitedByWayland:
        return {QStringLiteral("Limited Under Wayland"),
                QStringLiteral("Shortcuts Cannot Read Your Selection"),
                QStringLiteral("Under Wayland, Lectoria can neither read what you highlight in "
                               "other programs nor copy it for them, and its global shortcuts do "
                               "not reach it. Bind this command to a key in your desktop's "
                               "keyboard settings instead (wl-paste comes with the package "
                               "wl-clipboard):"),
                QStringLiteral("sh -c \"wl-paste --primary | lectoria --read-aloud -\""),
                QStringLiteral("Or choose an X11 session (such as \"GNOME on Xorg\") when you "
                               "log in: the shortcuts then work everywhere.")};
    case Capture::unavailable:
        break;
    }
    return {QStringLiteral("X11 Session Required"),
            QStringLiteral("Text Capture Unavailable"),
            QStringLiteral("Lectoria reads your selection on an X11 display with the XTEST "
                           "extension, which this session does not offer. Log in to an X11 "
                           "session, or hand text over with lectoria --read-aloud TEXT."),
            {},
            {}};
}

QString SelectionCaptureText::paragraphs() const {
    // The explanation always comes first, even if empty; command and alternative follow only when
    // non-empty. limitedByWayland thus gives three paragraphs split by blank lines, while works
    // and unavailable give the explanation alone.
    QStringList parts{explanation};
    for (const QString& part : {command, alternative}) {
        if (!part.isEmpty()) {
            parts << part;
        }
    }
    return parts.join(QStringLiteral("\n\n"));
}
