#pragma once

#include "services/pipeline/PermissionManager.h"

#include <QString>

// What Lectoria says about reading the user's selection in this session, in
// the words every screen uses for it: the onboarding's page, the Shortcuts
// tab and its check. Linux grants nothing here: what counts is the session.
struct SelectionCaptureText {
    QString title;       // a page's heading: "No Permission Needed"
    QString status;      // the line beside the mark: "Text Capture Works"
    QString explanation; // what that means, and what to do about it
    QString command;     // under Wayland, the command to bind to a key
    QString alternative; // under Wayland, the other way out

    static SelectionCaptureText of(PermissionManager::SelectionCapture capture);
    // The explanation, the command and the alternative, one paragraph each.
    QString paragraphs() const;
};
