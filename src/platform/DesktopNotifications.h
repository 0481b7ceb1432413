#pragma once

#include <QDBusConnection>
#include <QObject>
#include <QString>

#include <optional>

// User notifications through the desktop's notification server
// (org.freedesktop.Notifications on the session bus).
class DesktopNotifications : public QObject {
    Q_OBJECT

public:
    static DesktopNotifications& shared();

    // The bus to use from now on; tests pass a private one.
    void setConnection(const QDBusConnection& connection);

    enum class Sound { standard, none };

    // Shows a notification, with the default sound unless told otherwise.
    // Returns at once; a desktop without a notification server only gets a
    // console line. Whether an informational notice is wanted at all
    // (Preferences::showNotifications) is the caller's to decide.
    void notify(const QString& title, const QString& body, Sound sound = Sound::standard);

    // Whether the server reads markup in a body (its "body-markup"
    // capability); unknown until it has answered. Bodies are escaped for a
    // server that reads markup, so outside text shows as written.
    std::optional<bool> readsMarkup() const { return m_readsMarkup; }

private:
    friend class Singletons;
    // On the session bus.
    DesktopNotifications();

    void askCapabilities();

    QDBusConnection m_connection;
    std::optional<bool> m_readsMarkup;
};
