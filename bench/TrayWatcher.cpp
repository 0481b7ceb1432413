/*
 * Watches an X server through XCB for the moment a given process's tray icon appears. The
 * constructor subscribes to substructure events on the first screen's root window and hands the
 * connection's socket to a QSocketNotifier, whose activation drains pending events into handle().
 * When a window whose _NET_WM_PID equals the watched pid is reparented away from the root, it
 * becomes a candidate. Its map, or an already mapped state, then calls shown(), which resets the
 * watch and emits iconShown. hasTray() asks the server who owns the tray selection atom.
 */
#include "TrayWatcher.h"

#include <QByteArray>
#include <QSet>
#include <QSocketNotifier>

#include <cstdlib>
#include <xcb/xcb.h>

namespace {

// XCB replies and events are allocated with malloc and must be released with free, which this
// deleter does.
template <typename T> using Reply = std::unique_ptr<T, decltype(&std::free)>;

template <typename T> Reply<T> adopt(T* reply) {
    return Reply<T>(reply, &std::free);
}

} // namespace

class TrayWatcher::Private {
public:
    explicit Private(TrayWatcher* watcher)
        : q(watcher) {
        // A null display name makes XCB use the DISPLAY environment variable.
        connection = xcb_connect(nullptr, nullptr);
        // On failure the connection is dropped and left null. No notifier is then created, and
        // isConnected() reports false.
        if (xcb_connection_has_error(connection)) {
            xcb_disconnect(connection);
            connection = nullptr;
            return;
        }
        // Only the first screen's root is watched.
        root = xcb_setup_roots_iterator(xcb_get_setup(connection)).data->root;
        pidAtom = atom("_NET_WM_PID");
        trayAtom = atom("_NET_SYSTEM_TRAY_S0");
        // Substructure notify on the root reports reparents of the root's children, and the watch
        // starts from those reparents.
        const uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
        xcb_change_window_attributes(connection, root, XCB_CW_EVENT_MASK, &mask);
        xcb_flush(connection);
        notifier = std::make_unique<QSocketNotifier>(xcb_get_file_descriptor(connection),
                                                     QSocketNotifier::Read);
        QObject::connect(notifier.get(), &QSocketNotifier::activated, q, [this] { drain(); });
    }

    ~Private() {
        // The notifier is destroyed before the disconnect, so it never watches a descriptor that
        // has been closed.
        notifier.reset();
        if (connection) {
            xcb_disconnect(connection);
        }
    }

    xcb_atom_t atom(const char* name) const {
        const auto reply = adopt(xcb_intern_atom_reply(
            connection, xcb_intern_atom(connection, 0, static_cast<uint16_t>(qstrlen(name)), name),
            nullptr));
        // Without a reply the atom is XCB_ATOM_NONE.
        return reply ? reply->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
    }

    qint64 pidOf(xcb_window_t window) const {
        const auto reply = adopt(xcb_get_property_reply(
            connection, xcb_get_property(connection, 0, window, pidAtom, XCB_ATOM_CARDINAL, 0, 1),
            nullptr));
        // Asks for a single 32-bit item. A missing, wrongly formatted or short property gives -1.
        if (!reply || reply->format != 32 || xcb_get_property_value_length(reply.get()) < 4) {
            return -1;
        }
        return *static_cast<const uint32_t*>(xcb_get_property_value(reply.get()));
    }

    bool isMapped(xcb_window_t window) const {
        const auto reply = adopt(xcb_get_window_attributes_reply(
            connection, xcb_get_window_attributes(connection, window), nullptr));
        return reply && reply->map_state != XCB_MAP_STATE_UNMAPPED;
    }

    void drain() {
        // Handles only events that are already queued or readable without blocking; the notifier
        // fires again when more arrive.
        while (xcb_generic_event_t* event = xcb_poll_for_event(connection)) {
            handle(event);
            std::free(event);
        }
    }

    void handle(xcb_generic_event_t* event) {
        // The top bit marks events sent by another client, so it is masked off and those events
        // are handled like any others.
        switch (event->response_type & 0x7f) {
        case XCB_REPARENT_NOTIFY: {
            const auto* reparent = reinterpret_cast<xcb_reparent_notify_event_t*>(event);
            // Reported to the root window: one of its children moved into
            // another window, as the tray does with an icon it embeds.
            if (reparent->event != root || reparent->parent == root || targetPid < 0 ||
                pidOf(reparent->window) != targetPid) {
                return;
            }
            // Remembered because the window may be mapped later, and that map arrives as a
            // MAP_NOTIFY naming this window.
            candidates.insert(reparent->window);
            const uint32_t mask = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
            // Inside the tray the window is no longer a child of the root, so its own map is
            // reported only through this mask set on the window itself.
            xcb_change_window_attributes(connection, reparent->window, XCB_CW_EVENT_MASK, &mask);
            // Mapped before our request reached the server: shown already.
            if (isMapped(reparent->window)) {
                shown();
            }
            break;
        }
        case XCB_MAP_NOTIFY: {
            const auto* map = reinterpret_cast<xcb_map_notify_event_t*>(event);
            if (candidates.contains(map->window)) {
                shown();
            }
            break;
        }
        default:
            break;
        }
    }

    // The watch is reset before the signal is emitted, so a later map of the same window is
    // ignored and a slot calling watchFor starts from a clean state.
    void shown() {
        const qint64 pid = targetPid;
        targetPid = -1;
        candidates.clear();
        emit q->iconShown(pid);
    }

    TrayWatcher* q;
    xcb_connection_t* connection = nullptr;
    xcb_window_t root = 0;
    xcb_atom_t pidAtom = XCB_ATOM_NONE;
    xcb_atom_t trayAtom = XCB_ATOM_NONE;
    std::unique_ptr<QSocketNotifier> notifier;
    // -1 means nothing is watched, and reparents are ignored until watchFor sets a pid.
    qint64 targetPid = -1;
    QSet<xcb_window_t> candidates;
};

TrayWatcher::TrayWatcher()
    : d(std::make_unique<Private>(this)) {}

TrayWatcher::~TrayWatcher() = default;

bool TrayWatcher::isConnected() const {
    return d->connection != nullptr;
}

bool TrayWatcher::hasTray() const {
    if (!d->connection) {
        return false;
    }
    const auto reply = adopt(xcb_get_selection_owner_reply(
        d->connection, xcb_get_selection_owner(d->connection, d->trayAtom), nullptr));
    // The reply may have brought events along; look at them now.
    d->drain();
    return reply && reply->owner != XCB_NONE;
}

// Clearing the candidates means a window found for the former pid no longer counts.
void TrayWatcher::watchFor(qint64 pid) {
    d->targetPid = pid;
    d->candidates.clear();
    // Events already read but not yet looked at belong to the new pid too.
    if (d->connection) {
        d->drain();
    }
}
