#pragma once

#include <QGuiApplication>

#include <cstdlib>
#include <memory>
#include <type_traits>

#include <xcb/xcb.h>

// Asking the X server through Qt's own connection.
namespace Xcb {

// A reply of the server, freed with it.
template <typename T> using Reply = std::unique_ptr<T, decltype(&std::free)>;

template <typename T> Reply<T> own(T* reply) {
    return Reply<T>(reply, &std::free);
}

// Errors come back with the reply (and are dropped) instead of reaching
// Qt's event handler: a window may vanish between two requests.
template <typename Cookie, typename ReplyFunction>
auto replyOf(xcb_connection_t* c, Cookie cookie, ReplyFunction function) {
    xcb_generic_error_t* error = nullptr;
    auto reply = own(function(c, cookie, &error));
    std::free(error);
    return reply;
}

// Qt's connection to the X server; none without an X11 application.
inline xcb_connection_t* qtConnection() {
    if (!qGuiApp) {
        return nullptr;
    }
    auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    return x11 ? x11->connection() : nullptr;
}

} // namespace Xcb
