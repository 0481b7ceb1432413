#include "platform/linux/X11Desktop.h"
#include "platform/WindowHints.h"
#include "platform/linux/XcbReplies.h"

#include <QByteArray>
#include <QGuiApplication>
#include <QList>
#include <QScopeGuard>
#include <QWindow>

#include <cstdlib>
#include <initializer_list>
#include <memory>
#include <optional>

#include <xcb/res.h>
#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <unistd.h>

namespace {

using Xcb::own;
using Xcb::qtConnection;
using Xcb::replyOf;

xcb_atom_t atom(xcb_connection_t* c, const char* name) {
    auto reply = replyOf(c, xcb_intern_atom(c, 0, static_cast<uint16_t>(qstrlen(name)), name),
                         xcb_intern_atom_reply);
    return reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
}

QStringList wmClass(xcb_connection_t* c, xcb_window_t window) {
    auto reply =
        replyOf(c, xcb_get_property(c, 0, window, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 0, 256),
                xcb_get_property_reply);
    if (!reply || reply->format != 8) {
        return {};
    }
    const int length = xcb_get_property_value_length(reply.get());
    const QByteArray value(static_cast<const char*>(xcb_get_property_value(reply.get())), length);
    QStringList parts;
    for (const QByteArray& part : value.split('\0')) {
        if (!part.isEmpty()) {
            parts << QString::fromLocal8Bit(part);
        }
    }
    return parts;
}

// The first window at or below `window` (breadth first, two levels) with a
// class: the pointer may rest on a window manager's frame.
xcb_window_t classedAtOrBelow(xcb_connection_t* c, xcb_window_t window) {
    QList<xcb_window_t> level{window};
    for (int depth = 0; depth < 3 && !level.isEmpty(); ++depth) {
        QList<xcb_window_t> next;
        for (xcb_window_t w : level) {
            if (!wmClass(c, w).isEmpty()) {
                return w;
            }
            auto tree = replyOf(c, xcb_query_tree(c, w), xcb_query_tree_reply);
            if (tree) {
                const xcb_window_t* children = xcb_query_tree_children(tree.get());
                next.append(QList<xcb_window_t>(
                    children, children + xcb_query_tree_children_length(tree.get())));
            }
        }
        level = next;
    }
    return XCB_NONE;
}

QByteArray stringProperty(xcb_connection_t* c, xcb_window_t window, xcb_atom_t property) {
    auto reply = replyOf(c, xcb_get_property(c, 0, window, property, XCB_ATOM_STRING, 0, 256),
                         xcb_get_property_reply);
    if (!reply || reply->format != 8) {
        return {};
    }
    return QByteArray(static_cast<const char*>(xcb_get_property_value(reply.get())),
                      xcb_get_property_value_length(reply.get()));
}

xcb_window_t rootWindow(xcb_connection_t* c) {
    return xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
}

} // namespace

namespace X11Desktop {

bool isAvailable() {
    return qtConnection() != nullptr;
}

bool hasXTest() {
    xcb_connection_t* c = qtConnection();
    if (!c) {
        return false;
    }
    const xcb_query_extension_reply_t* extension = xcb_get_extension_data(c, &xcb_test_id);
    return extension && extension->present;
}

namespace {

// The client window (the one with a class) that has the keyboard focus.
xcb_window_t focusedClient(xcb_connection_t* c) {
    auto focus = replyOf(c, xcb_get_input_focus(c), xcb_get_input_focus_reply);
    if (!focus || focus->focus == XCB_NONE) {
        return XCB_NONE;
    }
    const xcb_window_t root = rootWindow(c);
    if (focus->focus == XCB_INPUT_FOCUS_POINTER_ROOT || focus->focus == root) {
        // Keys go to the window under the pointer.
        auto pointer = replyOf(c, xcb_query_pointer(c, root), xcb_query_pointer_reply);
        return pointer && pointer->child != XCB_NONE ? classedAtOrBelow(c, pointer->child)
                                                     : xcb_window_t(XCB_NONE);
    }
    // The focus may sit on a child of the client window: climb to it.
    xcb_window_t window = focus->focus;
    for (int step = 0; step < 32 && window != XCB_NONE && window != root; ++step) {
        if (!wmClass(c, window).isEmpty()) {
            return window;
        }
        auto tree = replyOf(c, xcb_query_tree(c, window), xcb_query_tree_reply);
        window = tree ? tree->parent : XCB_NONE;
    }
    return XCB_NONE;
}

} // namespace

quint32 focusedWindow() {
    xcb_connection_t* c = qtConnection();
    return c ? focusedClient(c) : xcb_window_t(XCB_NONE);
}

QStringList windowClass(quint32 window) {
    xcb_connection_t* c = qtConnection();
    return c && window != XCB_NONE ? wmClass(c, window) : QStringList();
}

namespace {

// The process of the client that made `resource`, as the server knows it;
// none for a client of another computer.
std::optional<qint64> clientProcess(xcb_connection_t* c, quint32 resource) {
    const xcb_res_client_id_spec_t spec{resource, XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID};
    auto reply = replyOf(c, xcb_res_query_client_ids(c, 1, &spec), xcb_res_query_client_ids_reply);
    if (!reply) {
        return std::nullopt;
    }
    for (auto id = xcb_res_query_client_ids_ids_iterator(reply.get()); id.rem;
         xcb_res_client_id_value_next(&id)) {
        if ((id.data->spec.mask & XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID) != 0 &&
            xcb_res_client_id_value_value_length(id.data) == 1) {
            const quint32 pid = *xcb_res_client_id_value_value(id.data);
            return pid > 0 ? std::optional<qint64>(pid) : std::nullopt;
        }
    }
    return std::nullopt;
}

// Whether the server's process ids are ours: it offers client ids
// (X-Resource 1.2) and names this process as the one of our own connection
// (a server in another process namespace would name another). Asked once
// for each connection.
bool serverKnowsOurProcesses(xcb_connection_t* c) {
    static xcb_connection_t* asked = nullptr;
    static bool knows = false;
    if (asked == c) {
        return knows;
    }
    asked = c;
    knows = false;
    const xcb_query_extension_reply_t* extension = xcb_get_extension_data(c, &xcb_res_id);
    if (extension && extension->present) {
        auto version = replyOf(c, xcb_res_query_version(c, 1, 2), xcb_res_query_version_reply);
        knows = version &&
                (version->server_major > 1 ||
                 (version->server_major == 1 && version->server_minor >= 2)) &&
                clientProcess(c, xcb_get_setup(c)->resource_id_base) == qint64(::getpid());
    }
    return knows;
}

} // namespace

std::optional<qint64> windowProcess(quint32 window) {
    xcb_connection_t* c = qtConnection();
    if (!c || window == XCB_NONE) {
        return std::nullopt;
    }
    if (serverKnowsOurProcesses(c)) {
        return clientProcess(c, window);
    }
    // The window's own word, where nothing better is to be had: only when
    // it says it runs on this computer.
    char host[256] = {};
    if (::gethostname(host, sizeof host - 1) != 0 ||
        stringProperty(c, window, XCB_ATOM_WM_CLIENT_MACHINE).toLower() !=
            QByteArray(host).toLower()) {
        return std::nullopt;
    }
    auto pid =
        replyOf(c, xcb_get_property(c, 0, window, atom(c, "_NET_WM_PID"), XCB_ATOM_CARDINAL, 0, 1),
                xcb_get_property_reply);
    if (!pid || pid->format != 32 || xcb_get_property_value_length(pid.get()) != 4) {
        return std::nullopt;
    }
    const quint32 value = *static_cast<const quint32*>(xcb_get_property_value(pid.get()));
    return value > 0 ? std::optional<qint64>(value) : std::nullopt;
}

void releaseHeldModifiers() {
    xcb_connection_t* c = qtConnection();
    if (!c) {
        return;
    }
    xcb_ungrab_keyboard(c, XCB_CURRENT_TIME);
    auto keymap = replyOf(c, xcb_query_keymap(c), xcb_query_keymap_reply);
    auto modifiers = replyOf(c, xcb_get_modifier_mapping(c), xcb_get_modifier_mapping_reply);
    if (keymap && modifiers && hasXTest()) {
        const xcb_keycode_t* codes = xcb_get_modifier_mapping_keycodes(modifiers.get());
        const int count = xcb_get_modifier_mapping_keycodes_length(modifiers.get());
        for (int i = 0; i < count; ++i) {
            const xcb_keycode_t code = codes[i];
            if (code != 0 && (keymap->keys[code / 8] & (1 << (code % 8)))) {
                xcb_test_fake_input(c, XCB_KEY_RELEASE, code, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
            }
        }
    }
    xcb_flush(c);
}

bool fakeKey(quint32 keysym, bool press) {
    xcb_connection_t* c = qtConnection();
    if (!c || !hasXTest()) {
        return false;
    }
    const xcb_setup_t* setup = xcb_get_setup(c);
    const int first = setup->min_keycode;
    const int count = setup->max_keycode - setup->min_keycode + 1;
    auto mapping =
        replyOf(c, xcb_get_keyboard_mapping(c, setup->min_keycode, static_cast<uint8_t>(count)),
                xcb_get_keyboard_mapping_reply);
    if (!mapping) {
        return false;
    }
    const xcb_keysym_t* keysyms = xcb_get_keyboard_mapping_keysyms(mapping.get());
    const int perCode = mapping->keysyms_per_keycode;
    for (int level = 0; level < qMin(perCode, 2); ++level) {
        for (int i = 0; i < count; ++i) {
            if (keysyms[i * perCode + level] == keysym) {
                xcb_test_fake_input(c, press ? XCB_KEY_PRESS : XCB_KEY_RELEASE,
                                    static_cast<uint8_t>(first + i), XCB_CURRENT_TIME, XCB_NONE, 0,
                                    0, 0);
                xcb_flush(c);
                return true;
            }
        }
    }
    return false;
}

Pressed pressKeysInto(quint32 window, std::initializer_list<quint32> keysyms) {
    xcb_connection_t* c = qtConnection();
    if (!c || !hasXTest()) {
        return Pressed::failed;
    }
    // While the server is ours, no window manager or program can move the
    // focus; the user's own input still could, but that is the user's.
    xcb_grab_server(c);
    const auto ungrab = qScopeGuard([c] {
        xcb_ungrab_server(c);
        xcb_flush(c);
    });
    if (focusedClient(c) != window) {
        return Pressed::focusMoved;
    }
    releaseHeldModifiers();
    for (const quint32 keysym : keysyms) {
        if (!fakeKey(keysym, true)) {
            return Pressed::failed;
        }
    }
    return Pressed::yes;
}

} // namespace X11Desktop

namespace WindowHints {

QRect screenGeometry(QWindow* window) {
    xcb_connection_t* c = qtConnection();
    if (!c || !window) {
        return {};
    }
    const auto id = static_cast<xcb_window_t>(window->winId());
    auto geometry = replyOf(c, xcb_get_geometry(c, id), xcb_get_geometry_reply);
    auto origin = replyOf(c, xcb_translate_coordinates(c, id, rootWindow(c), 0, 0),
                          xcb_translate_coordinates_reply);
    if (!geometry || !origin) {
        return {};
    }
    // X reports device pixels; Qt places windows in device-independent ones.
    const qreal ratio = window->devicePixelRatio();
    return QRect(qRound(origin->dst_x / ratio), qRound(origin->dst_y / ratio),
                 qRound(geometry->width / ratio), qRound(geometry->height / ratio));
}

namespace {

// Adds or removes _NET_WM_STATE flags of one of our windows.
void changeWindowState(QWindow* window, std::initializer_list<const char*> names, bool add) {
    xcb_connection_t* c = qtConnection();
    if (!c || !window) {
        return;
    }
    const auto id = static_cast<xcb_window_t>(window->winId());
    const xcb_atom_t state = atom(c, "_NET_WM_STATE");
    QList<xcb_atom_t> flags;
    for (const char* name : names) {
        flags << atom(c, name);
    }
    auto attributes = replyOf(c, xcb_get_window_attributes(c, id), xcb_get_window_attributes_reply);
    if (!attributes) {
        return;
    }
    if (attributes->map_state != XCB_MAP_STATE_UNMAPPED) {
        // A mapped window's state belongs to the window manager: ask it.
        xcb_client_message_event_t event{};
        event.response_type = XCB_CLIENT_MESSAGE;
        event.format = 32;
        event.window = id;
        event.type = state;
        event.data.data32[0] = add ? 1 : 0; // _NET_WM_STATE_ADD / _REMOVE
        event.data.data32[1] = flags.value(0);
        event.data.data32[2] = flags.value(1);
        event.data.data32[3] = 1; // from a normal application
        xcb_send_event(c, 0, rootWindow(c),
                       XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                       reinterpret_cast<const char*>(&event));
        xcb_flush(c);
        return;
    }
    // Before mapping, the property itself is the request; Qt keeps atoms it
    // finds there when it adds its own.
    auto current = replyOf(c, xcb_get_property(c, 0, id, state, XCB_ATOM_ATOM, 0, 1024),
                           xcb_get_property_reply);
    QList<xcb_atom_t> atoms;
    if (current && current->format == 32) {
        const auto* data = static_cast<const xcb_atom_t*>(xcb_get_property_value(current.get()));
        atoms = QList<xcb_atom_t>(data, data + xcb_get_property_value_length(current.get()) / 4);
    }
    for (xcb_atom_t flag : flags) {
        atoms.removeAll(flag);
        if (add) {
            atoms << flag;
        }
    }
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, id, state, XCB_ATOM_ATOM, 32,
                        static_cast<uint32_t>(atoms.size()), atoms.constData());
    xcb_flush(c);
}

} // namespace

void setSkipTaskbar(QWindow* window, bool skip) {
    changeWindowState(window, {"_NET_WM_STATE_SKIP_TASKBAR", "_NET_WM_STATE_SKIP_PAGER"}, skip);
}

void setSticky(QWindow* window, bool sticky) {
    changeWindowState(window, {"_NET_WM_STATE_STICKY"}, sticky);
}

} // namespace WindowHints
