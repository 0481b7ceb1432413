#include "platform/HotKeyRegistry.h"

#include "platform/linux/HotKeyMapping.h"
#include "platform/linux/XcbReplies.h"

#include "core/Log.h"

#include <QAbstractNativeEventFilter>
#include <QByteArray>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QTimer>

#include <cstdlib>

#include <xcb/xcb.h>

namespace {

using namespace HotKeyMapping;

using Xcb::qtConnection;
using Xcb::replyOf;

// The server's keyboard, as far as hot keys need it.
struct KeyboardTables {
    QList<quint32> keysyms;
    int perKeycode = 0;
    int firstKeycode = 0;
    ModifierMasks masks;
};

std::optional<KeyboardTables> readKeyboardTables(xcb_connection_t* c) {
    const xcb_setup_t* setup = xcb_get_setup(c);
    const int count = setup->max_keycode - setup->min_keycode + 1;
    auto mapping =
        replyOf(c, xcb_get_keyboard_mapping(c, setup->min_keycode, static_cast<uint8_t>(count)),
                xcb_get_keyboard_mapping_reply);
    auto modifiers = replyOf(c, xcb_get_modifier_mapping(c), xcb_get_modifier_mapping_reply);
    if (!mapping || !modifiers) {
        return std::nullopt;
    }
    KeyboardTables tables;
    const xcb_keysym_t* keysyms = xcb_get_keyboard_mapping_keysyms(mapping.get());
    tables.keysyms =
        QList<quint32>(keysyms, keysyms + xcb_get_keyboard_mapping_keysyms_length(mapping.get()));
    tables.perKeycode = mapping->keysyms_per_keycode;
    tables.firstKeycode = setup->min_keycode;
    const xcb_keycode_t* codes = xcb_get_modifier_mapping_keycodes(modifiers.get());
    const QList<quint8> modifierKeycodes(
        codes, codes + xcb_get_modifier_mapping_keycodes_length(modifiers.get()));
    tables.masks = discoverModifierMasks(modifierKeycodes, modifiers->keycodes_per_modifier,
                                         tables.keysyms, tables.perKeycode, tables.firstKeycode);
    return tables;
}

// Grabs on the root window of Qt's own X connection. Presses reach us
// through Qt's event stream; every grab is made four times so that Caps
// Lock and Num Lock do not disable it.
class X11HotKeyRegistry final : public HotKeyRegistry, public QAbstractNativeEventFilter {
public:
    X11HotKeyRegistry()
        : m_connection(qtConnection()) {
        if (!m_connection) {
            return;
        }
        m_root = xcb_setup_roots_iterator(xcb_get_setup(m_connection)).data->root;
        static const char xkbExtension[] = "XKEYBOARD";
        auto xkb = replyOf(
            m_connection, xcb_query_extension(m_connection, sizeof(xkbExtension) - 1, xkbExtension),
            xcb_query_extension_reply);
        m_xkbEvent = xkb && xkb->present ? xkb->first_event : 0;
        QCoreApplication::instance()->installNativeEventFilter(this);
    }

    ~X11HotKeyRegistry() override {
        if (!m_connection) {
            return;
        }
        if (QCoreApplication::instance()) {
            QCoreApplication::instance()->removeNativeEventFilter(this);
        }
        for (const Grab& grab : std::as_const(m_grabs)) {
            ungrab(grab);
        }
        xcb_flush(m_connection);
    }

    int registerHotKey(quint32 id, quint32 keyCode, quint32 modifiers) override {
        if (!m_connection) {
            if (!m_warnedNoDisplay) {
                m_warnedNoDisplay = true;
                Log::warning(
                    Log::Area::shortcuts,
                    QStringLiteral("⚠️ Global hot keys need an X11 session; bind \"lectoria "
                                   "--read-aloud\" and \"lectoria --read-summary\" to keys in "
                                   "the desktop's settings instead"));
            }
            return noDisplay;
        }
        unregisterHotKey(id);
        Grab grab{id, keyCode, modifiers, 0, 0, {}};
        const int status = establish(grab);
        if (status == noError) {
            m_grabs << grab;
        }
        return status;
    }

    void unregisterHotKey(quint32 id) override {
        for (qsizetype i = 0; i < m_grabs.size(); ++i) {
            if (m_grabs[i].id == id) {
                ungrab(m_grabs[i]);
                xcb_flush(m_connection);
                m_grabs.removeAt(i);
                return;
            }
        }
    }

    std::optional<quint32> unshiftedKeysym(quint32 nativeScanCode) override {
        const KeyboardTables* keyboard = m_connection ? tables() : nullptr;
        if (!keyboard) {
            return std::nullopt;
        }
        return HotKeyMapping::unshiftedKeysym(nativeScanCode, keyboard->keysyms,
                                              keyboard->perKeycode, keyboard->firstKeycode);
    }

    bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr*) override {
        if (eventType != "xcb_generic_event_t") {
            return false;
        }
        auto* event = static_cast<xcb_generic_event_t*>(message);
        const uint8_t type = event->response_type & 0x7f;
        if (type == XCB_KEY_PRESS) {
            return keyPressed(*reinterpret_cast<xcb_key_press_event_t*>(event));
        }
        if (type == XCB_KEY_RELEASE) {
            const auto* key = reinterpret_cast<xcb_key_release_event_t*>(event);
            if (key->event != m_root || !isGrabbed(key->detail)) {
                return false;
            }
            // Matched by keycode only: people let go of Shift before R.
            m_lastRelease.insert(key->detail, key->time);
            return true;
        }
        // A new layout or keymap moves the labels to other keys. Qt needs
        // these events too.
        const bool xkbKeyboardChange =
            m_xkbEvent != 0 && type == m_xkbEvent &&
            (reinterpret_cast<const uint8_t*>(event)[1] == xkbNewKeyboardNotify ||
             reinterpret_cast<const uint8_t*>(event)[1] == xkbMapNotify);
        if (type == XCB_MAPPING_NOTIFY || xkbKeyboardChange) {
            keyboardChanged();
        }
        return false;
    }

private:
    static constexpr uint8_t xkbNewKeyboardNotify = 0;
    static constexpr uint8_t xkbMapNotify = 1;

    struct Grab {
        quint32 id = 0;
        quint32 keyCode = 0;
        quint32 modifiers = 0;
        quint8 keycode = 0; // 0: not grabbed now
        quint16 state = 0;
        QList<quint16> variants;
    };

    const KeyboardTables* tables() {
        if (!m_tables) {
            m_tables = readKeyboardTables(m_connection);
        }
        return m_tables ? &*m_tables : nullptr;
    }

    bool isGrabbed(quint8 keycode) const {
        return std::any_of(m_grabs.cbegin(), m_grabs.cend(),
                           [keycode](const Grab& grab) { return grab.keycode == keycode; });
    }

    struct Placement {
        quint8 keycode = 0;
        quint16 state = 0;
    };

    // Where the shortcut's key and modifiers are on the current layout.
    std::optional<Placement> placementOf(const Grab& grab) {
        const KeyboardTables* keyboard = tables();
        const std::optional<quint32> keysym = keysymForKeyCode(grab.keyCode);
        const std::optional<quint8> keycode =
            keyboard && keysym ? keycodeForKeysym(*keysym, keyboard->keysyms, keyboard->perKeycode,
                                                  keyboard->firstKeycode)
                               : std::nullopt;
        if (!keycode) {
            return std::nullopt;
        }
        return Placement{*keycode, x11Modifiers(grab.modifiers, keyboard->masks)};
    }

    // Finds the key on the current layout and grabs it with every variant.
    int establish(Grab& grab) {
        const std::optional<Placement> placement = placementOf(grab);
        if (!placement) {
            return noSuchKey;
        }
        const KeyboardTables* keyboard = tables();
        const quint8 keycode = placement->keycode;
        const quint16 state = placement->state;
        for (const Grab& other : std::as_const(m_grabs)) {
            if (other.id != grab.id && other.keycode == keycode && other.state == state) {
                return keyTaken;
            }
        }
        const QList<quint16> variants = ignoredModifierVariants(keyboard->masks);
        QList<quint16> done;
        for (const quint16 variant : variants) {
            const xcb_void_cookie_t cookie =
                xcb_grab_key_checked(m_connection, 0, m_root, state | variant, keycode,
                                     XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC);
            if (xcb_generic_error_t* error = xcb_request_check(m_connection, cookie)) {
                const int code = error->error_code;
                std::free(error);
                for (const quint16 granted : std::as_const(done)) {
                    xcb_ungrab_key(m_connection, keycode, m_root, state | granted);
                }
                xcb_flush(m_connection);
                return code;
            }
            done << variant;
        }
        grab.keycode = keycode;
        grab.state = state;
        grab.variants = variants;
        return noError;
    }

    void ungrab(const Grab& grab) {
        if (grab.keycode == 0) {
            return;
        }
        for (const quint16 variant : grab.variants) {
            xcb_ungrab_key(m_connection, grab.keycode, m_root, grab.state | variant);
        }
    }

    bool keyPressed(const xcb_key_press_event_t& key) {
        if (key.event != m_root || !isGrabbed(key.detail)) {
            return false;
        }
        // Auto-repeat comes as a release and a press at the same moment.
        const auto lastRelease = m_lastRelease.constFind(key.detail);
        if (lastRelease != m_lastRelease.cend() && *lastRelease == key.time) {
            return true;
        }
        const quint16 ignored = lockMask | (m_tables ? m_tables->masks.numLock : 0);
        const quint16 state = key.state & 0xff & ~ignored;
        for (const Grab& grab : std::as_const(m_grabs)) {
            if (grab.keycode == key.detail && grab.state == state) {
                // Delivered once this event has been dealt with.
                QMetaObject::invokeMethod(
                    this, [this, id = grab.id] { emit hotKeyPressed(id); }, Qt::QueuedConnection);
                break;
            }
        }
        return true;
    }

    // Several notifications come with one change: re-grab once, afterwards.
    // Only keys that moved are let go and grabbed again. Notifications also
    // come when the same keymap arrives from another device (the first
    // synthetic key of an XTEST client), and a key pressed between an
    // ungrab and its grab would be lost.
    void keyboardChanged() {
        if (m_regrabPending) {
            return;
        }
        m_regrabPending = true;
        QTimer::singleShot(0, this, [this] {
            m_regrabPending = false;
            m_tables.reset();
            QList<Grab*> moved;
            for (Grab& grab : m_grabs) {
                const std::optional<Placement> placement = placementOf(grab);
                if (grab.keycode == 0 || !placement || placement->keycode != grab.keycode ||
                    placement->state != grab.state ||
                    ignoredModifierVariants(tables()->masks) != grab.variants) {
                    moved << &grab;
                }
            }
            for (Grab* grab : std::as_const(moved)) {
                ungrab(*grab);
                grab->keycode = 0;
            }
            for (Grab* grab : std::as_const(moved)) {
                const int status = establish(*grab);
                if (status != noError) {
                    Log::warning(Log::Area::shortcuts,
                                 QStringLiteral("⚠️ Hot key ") + QString::number(grab->id) +
                                     QStringLiteral(" lost after a keyboard change: ") +
                                     QString::number(status));
                }
            }
            xcb_flush(m_connection);
        });
    }

    xcb_connection_t* m_connection = nullptr;
    xcb_window_t m_root = 0;
    uint8_t m_xkbEvent = 0;
    std::optional<KeyboardTables> m_tables;
    QList<Grab> m_grabs;
    QHash<quint8, xcb_timestamp_t> m_lastRelease;
    bool m_regrabPending = false;
    bool m_warnedNoDisplay = false;
};

} // namespace

std::optional<quint32> HotKeyRegistry::keyCodeForKeysym(quint32 keysym) {
    return HotKeyMapping::keyCodeForKeysym(keysym);
}

std::unique_ptr<HotKeyRegistry> HotKeyRegistry::makeDefault() {
    return std::make_unique<X11HotKeyRegistry>();
}
