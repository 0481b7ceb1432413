#include "platform/linux/X11PrimarySelection.h"

#include "platform/linux/XcbReplies.h"

#include <QDeadlineTimer>
#include <QScopeGuard>

#include <functional>

#include <poll.h>
#include <xcb/xcb.h>

namespace X11PrimarySelection {
namespace {

using Xcb::replyOf;

xcb_atom_t atom(xcb_connection_t* c, const char* name) {
    auto reply = replyOf(c, xcb_intern_atom(c, 0, static_cast<uint16_t>(qstrlen(name)), name),
                         xcb_intern_atom_reply);
    return reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
}

// The first event `wanted` takes before the deadline; none when the
// connection fails or time runs out. Other events are dropped.
Xcb::Reply<xcb_generic_event_t> waitFor(xcb_connection_t* c, const QDeadlineTimer& deadline,
                                        const std::function<bool(xcb_generic_event_t*)>& wanted) {
    for (;;) {
        while (auto event = Xcb::own(xcb_poll_for_event(c))) {
            if (wanted(event.get())) {
                return event;
            }
        }
        if (xcb_connection_has_error(c)) {
            return Xcb::own<xcb_generic_event_t>(nullptr);
        }
        const qint64 left = deadline.remainingTime();
        if (left == 0) {
            return Xcb::own<xcb_generic_event_t>(nullptr);
        }
        pollfd socket{xcb_get_file_descriptor(c), POLLIN, 0};
        ::poll(&socket, 1, static_cast<int>(qMin<qint64>(left, 1000)));
    }
}

struct Property {
    xcb_atom_t type = XCB_ATOM_NONE;
    QByteArray data;
};

// The whole property, read piece by piece, then deleted.
Property takeProperty(xcb_connection_t* c, xcb_window_t window, xcb_atom_t property) {
    Property taken;
    uint32_t offset = 0; // in 32-bit units
    for (;;) {
        auto reply = replyOf(
            c,
            xcb_get_property(c, 0, window, property, XCB_GET_PROPERTY_TYPE_ANY, offset, 64 * 1024),
            xcb_get_property_reply);
        if (!reply) {
            break;
        }
        taken.type = reply->type;
        const int length = xcb_get_property_value_length(reply.get());
        taken.data.append(static_cast<const char*>(xcb_get_property_value(reply.get())), length);
        if (reply->bytes_after == 0 || length == 0) {
            break;
        }
        offset += static_cast<uint32_t>(length / 4);
    }
    xcb_delete_property(c, window, property);
    xcb_flush(c);
    return taken;
}

bool isNewValue(xcb_generic_event_t* event, xcb_window_t window, xcb_atom_t property) {
    if ((event->response_type & 0x7f) != XCB_PROPERTY_NOTIFY) {
        return false;
    }
    const auto* notify = reinterpret_cast<xcb_property_notify_event_t*>(event);
    return notify->window == window && notify->atom == property &&
           notify->state == XCB_PROPERTY_NEW_VALUE;
}

} // namespace

std::optional<QString> read(const QByteArray& display, int answerMs) {
    int screenNumber = 0;
    xcb_connection_t* c =
        xcb_connect(display.isEmpty() ? nullptr : display.constData(), &screenNumber);
    const auto disconnect = qScopeGuard([c] { xcb_disconnect(c); });
    if (xcb_connection_has_error(c)) {
        return std::nullopt;
    }
    xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(c));
    for (int i = 0; i < screenNumber && screens.rem > 1; ++i) {
        xcb_screen_next(&screens);
    }
    const xcb_window_t window = xcb_generate_id(c);
    const uint32_t events = XCB_EVENT_MASK_PROPERTY_CHANGE;
    xcb_create_window(c, XCB_COPY_FROM_PARENT, window, screens.data->root, -1, -1, 1, 1, 0,
                      XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK,
                      &events);
    const xcb_atom_t property = atom(c, "_LECTORIA_SELECTION");
    const xcb_atom_t utf8 = atom(c, "UTF8_STRING");
    const xcb_atom_t incremental = atom(c, "INCR");

    // A time of the server's own, after whatever the owner did: owners refuse
    // a request dated before they took the selection, and a time from events
    // seen earlier may be.
    xcb_change_property(c, XCB_PROP_MODE_APPEND, window, property, XCB_ATOM_STRING, 8, 0, nullptr);
    xcb_flush(c);
    auto stamp = waitFor(c, QDeadlineTimer(answerMs), [&](xcb_generic_event_t* event) {
        return isNewValue(event, window, property);
    });
    if (!stamp) {
        return std::nullopt;
    }
    const xcb_timestamp_t time = reinterpret_cast<xcb_property_notify_event_t*>(stamp.get())->time;
    auto owner =
        replyOf(c, xcb_get_selection_owner(c, XCB_ATOM_PRIMARY), xcb_get_selection_owner_reply);
    if (!owner || owner->owner == XCB_NONE) {
        return std::nullopt;
    }

    for (const xcb_atom_t target : {utf8, xcb_atom_t(XCB_ATOM_STRING)}) {
        xcb_delete_property(c, window, property);
        xcb_convert_selection(c, window, XCB_ATOM_PRIMARY, target, property, time);
        xcb_flush(c);
        auto answer = waitFor(c, QDeadlineTimer(answerMs), [&](xcb_generic_event_t* event) {
            const auto* notify = reinterpret_cast<xcb_selection_notify_event_t*>(event);
            return (event->response_type & 0x7f) == XCB_SELECTION_NOTIFY &&
                   notify->requestor == window && notify->selection == XCB_ATOM_PRIMARY &&
                   notify->target == target;
        });
        if (!answer) {
            return std::nullopt; // the owner never answered
        }
        if (reinterpret_cast<xcb_selection_notify_event_t*>(answer.get())->property == XCB_NONE) {
            continue; // refused in this form
        }
        Property value = takeProperty(c, window, property);
        if (value.type == incremental) {
            // A large text comes in pieces, each after we deleted the last.
            QByteArray whole;
            xcb_atom_t type = XCB_ATOM_NONE;
            for (;;) {
                auto piece = waitFor(c, QDeadlineTimer(answerMs), [&](xcb_generic_event_t* event) {
                    return isNewValue(event, window, property);
                });
                if (!piece) {
                    return std::nullopt;
                }
                Property part = takeProperty(c, window, property);
                if (part.data.isEmpty()) {
                    value = {type, whole};
                    break;
                }
                type = part.type;
                whole += part.data;
            }
        }
        return value.type == XCB_ATOM_STRING ? QString::fromLatin1(value.data)
                                             : QString::fromUtf8(value.data);
    }
    return std::nullopt;
}

} // namespace X11PrimarySelection
