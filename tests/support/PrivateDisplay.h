#pragma once

#include <QByteArray>

#include <sys/types.h>

// An X display of the test process's own: an Xvfb that picks a free display
// number itself (-displayfd, so parallel tests never race for one) and dies
// with the process, even when the process is killed. Nothing another test
// does on its display (a key grab, a selection, a tray, a keyboard layout)
// can reach this one.
class PrivateDisplay {
public:
    PrivateDisplay() = default;
    ~PrivateDisplay();
    PrivateDisplay(const PrivateDisplay&) = delete;
    PrivateDisplay& operator=(const PrivateDisplay&) = delete;

    // Starts the server with one screen of `screen` ("WIDTHxHEIGHTxDEPTH")
    // and waits until it accepts clients; the display name (":N"), or empty
    // with `error` set when it did not come up.
    QByteArray start(QByteArray* error, const QByteArray& screen = "1280x800x24");

private:
    pid_t m_pid = -1;
};
