#pragma once

#include "core/CommandLine.h"
#include "platform/HandOver.h"

#include <QDBusConnection>
#include <QFuture>
#include <QObject>
#include <QString>

#include <functional>
#include <optional>

// The two Services entries.
enum class ServiceEntry { readAloud, readSummary };

// Lectoria's D-Bus session service: other programs, desktop shortcuts, the
// application menu and a second `lectoria` reach the running instance here.
// Object /com/lectoria/app offers
//   com.lectoria.app.Services     ReadAloud(s), ReadSummary(s),
//                                 ReadAloudSelection(), ReadSummarySelection()
//   com.lectoria.app.Application  Activate()
//   org.freedesktop.Application   Activate(a{sv}), Open(as, a{sv}),
//                                 ActivateAction(s, av, a{sv}) for the desktop
//                                 entry's actions "read-aloud" and "read-summary"
// The first instance owns the name com.lectoria.app, which is also the
// desktop entry's name: desktops that activate applications over D-Bus
// reach the running Lectoria, or have the bus start one.
class ServicesBus : public QObject {
    Q_OBJECT
public:
    inline static const QString serviceName = QString::fromLatin1(HandOver::serviceName);
    inline static const QString objectPath = QString::fromLatin1(HandOver::objectPath);
    inline static const QString servicesInterface =
        QString::fromLatin1(HandOver::servicesInterface);
    inline static const QString applicationInterface =
        QString::fromLatin1(HandOver::applicationInterface);
    inline static const QString refusedErrorName = QStringLiteral("com.lectoria.app.Error.Refused");

    struct Handlers {
        // Reads the text, or captures the current selection and reads it
        // when there is none. The future's result is the refusal message,
        // empty when a run started.
        std::function<QFuture<QString>(ServiceEntry, const std::optional<QString>&)> read;
        std::function<void()> activate;
    };

    // Exports the object on connection().
    explicit ServicesBus(Handlers handlers, QObject* parent = nullptr);
    ~ServicesBus() override;

    bool isRegistered() const { return m_registered; }
    const Handlers& handlers() const { return m_handlers; }
    QDBusConnection busConnection() const { return m_connection; }

    // The bus the service is offered on: the session bus unless set.
    static QDBusConnection connection();
    static void setConnection(const QDBusConnection& connection);

    enum class Claim { owned, taken, noBus };
    // Takes the well-known name unless another process holds it.
    static Claim claimName(QDBusConnection connection);

    // Whether a Lectoria owns the service name on `connection`.
    static bool isRunning(QDBusConnection connection);
    // Hands the request to the instance that owns the name. Returns the
    // message of a refusal or failure, empty when it was taken.
    static QString forward(QDBusConnection connection, const LaunchRequest& request);

    // Whether the session bus started this process (LaunchRequest::
    // startedByBus): then it has the environment of the bus, which a
    // terminal's variables do not reach.
    static bool startedByBus();
    static void setStartedByBus(bool started);

    // Starts Lectoria (this program, with this process's environment, in a
    // session of its own and detached from this one's output), waits until
    // it owns the name and forwards the request to it. Returns the refusal,
    // or why Lectoria did not start; empty when the request was taken.
    static QString startAndForward(QDBusConnection connection, const LaunchRequest& request);

private:
    Handlers m_handlers;
    QDBusConnection m_connection;
    bool m_registered = false;
};
