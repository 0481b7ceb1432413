#include "support/PrivateBus.h"

#include "support/Wait.h"

#include <QDeadlineTimer>

PrivateBus::PrivateBus()
    : m_daemon(std::make_unique<QProcess>()) {
    m_daemon->setProgram(QStringLiteral("dbus-daemon"));
    m_daemon->setArguments({QStringLiteral("--config-file=" LECTORIA_TESTS_DIR "/session.conf"),
                            QStringLiteral("--nofork"), QStringLiteral("--print-address=1")});
    m_daemon->start();
    if (!m_daemon->waitForStarted(5000)) {
        return;
    }
    QDeadlineTimer deadline(10000);
    QByteArray output;
    while (!output.contains('\n') && !deadline.hasExpired()) {
        m_daemon->waitForReadyRead(100);
        output += m_daemon->readAllStandardOutput();
    }
    m_address = QString::fromUtf8(output).trimmed();
}

PrivateBus::~PrivateBus() {
    if (m_daemon->state() != QProcess::NotRunning) {
        m_daemon->terminate();
        if (!m_daemon->waitForFinished(3000)) {
            m_daemon->kill();
            m_daemon->waitForFinished(3000);
        }
    }
}

QProcessEnvironment PrivateBus::environment(QProcessEnvironment base) const {
    base.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), m_address);
    return base;
}

bool PrivateBus::nameHasOwner(const QString& name) const {
    QProcess query;
    query.setProcessEnvironment(environment());
    query.start(QStringLiteral("gdbus"),
                {QStringLiteral("call"), QStringLiteral("--session"), QStringLiteral("--dest"),
                 QStringLiteral("org.freedesktop.DBus"), QStringLiteral("--object-path"),
                 QStringLiteral("/org/freedesktop/DBus"), QStringLiteral("--method"),
                 QStringLiteral("org.freedesktop.DBus.NameHasOwner"), name});
    if (!query.waitForFinished(5000)) {
        query.kill();
        query.waitForFinished(1000);
        return false;
    }
    return query.readAllStandardOutput().contains("true");
}

bool PrivateBus::waitForName(const QString& name, int timeoutMs) const {
    return waitUntil([&] { return nameHasOwner(name); }, timeoutMs);
}
