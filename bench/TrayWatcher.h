#pragma once

#include <QObject>

#include <memory>

// Watches the X display for the moment a process's tray icon shows: its icon
// window, taken from the root window into the tray (XEmbed), is mapped.
// Also tells whether a tray is there at all.
class TrayWatcher : public QObject {
    Q_OBJECT
public:
    TrayWatcher();
    ~TrayWatcher() override;

    // False without a display.
    bool isConnected() const;
    // Whether a program owns the tray selection of the first screen.
    bool hasTray() const;

    // Looks for the icon of this process from now on; the last pid wins.
    void watchFor(qint64 pid);

signals:
    void iconShown(qint64 pid);

private:
    class Private;
    std::unique_ptr<Private> d;
};
