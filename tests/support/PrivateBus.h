#pragma once

#include <QProcess>
#include <QProcessEnvironment>
#include <QString>

#include <memory>

// A D-Bus session bus of the test's own, started from tests/session.conf,
// which activates nothing. Stopped when the object goes away.
class PrivateBus {
public:
    PrivateBus();
    ~PrivateBus();
    PrivateBus(const PrivateBus&) = delete;
    PrivateBus& operator=(const PrivateBus&) = delete;

    bool isRunning() const { return !m_address.isEmpty(); }
    QString address() const { return m_address; }

    // The given environment with DBUS_SESSION_BUS_ADDRESS set to this bus.
    QProcessEnvironment
    environment(QProcessEnvironment base = QProcessEnvironment::systemEnvironment()) const;

    // Whether the well-known name has an owner on this bus.
    bool nameHasOwner(const QString& name) const;
    bool waitForName(const QString& name, int timeoutMs = 10000) const;

private:
    std::unique_ptr<QProcess> m_daemon;
    QString m_address;
};
