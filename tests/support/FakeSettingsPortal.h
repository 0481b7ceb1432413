#pragma once

#include <QDBusConnection>
#include <QDBusContext>
#include <QDBusVariant>
#include <QObject>
#include <QString>

// The freedesktop settings portal (org.freedesktop.portal.Desktop) on a bus
// of the test's own, holding one "color-scheme" value (0 none, 1 dark,
// 2 light) that the test can change.
class FakeSettingsPortal : public QObject, protected QDBusContext {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.portal.Settings")

public:
    FakeSettingsPortal(const QString& busAddress, uint colorScheme);
    ~FakeSettingsPortal() override;

    bool isRegistered() const { return m_registered; }
    // Changes the value and announces it, as the desktop does.
    void setColorScheme(uint colorScheme);

public slots:
    QDBusVariant Read(const QString& group, const QString& key);

signals:
    void SettingChanged(const QString& group, const QString& key, const QDBusVariant& value);

private:
    QString m_connectionName;
    QDBusConnection m_connection;
    bool m_registered = false;
    uint m_colorScheme;
};
