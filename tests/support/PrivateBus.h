#pragma once

#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <memory>

// A D-Bus session bus of the test's own, started from tests/session.conf,
// which activates nothing, or from the same configuration with service
// folders whose services it starts on demand. Stopped when the object goes
// away.
class PrivateBus {
public:
    explicit PrivateBus(const QStringList& serviceFolders = {});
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

    // What the bus and the services it started wrote so far (they share its
    // standard output and error).
    QString output();

private:
    std::unique_ptr<QProcess> m_daemon;
    std::unique_ptr<QTemporaryDir> m_configFolder;
    QString m_address;
    QByteArray m_output;
};
