#pragma once

#include <QDBusConnection>
#include <QObject>
#include <QString>

// User notifications through the desktop's notification server
// (org.freedesktop.Notifications on the session bus).
class DesktopNotifications : public QObject {
    Q_OBJECT

public:
    static DesktopNotifications& shared();

    explicit DesktopNotifications(
        const QDBusConnection& connection = QDBusConnection::sessionBus());

    // The bus to use from now on; tests pass a private one.
    void setConnection(const QDBusConnection& connection);

    // Shows a notification with the default sound. Returns at once; a desktop
    // without a notification server only gets a console line.
    void notify(const QString& title, const QString& body);
    // An informational notice (a download, a save, a finished podcast):
    // shown as notify() does unless the user turned notifications off.
    void inform(const QString& title, const QString& body);

    // Whether informational notices are wanted: "showNotifications", on
    // unless stored off.
    static bool showsInformation();

private:
    QDBusConnection m_connection;
};
