/*
 * Runs the shortcut manager against a real X server, with key presses sent through XTEST by
 * xdotool; their effects show up as log lines. Whether a grab is held is checked from a second X
 * connection, whose own grab fails with HotKeyRegistry::keyTaken when the key is already taken.
 * Each test creates the shared manager, and the manager grabs when it is created, so some tests
 * arrange other grabs, a selection owner or a fake speech server first. The fixture skips without
 * an X display that has XTEST, and installs a fake desktop and a fake audio engine. It kills
 * helper processes before the isolated teardown, where the manager lets go of its grabs.
 */
#include "models/AppState.h"
#include "platform/HotKeyRegistry.h"
#include "platform/linux/X11Desktop.h"
#include "services/playback/AudioPlayerManager.h"
#include "services/shortcuts/KeyboardShortcutManager.h"
#include "services/shortcuts/KeyboardShortcutPreferences.h"
#include "support/FakeAudioEngine.h"
#include "support/FakeHttpServer.h"
#include "support/LogCapture.h"
#include "support/test_helpers.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QProcess>

#include <cstdlib>
#include <memory>
#include <string>

#include <xcb/xcb.h>

// Real grabs on the test's own Xvfb display, pressed through XTEST with
// xdotool.
namespace {

// Masks for Shift and for mod4, which the tests treat as Super, as in the default Super+Shift
// combinations.
constexpr uint16_t xShift = XCB_MOD_MASK_SHIFT;
constexpr uint16_t xSuper = XCB_MOD_MASK_4;

// What the X server holds down, for failure messages: the modifier and
// button mask and the keys that are pressed.
std::string keyboardState() {
    // A separate connection, closed before returning; if it fails, the result says so instead of
    // reading any state.
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(c)) {
        xcb_disconnect(c);
        return "no X connection";
    }
    std::string out;
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    if (auto* pointer = xcb_query_pointer_reply(c, xcb_query_pointer(c, root), nullptr)) {
        out += "state mask " + std::to_string(pointer->mask);
        std::free(pointer);
    }
    if (auto* keymap = xcb_query_keymap_reply(c, xcb_query_keymap(c), nullptr)) {
        out += ", keys down:";
        // The keymap reply is 32 bytes, one bit per key code, so bit b of byte n stands for key
        // code n*8+b.
        for (int byte = 0; byte < 32; ++byte) {
            for (int bit = 0; bit < 8; ++bit) {
                if (keymap->keys[byte] & (1 << bit)) {
                    out += " " + std::to_string(byte * 8 + bit);
                }
            }
        }
        std::free(keymap);
    }
    xcb_disconnect(c);
    return out;
}

// Another X client, with a connection of its own.
class OtherClient {
public:
    // xcb_connect returns a connection object even on failure, and that failure shows only through
    // isConnected, which tests assert before grabbing.
    OtherClient()
        : m_connection(xcb_connect(nullptr, nullptr)) {}
    ~OtherClient() { xcb_disconnect(m_connection); }

    bool isConnected() const { return xcb_connection_has_error(m_connection) == 0; }

    // Grabs the key that produces `keysym` with `modifiers` on the root
    // window; the X error code, 0 on success.
    int grab(xcb_keysym_t keysym, uint16_t modifiers) {
        const xcb_keycode_t keycode = keycodeOf(keysym);
        // -1 for a keysym that no key produces, kept apart from 0 (success) and from X error
        // codes.
        if (keycode == 0) {
            return -1;
        }
        // The checked request, followed by xcb_request_check, waits for the server's answer, so a
        // key someone else holds comes back as an error code right away.
        const xcb_void_cookie_t cookie = xcb_grab_key_checked(
            m_connection, 0, root(), modifiers, keycode, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC);
        xcb_generic_error_t* error = xcb_request_check(m_connection, cookie);
        const int code = error ? error->error_code : 0;
        std::free(error);
        return code;
    }

    void ungrab(xcb_keysym_t keysym, uint16_t modifiers) {
        // Unchecked, but flushed so the server has the ungrab before the next request from this
        // client.
        xcb_ungrab_key(m_connection, keycodeOf(keysym), root(), modifiers);
        xcb_flush(m_connection);
    }

private:
    xcb_window_t root() const {
        return xcb_setup_roots_iterator(xcb_get_setup(m_connection)).data->root;
    }

    // Compares only the first keysym of each key code, the one without Shift, which is where the
    // lowercase letters the tests pass are found; the first match in key-code order wins.
    xcb_keycode_t keycodeOf(xcb_keysym_t keysym) {
        const xcb_setup_t* setup = xcb_get_setup(m_connection);
        // Asks for the whole key-code range the server reports, with the count narrowed to uint8_t
        // for the request.
        const int count = setup->max_keycode - setup->min_keycode + 1;
        xcb_get_keyboard_mapping_reply_t* reply = xcb_get_keyboard_mapping_reply(
            m_connection,
            xcb_get_keyboard_mapping(m_connection, setup->min_keycode, static_cast<uint8_t>(count)),
            nullptr);
        if (!reply) {
            return 0;
        }
        const xcb_keysym_t* keysyms = xcb_get_keyboard_mapping_keysyms(reply);
        xcb_keycode_t found = 0;
        for (int i = 0; i < count && found == 0; ++i) {
            if (keysyms[i * reply->keysyms_per_keycode] == keysym) {
                found = static_cast<xcb_keycode_t>(setup->min_keycode + i);
            }
        }
        std::free(reply);
        return found;
    }

    xcb_connection_t* m_connection;
};

class ShortcutsX11Test : public IsolatedTest {
protected:
    void SetUp() override {
        IsolatedTest::SetUp();
        if (!X11Desktop::isAvailable() || !X11Desktop::hasXTest()) {
            GTEST_SKIP() << "needs an X11 display with XTEST";
        }
        desktop = &installFake<Desktop, FakeDesktop>();
        FakeAudioEngine::installInSharedPlayer();
    }

    void TearDown() override {
        // Helpers such as xsel run until killed; each is killed and waited for, up to three
        // seconds, before the base teardown runs.
        for (auto& process : processes) {
            process->kill();
            process->waitForFinished(3000);
        }
        processes.clear();
        IsolatedTest::TearDown(); // the manager lets go of its grabs
    }

    static KeyboardShortcutManager& manager() { return KeyboardShortcutManager::shared(); }

    static void press(const QString& keys) {
        runTool(QStringLiteral("xdotool"), {QStringLiteral("key"), keys});
    }

    // Another X client (xsel) owns PRIMARY with `text` until the test ends.
    void selectElsewhere(const QString& text) {
        // --nodetach keeps xsel as this QProcess's child so teardown can kill it. Closing the
        // write channel ends its input, and it then holds the text as PRIMARY.
        auto process = std::make_unique<QProcess>();
        process->start(QStringLiteral("xsel"),
                       {QStringLiteral("--nodetach"), QStringLiteral("-p"), QStringLiteral("-i")});
        ASSERT_TRUE(process->waitForStarted(5000));
        process->write(text.toUtf8());
        process->closeWriteChannel();
        processes.push_back(std::move(process));
        // Waits until this application sees the text as its selection, so a later press cannot
        // arrive before xsel owns PRIMARY.
        ASSERT_TRUE(waitUntil(
            [&] { return QGuiApplication::clipboard()->text(QClipboard::Selection) == text; }));
    }

    FakeDesktop* desktop = nullptr;
    std::vector<std::unique_ptr<QProcess>> processes;
};

} // namespace

// Creating the manager grabs every default in registrationOrder, with no failure logged. The other
// client then fails even with Caps Lock added, so the lock variants were grabbed too.
TEST_F(ShortcutsX11Test, AllFifteenDefaultsAreGrabbedInOrder) {
    LogCapture log;
    manager();
    EXPECT_EQ(manager().hotKeys(), KeyboardShortcutManager::registrationOrder());
    EXPECT_TRUE(log.consoleLines().filter("Failed to register").isEmpty())
        << log.consoleLines().join('\n').toStdString();

    // Another program cannot have them, with or without Caps Lock.
    OtherClient other;
    ASSERT_TRUE(other.isConnected());
    EXPECT_EQ(other.grab('r', xShift | xSuper), HotKeyRegistry::keyTaken);
    EXPECT_EQ(other.grab('r', xShift | xSuper | XCB_MOD_MASK_LOCK), HotKeyRegistry::keyTaken);
    EXPECT_EQ(other.grab('s', xSuper | XCB_MOD_MASK_1), HotKeyRegistry::keyTaken); // ⌥⌘S
}

// The speech request's input must be the text selected in the other program. The 22 in the log is
// that text's length in characters, and the chat endpoint is set to fail with a 500 answer.
TEST_F(ShortcutsX11Test, SuperShiftRReadsTheTextSelectedInAnotherProgram) {
    FakeHttpServer openAI;
    openAI.on("POST", "/v1/audio/speech",
              FakeResponse::bytes(200, "ID3 not really audio", "audio/mpeg"));
    openAI.on("POST", "/v1/chat/completions", FakeResponse::json(500, R"({"error":"down"})"));
    setEnv("OPENAI_BASE_URL", openAI.url("/v1").toString().toUtf8());
    setEnv("OPENAI_API_KEY", "test-key");
    store({{QStringLiteral("onboardingCompleted"), true}});
    selectElsewhere(QStringLiteral("Read me from elsewhere"));
    manager();

    LogCapture log;
    press(QStringLiteral("super+shift+r"));
    ASSERT_TRUE(
        waitUntil([&] { return !openAI.requests("POST", "/v1/audio/speech").isEmpty(); }, 15000))
        << log.consoleLines().join('\n').toStdString();
    EXPECT_EQ(openAI.requests("POST", "/v1/audio/speech")
                  .first()
                  .json()
                  .object()
                  .value("input")
                  .toString(),
              "Read me from elsewhere");
    EXPECT_TRUE(appearInOrder(log.consoleLines(), {"🎯 READ ALOUD SHORTCUT TRIGGERED",
                                                   "✅ Successfully captured 22 characters"}));
}

// A key held by another client makes only readSummary fail, leaving 14 of 15 registered. Grabbing
// the Caps Lock variant afterwards succeeds, which shows the manager kept none of that key's
// variants, and other shortcuts still fire.
TEST_F(ShortcutsX11Test, AKeyHeldByAnotherProgramFailsAloneAndTheOthersWork) {
    OtherClient other;
    ASSERT_TRUE(other.isConnected());
    ASSERT_EQ(other.grab('h', xShift | xSuper), 0); // ⇧⌘H, read summary

    LogCapture log;
    manager();
    EXPECT_TRUE(log.hasConsoleLine("⚠️ Failed to register hotkey readSummary: 10"))
        << log.consoleLines().join('\n').toStdString();
    EXPECT_FALSE(manager().hotKeys().contains(HotKeyID::readSummary));
    EXPECT_EQ(manager().hotKeys().size(), 14);

    // None of its variants stay behind: once the other program lets go,
    // the key with Caps Lock is free as well.
    other.ungrab('h', xShift | xSuper);
    EXPECT_EQ(other.grab('h', xShift | xSuper | XCB_MOD_MASK_LOCK), 0);

    press(QStringLiteral("super+shift+q"));
    EXPECT_TRUE(waitUntil([&] { return log.hasConsoleLine("🎯 Ask Question shortcut triggered"); }))
        << keyboardState();
}

// Each lock is toggled on, the shortcut pressed, then the lock toggled off again, so the next
// round and later tests start with both locks off.
TEST_F(ShortcutsX11Test, PressesCountWithCapsLockOrNumLockOn) {
    manager();
    for (const char* lock : {"Caps_Lock", "Num_Lock"}) {
        SCOPED_TRACE(lock);
        LogCapture log;
        press(QString::fromLatin1(lock));
        press(QStringLiteral("super+shift+q"));
        press(QString::fromLatin1(lock)); // off again
        EXPECT_TRUE(waitUntil([&] {
            return log.hasConsoleLine("🎯 Ask Question shortcut triggered");
        })) << keyboardState();
    }
}

// Auto-repeat sends repeated key events while the keys are held; exactly one Ask Question line
// shows that the held combination counted once.
TEST_F(ShortcutsX11Test, HoldingTheKeysDownIsOnePress) {
    manager();
    LogCapture log;
    // Held past the X server's auto-repeat delay (660 ms by default).
    runTool(QStringLiteral("xdotool"),
            {QStringLiteral("keydown"), QStringLiteral("super+shift+q"), QStringLiteral("sleep"),
             QStringLiteral("1"), QStringLiteral("keyup"), QStringLiteral("super+shift+q")});
    // Presses arrive in order: once a later one is heard, the held one is done.
    press(QStringLiteral("super+shift+t"));
    ASSERT_TRUE(
        waitUntil([&] { return log.hasConsoleLine("🎯 Summarize Text shortcut triggered"); }));
    EXPECT_EQ(log.consoleLines().count("🎯 Ask Question shortcut triggered"), 1)
        << log.consoleLines().join('\n').toStdString();
}

// Changing a shortcut through the preferences makes the manager register again. The old
// Super+Shift+Q grab is released, and the new combination, key code 3 with Ctrl and Alt, is held.
TEST_F(ShortcutsX11Test, ChangedShortcutsAreGrabbedAgain) {
    manager();
    LogCapture log;
    KeyboardShortcutPreferences::shared().setShortcut({3, 0x1000 | 0x800}, "askQuestion"); // ⌃⌥F
    EXPECT_TRUE(log.hasConsoleLine("🔄 Keyboard shortcuts changed - re-registering..."));

    // The old key is free again; the new one is ours.
    OtherClient other;
    ASSERT_TRUE(other.isConnected());
    EXPECT_EQ(other.grab('q', xShift | xSuper), 0);
    EXPECT_EQ(other.grab('f', XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_1), HotKeyRegistry::keyTaken);
    other.ungrab('q', xShift | xSuper);

    log.clear();
    press(QStringLiteral("ctrl+alt+f"));
    EXPECT_TRUE(waitUntil([&] { return log.hasConsoleLine("🎯 Ask Question shortcut triggered"); }))
        << keyboardState();
}

TEST_F(ShortcutsX11Test, KeysFollowTheLabelsOfANewLayout) {
    // The echo prints only when setxkbmap succeeds, so a missing tool or a failed switch both lead
    // to the skip.
    if (runTool(QStringLiteral("sh"),
                {QStringLiteral("-c"), QStringLiteral("setxkbmap fr && echo ok")})
            .trimmed() != QStringLiteral("ok")) {
        GTEST_SKIP() << "setxkbmap cannot switch layouts here";
    }
    // The destructor switches back to the us layout on every way out of the test, including
    // assertions that return early.
    struct Restore {
        ~Restore() { runTool(QStringLiteral("setxkbmap"), {QStringLiteral("us")}); }
    } restore;
    manager();
    LogCapture log;
    // On a French keyboard A sits where Q is on an American one.
    press(QStringLiteral("super+shift+a"));
    EXPECT_TRUE(waitUntil([&] {
        return log.hasConsoleLine("🎯 Read Selected Text shortcut triggered");
    })) << keyboardState();

    runTool(QStringLiteral("setxkbmap"), {QStringLiteral("us")});
    // Once the change is noticed, W (download) is grabbed where an American
    // keyboard has it; on a French one that key is Z, which nothing uses.
    OtherClient other;
    ASSERT_TRUE(other.isConnected());
    // Polls until the other client's grab of Super+Shift+W fails as taken, which shows the manager
    // grabbed again for the us layout. A grab that succeeds is undone at once, so the manager can
    // still take the key.
    EXPECT_TRUE(waitUntil([&] {
        const int status = other.grab('w', xShift | xSuper);
        if (status == 0) {
            other.ungrab('w', xShift | xSuper);
        }
        return status == HotKeyRegistry::keyTaken;
    }));
    log.clear();
    press(QStringLiteral("super+shift+q"));
    EXPECT_TRUE(waitUntil([&] { return log.hasConsoleLine("🎯 Ask Question shortcut triggered"); }))
        << keyboardState();
    // The Q key was readSelectedText's under the French layout; after the switch it must trigger
    // only Ask Question.
    EXPECT_FALSE(log.hasConsoleLine("🎯 Read Selected Text shortcut triggered"));
}
