/*
 * Declares the fake notification server and the fields it records per call. The class-info line
 * names the D-Bus interface that the exported slots and signals belong to. The slots keep the
 * interface's method names and argument order because the bus calls them by those. A test builds
 * the server on a private bus address, checks isRegistered, lets the application send, then reads
 * the list.
 */
#pragma once

#include <QDBusConnection>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariantMap>

// One Notify call as the server saw it.
struct RecordedNotification {
    QString appName;
    uint replacesId = 0;
    QString appIcon;
    QString summary;
    QString body;
    QStringList actions;
    QVariantMap hints;
    int expireTimeout = 0;
};

// A desktop notification server (org.freedesktop.Notifications) on a bus of
// the test's own, recording every notification.
class FakeNotificationServer : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")

public:
    explicit FakeNotificationServer(const QString& busAddress);
    ~FakeNotificationServer() override;

    bool isRegistered() const { return m_registered; }
    // Returns a copy, so later Notify calls do not change a list already taken.
    QList<RecordedNotification> notifications() const { return m_notifications; }
    // What GetCapabilities answers ("body" and "sound" unless set).
    void setCapabilities(const QStringList& capabilities) { m_capabilities = capabilities; }

public slots:
    uint Notify(const QString& appName, uint replacesId, const QString& appIcon,
                const QString& summary, const QString& body, const QStringList& actions,
                const QVariantMap& hints, int expireTimeout);
    QStringList GetCapabilities();
    // Qt sends the non-const reference arguments back as extra reply values after the return
    // value.
    QString GetServerInformation(QString& vendor, QString& version, QString& specVersion);
    void CloseNotification(uint id);

signals:
    void NotificationClosed(uint id, uint reason);
    void ActionInvoked(uint id, const QString& actionKey);

private:
    // Kept so the destructor can disconnect this exact connection by name.
    QString m_connectionName;
    QDBusConnection m_connection;
    bool m_registered = false;
    QList<RecordedNotification> m_notifications;
    QStringList m_capabilities{QStringLiteral("body"), QStringLiteral("sound")};
};
