/*
 * Serves the portal's Settings interface on its own named connection to a test bus, and answers
 * Read only for the appearance color scheme. As with the notification fake, the object is
 * registered first and the well-known name second, and isRegistered reports whether both worked.
 * setColorScheme stores the value for later Reads and also emits SettingChanged, which reaches the
 * bus because all signals are exported.
 */
#include "support/FakeSettingsPortal.h"

#include <QDBusMessage>

namespace {
const QString service = QStringLiteral("org.freedesktop.portal.Desktop");
const QString path = QStringLiteral("/org/freedesktop/portal/desktop");
const QString appearance = QStringLiteral("org.freedesktop.appearance");
const QString colorSchemeKey = QStringLiteral("color-scheme");
} // namespace

FakeSettingsPortal::FakeSettingsPortal(const QString& busAddress, uint colorScheme)
    : m_connectionName(QStringLiteral("fake-portal-%1").arg(reinterpret_cast<quintptr>(this)))
    , m_connection(QDBusConnection::connectToBus(busAddress, m_connectionName))
    , m_colorScheme(colorScheme) {
    m_registered =
        m_connection.isConnected() &&
        m_connection.registerObject(
            path, this, QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllSignals) &&
        m_connection.registerService(service);
}

FakeSettingsPortal::~FakeSettingsPortal() {
    m_connection.unregisterService(service);
    m_connection.unregisterObject(path);
    QDBusConnection::disconnectFromBus(m_connectionName);
}

void FakeSettingsPortal::setColorScheme(uint colorScheme) {
    m_colorScheme = colorScheme;
    emit SettingChanged(appearance, colorSchemeKey, QDBusVariant(colorScheme));
}

QDBusVariant FakeSettingsPortal::Read(const QString& group, const QString& key) {
    if (group != appearance || key != colorSchemeKey) {
        // Any other group or key gets a NotFound error reply. Qt then discards the empty value
        // returned below, because an error reply was already sent.
        sendErrorReply(QStringLiteral("org.freedesktop.portal.Error.NotFound"),
                       QStringLiteral("Requested setting not found"));
        return {};
    }
    // Read answers the value wrapped in one more variant.
    return QDBusVariant(QVariant::fromValue(QDBusVariant(m_colorScheme)));
}
