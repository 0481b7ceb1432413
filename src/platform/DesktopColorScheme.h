#pragma once

#include <QDBusConnection>
#include <QDBusServiceWatcher>
#include <QDBusVariant>
#include <QObject>
#include <QString>

// The desktop's light or dark preference, from the freedesktop settings
// portal ("color-scheme" of "org.freedesktop.appearance" on the session
// bus). Read without waiting, again whenever a portal appears on the bus
// (one started after Lectoria, or restarted), and followed as it changes;
// without a portal there is no preference. GUI thread only.
class DesktopColorScheme : public QObject {
    Q_OBJECT

public:
    enum class Preference { none, dark, light };

    static DesktopColorScheme& shared();

    // The bus to read from from now on (tests pass a private one); reads
    // the preference again.
    void setConnection(const QDBusConnection& connection);

    Preference preference() const { return m_preference; }

    // The portal's value: 1 prefers dark, 2 light, anything else nothing.
    static Preference fromPortalValue(const QVariant& value);

signals:
    void preferenceChanged();

private slots:
    void settingChanged(const QString& group, const QString& key, const QDBusVariant& value);

private:
    friend class Singletons;
    // On the session bus.
    DesktopColorScheme();

    void follow();
    void read();
    void setPreference(Preference preference);

    QDBusConnection m_connection;
    QDBusServiceWatcher* m_portalWatcher = nullptr;
    Preference m_preference = Preference::none;
};
