/*
 * Puts this program on the D-Bus session bus through three adaptors on one registered object, and
 * lets another launch hand its request to a copy that already holds the service name. The
 * constructor attaches the adaptors and registers the object on the connection that connection()
 * picks: first one set through setConnection, then an unopened named one when no session bus is
 * expected, then the session bus. Read calls go to the handlers' read, and answerWhenDone turns
 * the future it returns into a delayed plain or error reply. claimName, isRunning, forward and
 * startAndForward work for a launch that hands over its request. ChosenConnection and Activation
 * are process-wide state held in Singletons.
 */
#include "platform/ServicesBus.h"

#include "core/Singletons.h"

#include <QCoreApplication>
#include <QDBusAbstractAdaptor>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusServiceWatcher>
#include <QEventLoop>
#include <QFile>
#include <QFutureWatcher>
#include <QTimer>

#include <cstring>
#include <fcntl.h>
#include <optional>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <variant>

namespace {

// Set by setConnection. It is empty until then, so connection() falls back to its defaults.
struct ChosenConnection {
    std::optional<QDBusConnection> connection;
};

// Read by startedByBus. It stays false until setStartedByBus changes it.
struct Activation {
    bool startedByBus = false;
};

// How long a hand-over may wait for a Lectoria started for it to take the
// name.
constexpr int startLimitMs = 30000;
// The interval at which startAndForward asks waitpid whether the started child has ended. Within
// startLimitMs that makes 600 checks (30000 / 50).
constexpr int childPollMs = 50;

// This program, without arguments, as a session leader of its own whose
// standard streams go nowhere: it outlives the command that started it, and
// holds neither its terminal nor a pipe the command's caller reads to the
// end. The working folder is the root, as for any service the bus starts, so
// that no mount stays busy. The process's id, or why it could not start.
std::variant<pid_t, QString> startDetached() {
    const QByteArray program = QFile::encodeName(QCoreApplication::applicationFilePath());
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addchdir_np(&actions, "/");
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // POSIX_SPAWN_SETSID starts the child in a new session, so it has no controlling terminal and
    // gets no hangup when the caller's terminal closes.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
    char* const arguments[] = {const_cast<char*>(program.constData()), nullptr};
    pid_t pid = 0;
    const int error =
        ::posix_spawn(&pid, program.constData(), &actions, &attributes, arguments, environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawn returns its error number instead of setting errno, so strerror is applied to the
    // returned value.
    if (error != 0) {
        return QString::fromLocal8Bit(std::strerror(error));
    }
    return pid;
}

// Answers the call once the read was started or refused, without holding up
// the event loop (a capture takes half a second, a key lookup up to three).
void answerWhenDone(ServicesBus* bus, const QDBusMessage& message, QFuture<QString> outcome) {
    // Stops Qt D-Bus from sending an automatic empty reply when the slot returns. The single reply
    // is sent later from the finished handler.
    message.setDelayedReply(true);
    auto* watcher = new QFutureWatcher<QString>(bus);
    QObject::connect(watcher, &QFutureWatcher<QString>::finished, bus, [bus, watcher, message] {
        // A future that is invalid or has no result counts as the refusal "No text selected". An
        // empty string means success and gets a plain reply. Any other string becomes an error
        // reply under refusedErrorName, with the string as its message.
        const QString refusal = watcher->future().isValid() && watcher->future().resultCount()
                                    ? watcher->future().result()
                                    : QStringLiteral("No text selected");
        bus->busConnection().send(
            refusal.isEmpty() ? message.createReply()
                              : message.createErrorReply(ServicesBus::refusedErrorName, refusal));
        // deleteLater is used because the watcher is still emitting the signal being handled.
        watcher->deleteLater();
    });
    // The future is set after the connection is made. QFutureWatcher still emits finished for a
    // future that is already done, so a refusal given at once is answered too.
    watcher->setFuture(outcome);
}

class ServicesAdaptor : public QDBusAbstractAdaptor {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "com.lectoria.app.Services")
public:
    explicit ServicesAdaptor(ServicesBus* bus)
        : QDBusAbstractAdaptor(bus)
        , m_bus(bus) {}

public slots:
    void ReadAloud(const QString& text, const QDBusMessage& message) {
        read(message, ServiceEntry::readAloud, text);
    }
    void ReadSummary(const QString& text, const QDBusMessage& message) {
        read(message, ServiceEntry::readSummary, text);
    }
    // The selection variants pass std::nullopt in place of text to the same read path.
    void ReadAloudSelection(const QDBusMessage& message) {
        read(message, ServiceEntry::readAloud, std::nullopt);
    }
    void ReadSummarySelection(const QDBusMessage& message) {
        read(message, ServiceEntry::readSummary, std::nullopt);
    }

private:
    void read(const QDBusMessage& message, ServiceEntry entry, const std::optional<QString>& text) {
        answerWhenDone(m_bus, message, m_bus->handlers().read(entry, text));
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

// The desktop's own way to start and show an application (its desktop entry
// says DBusActivatable): the menu and gtk-launch call Activate, the entry's
// actions ActivateAction. Lectoria opens no files: Open shows it.
class DesktopApplicationAdaptor : public QDBusAbstractAdaptor {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Application")
public:
    explicit DesktopApplicationAdaptor(ServicesBus* bus)
        : QDBusAbstractAdaptor(bus)
        , m_bus(bus) {}

public slots:
    void Activate(const QVariantMap& platformData) {
        Q_UNUSED(platformData);
        m_bus->handlers().activate();
    }
    // The URIs are ignored; Open behaves exactly like Activate.
    void Open(const QStringList& uris, const QVariantMap& platformData) {
        Q_UNUSED(uris);
        Q_UNUSED(platformData);
        m_bus->handlers().activate();
    }
    void ActivateAction(const QString& name, const QVariantList& parameter,
                        const QVariantMap& platformData, const QDBusMessage& message) {
        Q_UNUSED(platformData);
        // Only "read-aloud" and "read-summary" map to an entry. Any other name, or a non-empty
        // parameter list, gets an InvalidArgs error and no read.
        std::optional<ServiceEntry> entry;
        if (name == QLatin1String("read-aloud")) {
            entry = ServiceEntry::readAloud;
        } else if (name == QLatin1String("read-summary")) {
            entry = ServiceEntry::readSummary;
        }
        if (!entry || !parameter.isEmpty()) {
            // Marking the reply as delayed keeps Qt from sending its own empty reply after the
            // error reply sent by hand.
            message.setDelayedReply(true);
            m_bus->busConnection().send(message.createErrorReply(
                QDBusError::InvalidArgs,
                entry ? QStringLiteral("The action %1 takes no parameter").arg(name)
                      : QStringLiteral("Lectoria has no action %1").arg(name)));
            return;
        }
        answerWhenDone(m_bus, message, m_bus->handlers().read(*entry, std::nullopt));
    }

private:
    ServicesBus* m_bus;
};

} // namespace

ServicesBus::ServicesBus(Handlers handlers, QObject* parent)
    : QObject(parent)
    , m_handlers(std::move(handlers))
    , m_connection(connection()) {
    // Each adaptor is a child of this object and is deleted with it. ExportAdaptors publishes
    // their slots under objectPath.
    new ServicesAdaptor(this);
    new ApplicationAdaptor(this);
    new DesktopApplicationAdaptor(this);
    // This is false when the connection is closed or registration fails, and the destructor then
    // does not unregister.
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
    if (!HandOver::sessionBusExpected()) {
        // A named connection that was never opened is not connected. Registration is then skipped,
        // and claimName and startAndForward report no bus.
        return QDBusConnection(QStringLiteral("lectoria-no-session-bus"));
    }
    return QDBusConnection::sessionBus();
}

void ServicesBus::setConnection(const QDBusConnection& connection) {
    Singletons::get<ChosenConnection>().connection = connection;
}

bool ServicesBus::startedByBus() {
    return Singletons::get<Activation>().startedByBus;
}

void ServicesBus::setStartedByBus(bool started) {
    Singletons::get<Activation>().startedByBus = started;
}

ServicesBus::Claim ServicesBus::claimName(QDBusConnection connection) {
    if (!connection.isConnected() || !connection.interface()) {
        return Claim::noBus;
    }
    // With DontQueueService the request fails at once if another process owns the name, instead of
    // waiting in line. DontAllowReplacement keeps a later claimant from taking the name over.
    const auto reply = connection.interface()->registerService(
        serviceName, QDBusConnectionInterface::DontQueueService,
        QDBusConnectionInterface::DontAllowReplacement);
    if (!reply.isValid()) {
        return Claim::noBus;
    }
    // Any answer other than ServiceRegistered, such as the name already existing, counts as taken.
    return reply.value() == QDBusConnectionInterface::ServiceRegistered ? Claim::owned
                                                                        : Claim::taken;
}

bool ServicesBus::isRunning(QDBusConnection connection) {
    QDBusConnectionInterface* daemon = connection.isConnected() ? connection.interface() : nullptr;
    // If the call fails, value() yields false, so an unreachable daemon reads as not running.
    return daemon && daemon->isServiceRegistered(serviceName).value();
}

QString ServicesBus::forward(QDBusConnection connection, const LaunchRequest& request) {
    // Refused here, whatever the running Lectoria would make of it.
    if (CommandLine::hasNoText(request)) {
        return QString::fromLatin1(CommandLine::noTextMessage);
    }
    const HandOver::Call call = HandOver::callFor(request);
    QDBusMessage message =
        QDBusMessage::createMethodCall(serviceName, objectPath, QString::fromLatin1(call.interface),
                                       QString::fromLatin1(call.method));
    if (call.carriesText) {
        message.setArguments({QString::fromStdString(*request.text)});
    }
    // Blocks this thread for up to HandOver::callLimitMs. An empty return means success; otherwise
    // it returns the error's message, or its name when the message is empty.
    const QDBusMessage reply = connection.call(message, QDBus::Block, HandOver::callLimitMs);
    if (reply.type() == QDBusMessage::ErrorMessage) {
        return reply.errorMessage().isEmpty() ? reply.errorName() : reply.errorMessage();
    }
    return {};
}

QString ServicesBus::startAndForward(QDBusConnection connection, const LaunchRequest& request) {
    if (!connection.isConnected() || !connection.interface()) {
        return QStringLiteral("Lectoria did not start: no D-Bus session bus");
    }
    // Watched before the start, so that the name cannot be taken unseen.
    QDBusServiceWatcher watcher(serviceName, connection, QDBusServiceWatcher::WatchForRegistration);
    const std::variant<pid_t, QString> started = startDetached();
    if (const auto* failure = std::get_if<QString>(&started)) {
        return QStringLiteral("Lectoria did not start: ") + *failure;
    }
    const pid_t pid = std::get<pid_t>(started);

    QEventLoop loop;
    QObject::connect(&watcher, &QDBusServiceWatcher::serviceRegistered, &loop,
                     [&loop] { loop.exit(0); });
    // The child is ours until it ends or this process does: an early end is
    // seen by waiting for it, here, where it is reaped too.
    QString ended;
    QTimer poll;
    // waitpid with WNOHANG returns the child's pid only once it has ended. For example, exit(3)
    // gives "it ended with status 3", and SIGKILL gives "it was ended by signal 9".
    QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid) {
            ended = WIFSIGNALED(status)
                        ? QStringLiteral("it was ended by signal %1").arg(WTERMSIG(status))
                        : QStringLiteral("it ended with status %1").arg(WEXITSTATUS(status));
            loop.exit(1);
        }
    });
    poll.start(childPollMs);
    // Loop exit codes: 0 means the name was registered, 1 means the child ended, and 2 means the
    // 30-second limit (30000 / 1000 in the message) passed.
    QTimer::singleShot(startLimitMs, &loop, [&loop] { loop.exit(2); });
    // This check comes after the watcher and timers are set up. If the name was taken before the
    // loop runs, no signal would arrive, so the loop is skipped and the request is forwarded at
    // once.
    if (!connection.interface()->isServiceRegistered(serviceName).value()) {
        switch (loop.exec()) {
        case 1:
            return QStringLiteral("Lectoria did not start: ") + ended;
        case 2:
            return QStringLiteral("Lectoria did not start within %1 seconds")
                .arg(startLimitMs / 1000);
        default:
            break;
        }
    }
    return forward(connection, request);
}

#include "ServicesBus.moc"
