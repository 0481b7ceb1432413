/*
 * Forwards a launch request to a running instance over a private libdbus session connection.
 * callFor() picks the interface and method for the request, and sessionBusExpected() decides
 * whether connecting is worth trying. Connection opens the bus once in its constructor and closes
 * it in its destructor. When no bus was opened, lectoriaIsRunning() answers false and forward()
 * returns an error text.
 */
#include "platform/HandOver.h"

#include <dbus/dbus.h>

#include <cstdlib>
#include <sys/stat.h>

namespace {

// Frees the error's parts however the call that set it ended.
struct Error {
    DBusError error;
    // dbus_error_free needs an initialised error, so every Error starts initialised; copying is
    // deleted so that one error's message is freed once.
    Error() { dbus_error_init(&error); }
    ~Error() { dbus_error_free(&error); }
    Error(const Error&) = delete;
    Error& operator=(const Error&) = delete;
};

} // namespace

namespace HandOver {

Call callFor(const LaunchRequest& request) {
    switch (request.action) {
    case LaunchRequest::Action::readAloud:
        // Only a request with text of its own passes it as the one argument; without text the
        // running instance is asked to read the selection.
        return request.text ? Call{servicesInterface, "ReadAloud", true}
                            : Call{servicesInterface, "ReadAloudSelection", false};
    case LaunchRequest::Action::readSummary:
        return request.text ? Call{servicesInterface, "ReadSummary", true}
                            : Call{servicesInterface, "ReadSummarySelection", false};
    // Every other action only activates the running application.
    default:
        return Call{applicationInterface, "Activate", false};
    }
}

bool sessionBusExpected() {
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    // A non-empty address is enough, without trying to connect; otherwise the bus socket must
    // exist under XDG_RUNTIME_DIR.
    if (address && *address) {
        return true;
    }
    const char* runtimeDir = std::getenv("XDG_RUNTIME_DIR");
    struct stat status {};
    return runtimeDir && *runtimeDir &&
           ::stat((std::string(runtimeDir) + "/bus").c_str(), &status) == 0;
}

Connection::Connection() {
    if (!sessionBusExpected()) {
        return;
    }
    Error error;
    // This object alone owns the private connection; on failure m_bus stays null and the error
    // goes with Error.
    m_bus = dbus_bus_get_private(DBUS_BUS_SESSION, &error.error);
    if (m_bus) {
        // Without this, a connection got from dbus_bus_get_private would end the process when the
        // bus disconnects.
        dbus_connection_set_exit_on_disconnect(m_bus, false);
    }
}

Connection::~Connection() {
    if (m_bus) {
        dbus_connection_close(m_bus);
        dbus_connection_unref(m_bus);
    }
}

bool Connection::lectoriaIsRunning() {
    if (!m_bus) {
        return false;
    }
    Error error;
    // A query that sets the error counts as not running, whatever it returned.
    return dbus_bus_name_has_owner(m_bus, serviceName, &error.error) &&
           !dbus_error_is_set(&error.error);
}

std::string Connection::forward(const LaunchRequest& request) {
    if (!m_bus) {
        return "No D-Bus session bus";
    }
    // Refused here, whatever the running Lectoria would make of it.
    if (CommandLine::hasNoText(request)) {
        return CommandLine::noTextMessage;
    }
    const Call call = callFor(request);
    DBusMessage* message =
        dbus_message_new_method_call(serviceName, objectPath, call.interface, call.method);
    if (!message) {
        return "Out of memory";
    }
    // Checked text only: libdbus refuses a string that is not UTF-8.
    const std::string text = call.carriesText ? CommandLine::validText(*request.text) : "";
    // The argument points into `text`, which stays alive through the append below.
    const char* argument = text.c_str();
    if (call.carriesText &&
        !dbus_message_append_args(message, DBUS_TYPE_STRING, &argument, DBUS_TYPE_INVALID)) {
        dbus_message_unref(message);
        return "Out of memory";
    }
    Error error;
    DBusMessage* reply =
        dbus_connection_send_with_reply_and_block(m_bus, message, callLimitMs, &error.error);
    dbus_message_unref(message);
    if (reply) {
        dbus_message_unref(reply);
        return {};
    }
    // The error's readable message comes first, then its name, then a fixed text.
    if (error.error.message && *error.error.message) {
        return error.error.message;
    }
    return error.error.name ? error.error.name : "The running Lectoria did not answer";
}

} // namespace HandOver
