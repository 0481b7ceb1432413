#include "platform/HandOver.h"

#include "platform/ServicesBus.h"

#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QFileInfo>
#include <QVariantList>

namespace {

// How long a hand-over may wait for the running Lectoria's answer.
constexpr int callLimitMs = 30000;

} // namespace

namespace HandOver {

bool sessionBusExpected() {
    if (!qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS")) {
        return true;
    }
    const QString runtimeDir = qEnvironmentVariable("XDG_RUNTIME_DIR");
    return !runtimeDir.isEmpty() && QFileInfo::exists(runtimeDir + QStringLiteral("/bus"));
}

bool isRunning(QDBusConnection connection) {
    QDBusConnectionInterface* daemon = connection.isConnected() ? connection.interface() : nullptr;
    return daemon && daemon->isServiceRegistered(ServicesBus::serviceName).value();
}

QString forward(QDBusConnection connection, const LaunchRequest& request) {
    QString interface = ServicesBus::servicesInterface;
    QString method;
    QVariantList arguments;
    switch (request.action) {
    case LaunchRequest::Action::readAloud:
    case LaunchRequest::Action::readSummary: {
        const bool aloud = request.action == LaunchRequest::Action::readAloud;
        if (request.text) {
            method = aloud ? QStringLiteral("ReadAloud") : QStringLiteral("ReadSummary");
            arguments << *request.text;
        } else {
            method = aloud ? QStringLiteral("ReadAloudSelection")
                           : QStringLiteral("ReadSummarySelection");
        }
        break;
    }
    default:
        interface = ServicesBus::applicationInterface;
        method = QStringLiteral("Activate");
        break;
    }
    QDBusMessage call = QDBusMessage::createMethodCall(ServicesBus::serviceName,
                                                       ServicesBus::objectPath, interface, method);
    call.setArguments(arguments);
    const QDBusMessage reply = connection.call(call, QDBus::Block, callLimitMs);
    if (reply.type() == QDBusMessage::ErrorMessage) {
        return reply.errorMessage().isEmpty() ? reply.errorName() : reply.errorMessage();
    }
    return {};
}

} // namespace HandOver
