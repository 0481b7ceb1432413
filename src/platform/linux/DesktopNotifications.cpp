#include "platform/DesktopNotifications.h"

#include "core/Log.h"
#include "core/Singletons.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QStringList>
#include <QVariantMap>

namespace {
const QString service = QStringLiteral("org.freedesktop.Notifications");
const QString path = QStringLiteral("/org/freedesktop/Notifications");
const QString interface = QStringLiteral("org.freedesktop.Notifications");
} // namespace

DesktopNotifications& DesktopNotifications::shared() {
    return Singletons::get<DesktopNotifications>();
}

DesktopNotifications::DesktopNotifications()
    : m_connection(QDBusConnection::sessionBus()) {
    askCapabilities();
}

void DesktopNotifications::setConnection(const QDBusConnection& connection) {
    m_connection = connection;
    askCapabilities();
}

// Asked once, ahead of the first notice, so that no notice waits for it.
void DesktopNotifications::askCapabilities() {
    m_readsMarkup.reset();
    if (!m_connection.isConnected()) {
        return;
    }
    const QDBusMessage call =
        QDBusMessage::createMethodCall(service, path, interface, QStringLiteral("GetCapabilities"));
    auto* watcher = new QDBusPendingCallWatcher(m_connection.asyncCall(call), this);
    const QString asked = m_connection.name();
    connect(watcher, &QDBusPendingCallWatcher::finished, this,
            [this, asked](QDBusPendingCallWatcher* done) {
                const QDBusPendingReply<QStringList> reply = *done;
                // A server that cannot say is taken at its word: no markup.
                if (m_connection.name() == asked) {
                    m_readsMarkup =
                        !reply.isError() && reply.value().contains(QStringLiteral("body-markup"));
                }
                done->deleteLater();
            });
}

void DesktopNotifications::notify(const QString& title, const QString& body, Sound sound) {
    QDBusMessage call =
        QDBusMessage::createMethodCall(service, path, interface, QStringLiteral("Notify"));
    // The freedesktop sound name stands in for the system's default sound.
    const QVariantMap hints =
        sound == Sound::standard
            ? QVariantMap{{QStringLiteral("sound-name"), QStringLiteral("message-new-instant")}}
            : QVariantMap{{QStringLiteral("suppress-sound"), true}};
    // The summary is plain text on every server; a body with markup in it
    // would be read as markup where the server reads it.
    const QString shownBody = m_readsMarkup.value_or(false) ? body.toHtmlEscaped() : body;
    call << QStringLiteral("Lectoria") << 0u << QString() << title << shownBody << QStringList()
         << hints << -1;
    auto* watcher = new QDBusPendingCallWatcher(m_connection.asyncCall(call), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [](QDBusPendingCallWatcher* done) {
        const QDBusPendingReply<uint> reply = *done;
        if (reply.isError()) {
            Log::warning(Log::Area::desktop, QStringLiteral("⚠️ Notification not shown: ") +
                                                 reply.error().message());
        }
        done->deleteLater();
    });
}
