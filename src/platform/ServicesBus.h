#pragma once

#include "core/CommandLine.h"

#include <QDBusConnection>
#include <QFuture>
#include <QObject>
#include <QString>

#include <functional>

// The two Services entries.
enum class ServiceEntry { readAloud, readSummary };

// Lectoria's D-Bus session service: other programs, desktop shortcuts and a
// second `lectoria` hand it text. Object /com/lectoria/app offers
//   com.lectoria.app.Services     ReadAloud(s), ReadSummary(s),
//                                 ReadAloudSelection(), ReadSummarySelection()
//   com.lectoria.app.Application  Activate()
// The first instance owns the name com.lectoria.app.
class ServicesBus : public QObject {
    Q_OBJECT
public:
    inline static const QString serviceName = QStringLiteral("com.lectoria.app");
    inline static const QString objectPath = QStringLiteral("/com/lectoria/app");
    inline static const QString servicesInterface = QStringLiteral("com.lectoria.app.Services");
    inline static const QString applicationInterface =
        QStringLiteral("com.lectoria.app.Application");
    inline static const QString refusedErrorName = QStringLiteral("com.lectoria.app.Error.Refused");

    struct Handlers {
        // Takes the text; returns the refusal message, empty when accepted.
        std::function<QString(ServiceEntry, const QString&)> text;
        // Captures the current selection and reads it; the future's result
        // is the refusal message, empty when accepted.
        std::function<QFuture<QString>(ServiceEntry)> selection;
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

    // Hands a launch request to the instance that owns the name, or to the
    // one the bus starts for it when it is activatable. Returns the message
    // of a refusal or failure, empty when it was taken; `errorName` gets the
    // D-Bus error's name.
    static QString forward(QDBusConnection connection, const LaunchRequest& request,
                           QString* errorName = nullptr);

    // Whether the bus can start Lectoria (a service file names it).
    static bool isActivatable(QDBusConnection connection);

private:
    Handlers m_handlers;
    QDBusConnection m_connection;
    bool m_registered = false;
};
