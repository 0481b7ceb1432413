#include "platform/ServicesBus.h"

#include "core/Singletons.h"

#include <QDBusAbstractAdaptor>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QFileInfo>
#include <QFutureWatcher>

#include <optional>

namespace {

struct ChosenConnection {
    std::optional<QDBusConnection> connection;
};

class ServicesAdaptor : public QDBusAbstractAdaptor {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "com.lectoria.app.Services")
public:
    explicit ServicesAdaptor(ServicesBus* bus)
        : QDBusAbstractAdaptor(bus)
        , m_bus(bus) {}

public slots:
    void ReadAloud(const QString& text, const QDBusMessage& message) {
        answer(message, m_bus->handlers().text(ServiceEntry::readAloud, text));
    }
    void ReadSummary(const QString& text, const QDBusMessage& message) {
        answer(message, m_bus->handlers().text(ServiceEntry::readSummary, text));
    }
    void ReadAloudSelection(const QDBusMessage& message) {
        answerLater(message, ServiceEntry::readAloud);
    }
    void ReadSummarySelection(const QDBusMessage& message) {
        answerLater(message, ServiceEntry::readSummary);
    }

private:
    void answer(const QDBusMessage& message, const QString& refusal) {
        if (refusal.isEmpty()) {
            return; // the empty reply is sent for us
        }
        message.setDelayedReply(true);
        m_bus->busConnection().send(
            message.createErrorReply(ServicesBus::refusedErrorName, refusal));
    }

    // A capture takes half a second: reply once it is done, without holding
    // up the event loop.
    void answerLater(const QDBusMessage& message, ServiceEntry entry) {
        message.setDelayedReply(true);
        auto* watcher = new QFutureWatcher<QString>(this);
        connect(watcher, &QFutureWatcher<QString>::finished, this, [this, watcher, message] {
            const QString refusal = watcher->future().isValid() && watcher->future().resultCount()
                                        ? watcher->future().result()
                                        : QStringLiteral("No text selected");
            m_bus->busConnection().send(
                refusal.isEmpty()
                    ? message.createReply()
                    : message.createErrorReply(ServicesBus::refusedErrorName, refusal));
            watcher->deleteLater();
        });
        watcher->setFuture(m_bus->handlers().selection(entry));
    }

    ServicesBus* m_bus;
};

class ApplicationAdaptor : public QDBusAbstractAdaptor {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "com.lectoria.app.Application")
public:
    explicit ApplicationAdaptor(ServicesBus* bus)
        : QDBusAbstractAdaptor(bus)
        , m_bus(bus) {}

public slots:
    void Activate() { m_bus->handlers().activate(); }

private:
    ServicesBus* m_bus;
};

} // namespace

ServicesBus::ServicesBus(Handlers handlers, QObject* parent)
    : QObject(parent)
    , m_handlers(std::move(handlers))
    , m_connection(connection()) {
    new ServicesAdaptor(this);
    new ApplicationAdaptor(this);
    m_registered = m_connection.isConnected() &&
                   m_connection.registerObject(objectPath, this, QDBusConnection::ExportAdaptors);
}

ServicesBus::~ServicesBus() {
    if (m_registered) {
        m_connection.unregisterObject(objectPath);
    }
}

QDBusConnection ServicesBus::connection() {
    const auto& chosen = Singletons::get<ChosenConnection>().connection;
    if (chosen) {
        return *chosen;
    }
    // Without a session bus Qt would autolaunch a daemon that outlives us.
    const QString runtimeDir = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS") &&
        (runtimeDir.isEmpty() || !QFileInfo::exists(runtimeDir + QStringLiteral("/bus")))) {
        return QDBusConnection(QStringLiteral("lectoria-no-session-bus"));
    }
    return QDBusConnection::sessionBus();
}

void ServicesBus::setConnection(const QDBusConnection& connection) {
    Singletons::get<ChosenConnection>().connection = connection;
}

ServicesBus::Claim ServicesBus::claimName(QDBusConnection connection) {
    if (!connection.isConnected() || !connection.interface()) {
        return Claim::noBus;
    }
    const auto reply = connection.interface()->registerService(
        serviceName, QDBusConnectionInterface::DontQueueService,
        QDBusConnectionInterface::DontAllowReplacement);
    if (!reply.isValid()) {
        return Claim::noBus;
    }
    return reply.value() == QDBusConnectionInterface::ServiceRegistered ? Claim::owned
                                                                        : Claim::taken;
}

bool ServicesBus::isActivatable(QDBusConnection connection) {
    if (!connection.isConnected() || !connection.interface()) {
        return false;
    }
    const auto names = connection.interface()->activatableServiceNames();
    return names.isValid() && names.value().contains(serviceName);
}

QString ServicesBus::forward(QDBusConnection connection, const LaunchRequest& request,
                             QString* errorName) {
    QString interface = servicesInterface;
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
        interface = applicationInterface;
        method = QStringLiteral("Activate");
        break;
    }
    QDBusMessage call = QDBusMessage::createMethodCall(serviceName, objectPath, interface, method);
    call.setArguments(arguments);
    const QDBusMessage reply = connection.call(call, QDBus::Block, 30000);
    if (reply.type() == QDBusMessage::ErrorMessage) {
        if (errorName) {
            *errorName = reply.errorName();
        }
        return reply.errorMessage().isEmpty() ? reply.errorName() : reply.errorMessage();
    }
    return {};
}

#include "ServicesBus.moc"
