#pragma once

#include "core/Replaceable.h"

#include <QFuture>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <functional>
#include <memory>

// An alert: a message, a longer explanation and its buttons, first button
// first.
struct Alert {
    enum class Style { warning, informational, critical };
    // The window the alert is about: it stands above that window, or above
    // the one in front when that one is not on screen.
    enum class Concerns { frontWindow, player };

    Style style = Style::warning;
    QString messageText;
    QString informativeText;
    QStringList buttons;
    Concerns concerns = Concerns::frontWindow;

    // A warning about what the player was doing (a run, a question, the
    // playback), with one OK button.
    static Alert playerWarning(const QString& title, const QString& message);
};

// A question for a file to save to.
struct SaveFileRequest {
    QString title;
    QString directory;
    QString suggestedName;
    QString nameFilter;    // e.g. "MP3 audio (*.mp3)"
    QString defaultSuffix; // added to a name given without one
};

// What the application asks of the desktop shell: alerts, a file to save
// to, opening a link, and quitting. The windowed implementation lives
// with the user interface, which installs it at start-up; without it (a
// program with no windows) alerts only go to the log. Tests replace it with
// a fake that records the calls.
class Desktop {
public:
    using Factory = std::function<std::unique_ptr<Desktop>()>;

    virtual ~Desktop() = default;

    // Runs the alert until the user picks a button; returns its index, or
    // -1 when it went without an answer (closed, or the application ended).
    virtual int runAlert(const Alert& alert) = 0;
    // Shows the alert and returns at once, without an event loop of its
    // own: for a report whose answer nobody waits for. It goes when the user
    // closes it.
    virtual void openAlert(const Alert& alert) = 0;
    // Asks for a file without blocking; the chosen path, or an empty one
    // when the user declined.
    virtual QFuture<QString> chooseSaveFile(const SaveFileRequest& request) = 0;
    virtual bool openUrl(const QUrl& url) = 0;
    // Ends the event loop; the normal shut-down follows.
    virtual void terminate() = 0;

    static Desktop& current() { return Replaceable<Desktop>::current(); }
    static std::unique_ptr<Desktop> makeDefault();
    // What makeDefault() makes from now on.
    static void setDefaultFactory(Factory factory);
};
