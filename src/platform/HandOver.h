#pragma once

#include "core/CommandLine.h"

#include <string>

struct DBusConnection;

// Handing a launch request to the Lectoria that owns the bus name. Over
// libdbus, without Qt: the `lectoria` command uses it, and loading QtCore
// alone would take longer than the whole hand-over.
namespace HandOver {

// Where a running Lectoria answers on the session bus.
inline constexpr char serviceName[] = "com.lectoria.app";
inline constexpr char objectPath[] = "/com/lectoria/app";
inline constexpr char servicesInterface[] = "com.lectoria.app.Services";
inline constexpr char applicationInterface[] = "com.lectoria.app.Application";
// How long a hand-over may wait for the running Lectoria's answer.
inline constexpr int callLimitMs = 30000;

// The method a running Lectoria is called with for a request.
struct Call {
    const char* interface;
    const char* method;
    bool carriesText; // the request's text is the one argument
};
Call callFor(const LaunchRequest& request);

// Whether a session bus is there to connect to. Without one a D-Bus library
// would autolaunch a daemon that outlives the process.
bool sessionBusExpected();

// A connection of this process's own to the session bus.
class Connection {
public:
    Connection();
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    bool isConnected() const { return m_bus != nullptr; }
    // Whether a Lectoria owns the service name.
    bool lectoriaIsRunning();
    // Hands the request to the Lectoria that owns the name. Returns the
    // message of a refusal or failure, empty when it was taken.
    std::string forward(const LaunchRequest& request);

private:
    DBusConnection* m_bus = nullptr;
};

} // namespace HandOver
