/*
 * Starts a dbus-daemon child process, learns its address from the first line it prints, and lets
 * tests query that bus through gdbus. With service folders, the base configuration is copied into
 * a temporary folder with servicedir entries added, and that folder is kept for as long as the
 * bus. A failure at any step leaves the address empty, which isRunning reports. The destructor
 * asks the daemon to stop and kills it only if it does not.
 */
#include "support/PrivateBus.h"

#include "support/Wait.h"

#include <QDeadlineTimer>
#include <QFile>

namespace {

// tests/session.conf with the service folders added, written under `folder`.
QString configurationWith(const QStringList& serviceFolders, const QString& folder) {
    QFile base(QStringLiteral(LECTORIA_TESTS_DIR "/session.conf"));
    if (!base.open(QIODevice::ReadOnly)) {
        return {};
    }
    QByteArray services;
    for (const QString& serviceFolder : serviceFolders) {
        // The paths are escaped because they are placed inside XML.
        services += "  <servicedir>" + serviceFolder.toHtmlEscaped().toUtf8() + "</servicedir>\n";
    }
    QByteArray text = base.readAll();
    text.replace("</busconfig>", services + "</busconfig>");
    const QString path = folder + QStringLiteral("/session.conf");
    QFile config(path);
    if (!config.open(QIODevice::WriteOnly) || config.write(text) != text.size()) {
        return {};
    }
    return path;
}

} // namespace

PrivateBus::PrivateBus(const QStringList& serviceFolders)
    : m_daemon(std::make_unique<QProcess>()) {
    QString config = QStringLiteral(LECTORIA_TESTS_DIR "/session.conf");
    if (!serviceFolders.isEmpty()) {
        // Held as a member so the written configuration stays on disk while the daemon runs.
        m_configFolder = std::make_unique<QTemporaryDir>();
        config = configurationWith(serviceFolders, m_configFolder->path());
        if (config.isEmpty()) {
            return;
        }
    }
    m_daemon->setProgram(QStringLiteral("dbus-daemon"));
    m_daemon->setArguments({QStringLiteral("--config-file=") + config, QStringLiteral("--nofork"),
                            QStringLiteral("--print-address=1")});
    m_daemon->start();
    if (!m_daemon->waitForStarted(5000)) {
        return;
    }
    QDeadlineTimer deadline(10000);
    QByteArray output;
    // Reads in waits of up to 100 ms until the address line is complete or 10 s have passed.
    while (!output.contains('\n') && !deadline.hasExpired()) {
        m_daemon->waitForReadyRead(100);
        output += m_daemon->readAllStandardOutput();
    }
    const qsizetype end = output.indexOf('\n');
    m_address = QString::fromUtf8(output.left(end)).trimmed();
    // Anything after the address line is kept so that output() can return it.
    m_output = output.mid(end + 1);
}

PrivateBus::~PrivateBus() {
    if (m_daemon->state() != QProcess::NotRunning) {
        m_daemon->terminate();
        // A daemon that has not ended 3 s after terminate is killed.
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
        // A query that hangs is treated as no owner.
        return false;
    }
    // gdbus prints the reply as text, so an owned name shows up as the word true.
    return query.readAllStandardOutput().contains("true");
}

QString PrivateBus::output() {
    m_output += m_daemon->readAllStandardOutput();
    m_output += m_daemon->readAllStandardError();
    return QString::fromUtf8(m_output);
}

bool PrivateBus::waitForName(const QString& name, int timeoutMs) const {
    // Each check in the wait starts a new gdbus process.
    return waitUntil([&] { return nameHasOwner(name); }, timeoutMs);
}
