#include "platform/DesktopColorScheme.h"

#include "core/Log.h"
#include "core/Singletons.h"

#include <QDBusArgument>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>

namespace {
const QString portalService = QStringLiteral("org.freedesktop.portal.Desktop");
const QString portalPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString settingsInterface = QStringLiteral("org.freedesktop.portal.Settings");
const QString group = QStringLiteral("org.freedesktop.appearance");
const QString key = QStringLiteral("color-scheme");

// Read answers a variant holding the variant of the value.
QVariant unwrapped(QVariant value) {
    while (value.userType() == qMetaTypeId<QDBusVariant>()) {
        value = value.value<QDBusVariant>().variant();
    }
    return value;
}
} // namespace

DesktopColorScheme& DesktopColorScheme::shared() {
    return Singletons::get<DesktopColorScheme>();
}

DesktopColorScheme::DesktopColorScheme()
    : m_connection(QDBusConnection::sessionBus()) {
    // QtDBus finds the slot's QDBusVariant by its name, which only a
    // registered type has: unregistered, the connection to SettingChanged
    // fails without a word (a process where nothing else used the type yet).
    qRegisterMetaType<QDBusVariant>();
    follow();
}

void DesktopColorScheme::setConnection(const QDBusConnection& connection) {
    m_connection.disconnect(QString(), portalPath, settingsInterface,
                            QStringLiteral("SettingChanged"), this,
                            SLOT(settingChanged(QString, QString, QDBusVariant)));
    m_connection = connection;
    follow();
}

DesktopColorScheme::Preference DesktopColorScheme::fromPortalValue(const QVariant& value) {
    bool ok = false;
    const uint number = unwrapped(value).toUInt(&ok);
    if (!ok) {
        return Preference::none;
    }
    return number == 1 ? Preference::dark : number == 2 ? Preference::light : Preference::none;
}

void DesktopColorScheme::follow() {
    delete m_portalWatcher;
    m_portalWatcher = nullptr;
    if (!m_connection.isConnected()) {
        setPreference(Preference::none);
        return;
    }
    // Any sender on the portal's path: the portal's owner may change.
    if (!m_connection.connect(QString(), portalPath, settingsInterface,
                              QStringLiteral("SettingChanged"), this,
                              SLOT(settingChanged(QString, QString, QDBusVariant)))) {
        Log::warning(Log::Area::desktop,
                     QStringLiteral("⚠️ Cannot follow the desktop's light or dark preference"));
    }
    // A portal that starts later (the session's services start in any
    // order) says nothing until the next change: its value is read as it
    // appears.
    m_portalWatcher = new QDBusServiceWatcher(portalService, m_connection,
                                              QDBusServiceWatcher::WatchForRegistration, this);
    connect(m_portalWatcher, &QDBusServiceWatcher::serviceRegistered, this,
            &DesktopColorScheme::read);
    read();
}

void DesktopColorScheme::read() {
    QDBusMessage call = QDBusMessage::createMethodCall(portalService, portalPath, settingsInterface,
                                                       QStringLiteral("Read"));
    call << group << key;
    auto* watcher = new QDBusPendingCallWatcher(m_connection.asyncCall(call), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this,
            [this](QDBusPendingCallWatcher* answered) {
                const QDBusPendingReply<QDBusVariant> reply = *answered;
                // No portal, or one without the setting: Qt's own default.
                if (!reply.isError()) {
                    setPreference(fromPortalValue(reply.argumentAt(0)));
                }
                answered->deleteLater();
            });
}

void DesktopColorScheme::settingChanged(const QString& changedGroup, const QString& changedKey,
                                        const QDBusVariant& value) {
    if (changedGroup == group && changedKey == key) {
        setPreference(fromPortalValue(value.variant()));
    }
}

void DesktopColorScheme::setPreference(Preference preference) {
    if (m_preference == preference) {
        return;
    }
    m_preference = preference;
    emit preferenceChanged();
}
