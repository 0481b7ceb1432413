#pragma once

#include "core/CommandLine.h"

#include <QDBusConnection>
#include <QString>

// Handing a launch request to the Lectoria that owns the bus name: what the
// `lectoria` command and a starting Lectoria share. QtCore and QtDBus only,
// so that the command loads nothing else.
namespace HandOver {

// Whether a session bus is there to connect to. Without one Qt would
// autolaunch a daemon that outlives the process.
bool sessionBusExpected();

// Whether a Lectoria owns the service name on `connection`.
bool isRunning(QDBusConnection connection);

// Hands the request to the instance that owns the name. Returns the message
// of a refusal or failure, empty when it was taken.
QString forward(QDBusConnection connection, const LaunchRequest& request);

} // namespace HandOver
