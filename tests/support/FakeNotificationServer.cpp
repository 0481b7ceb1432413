/*
 * Serves the desktop notification interface on its own named connection to a given bus, so a test
 * can see what the application sends. The constructor exports every slot and signal at the
 * standard path before it claims the well-known name, so a client that finds the name also finds
 * the object. isRegistered reports whether all three steps worked, and the destructor undoes them
 * in reverse order.
 */
#include "support/FakeNotificationServer.h"

namespace {
const QString service = QStringLiteral("org.freedesktop.Notifications");
const QString path = QStringLiteral("/org/freedesktop/Notifications");
} // namespace

// The object's address in the name keeps two live servers from asking Qt for the same connection
// name, which would give both of them one shared connection.
FakeNotificationServer::FakeNotificationServer(const QString& busAddress)
    : m_connectionName(
          QStringLiteral("fake-notifications-%1").arg(reinterpret_cast<quintptr>(this)))
    , m_connection(QDBusConnection::connectToBus(busAddress, m_connectionName)) {
    m_registered =
        m_connection.isConnected() &&
        m_connection.registerObject(
            path, this, QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllSignals) &&
        m_connection.registerService(service);
}

FakeNotificationServer::~FakeNotificationServer() {
    m_connection.unregisterService(service);
    m_connection.unregisterObject(path);
    QDBusConnection::disconnectFromBus(m_connectionName);
}

uint FakeNotificationServer::Notify(const QString& appName, uint replacesId, const QString& appIcon,
                                    const QString& summary, const QString& body,
                                    const QStringList& actions, const QVariantMap& hints,
                                    int expireTimeout) {
    m_notifications.append(
        {appName, replacesId, appIcon, summary, body, actions, hints, expireTimeout});
    // Every call appends, even with replacesId set, so the id returned is the count so far: the
    // third call answers 3.
    return static_cast<uint>(m_notifications.size());
}

QStringList FakeNotificationServer::GetCapabilities() {
    return m_capabilities;
}

QString FakeNotificationServer::GetServerInformation(QString& vendor, QString& version,
                                                     QString& specVersion) {
    vendor = QStringLiteral("Lectoria tests");
    version = QStringLiteral("1.0");
    specVersion = QStringLiteral("1.2");
    return QStringLiteral("fake-notifications");
}

void FakeNotificationServer::CloseNotification(uint id) {
    emit NotificationClosed(id, 3);
}
