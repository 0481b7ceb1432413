#pragma once

#include "platform/Replaceable.h"

#include <QString>
#include <QStringList>
#include <QUrl>

#include <memory>

// A modal alert: a message, a longer explanation and its buttons, first
// button first.
struct Alert {
    enum class Style { warning, informational, critical };

    Style style = Style::warning;
    QString messageText;
    QString informativeText;
    QStringList buttons;
};

// What the application asks of the desktop shell: modal alerts, opening a
// link, and quitting. Tests replace it with a fake that records the calls.
class Desktop {
public:
    virtual ~Desktop() = default;

    // Runs the alert until the user picks a button; returns its index.
    virtual int runAlert(const Alert& alert) = 0;
    virtual bool openUrl(const QUrl& url) = 0;
    // Ends the event loop; the normal shut-down follows.
    virtual void terminate() = 0;

    static Desktop& current() { return Replaceable<Desktop>::current(); }
    static std::unique_ptr<Desktop> makeDefault();
};
