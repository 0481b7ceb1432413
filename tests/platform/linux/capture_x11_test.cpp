/*
 * Drives text capture against a real X server with XTEST. It checks reading PRIMARY from another
 * client, waiting for a slow or large selection, and falling back to a Ctrl+C copy through the
 * clipboard and restoring the clipboard afterwards. It also checks refusing that copy when the
 * focused window belongs to a terminal, and refusing a copy press once focus has moved from the
 * checked window. Selections come from xsel and xclip child processes, which the fixture keeps in
 * `owners` until TearDown kills them. SlowSelectionOwner is an in-process xcb client served by a
 * socket notifier on this thread's event loop. FakeTerminal is a child process that reports on
 * stdout the keys it receives. Each test builds a fresh TextCaptureService or uses
 * SelectionAccess::current() and waits for the result with waitUntil.
 */
#include "platform/SelectionAccess.h"
#include "platform/linux/X11Desktop.h"
#include "platform/linux/XcbReplies.h"
#include "services/pipeline/TextCaptureService.h"
#include "support/Futures.h"
#include "support/LogCapture.h"
#include "support/TestEnvironment.h"
#include "support/Wait.h"
#include "support/startup_helpers.h"

#include <QApplication>
#include <QClipboard>
#include <QFile>
#include <QImage>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QProcess>
#include <QSocketNotifier>
#include <QTimer>

#include <memory>

#include <xcb/xcb.h>

// Selections and keyboard focus on the test's own Xvfb display.
namespace {

using Result = std::optional<QString>;

// WM_CLASS holds instance and class, so the tests expect a list such as {name, name}. It is empty
// while the server has not yet settled the focus.
QStringList focusedClass() {
    return X11Desktop::windowClass(X11Desktop::focusedWindow());
}

// Blocks for the server's reply on the given connection. If the reply fails it returns
// XCB_ATOM_NONE; the reply is malloc'ed by xcb, hence std::free.
xcb_atom_t internAtom(xcb_connection_t* c, const char* name) {
    xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(
        c, xcb_intern_atom(c, 0, static_cast<uint16_t>(qstrlen(name)), name), nullptr);
    const xcb_atom_t found = reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
    std::free(reply);
    return found;
}

// Another X client that owns PRIMARY and answers its first request only
// after `firstAnswerMs`, from this thread's event loop, as a busy program
// does.
class SlowSelectionOwner : public QObject {
public:
    // Opens its own connection to the default display, separate from Qt's, and creates a 1x1
    // input-only window that listens for property changes.
    SlowSelectionOwner(const QByteArray& text, int firstAnswerMs)
        : m_text(text)
        , m_firstAnswerMs(firstAnswerMs)
        , m_c(xcb_connect(nullptr, nullptr)) {
        xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(m_c)).data;
        m_window = xcb_generate_id(m_c);
        const uint32_t events = XCB_EVENT_MASK_PROPERTY_CHANGE;
        xcb_create_window(m_c, XCB_COPY_FROM_PARENT, m_window, screen->root, 0, 0, 1, 1, 0,
                          XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK,
                          &events);
        m_utf8 = internAtom(m_c, "UTF8_STRING");
        m_targets = internAtom(m_c, "TARGETS");
        // Owned from a time of the server's, as owners do.
        xcb_change_property(m_c, XCB_PROP_MODE_APPEND, m_window, XCB_ATOM_WM_NAME, XCB_ATOM_STRING,
                            8, 0, nullptr);
        xcb_flush(m_c);
        // The zero-byte append above changes nothing, but the server answers with a PropertyNotify
        // whose time is a server timestamp. Ownership is then claimed with that time rather than
        // CurrentTime.
        xcb_timestamp_t time = XCB_CURRENT_TIME;
        // Other events are dropped until the PropertyNotify arrives. If the connection fails, the
        // wait returns null and the time stays XCB_CURRENT_TIME.
        while (xcb_generic_event_t* event = xcb_wait_for_event(m_c)) {
            // Masking with 0x7f clears the bit the server sets on events delivered through
            // SendEvent.
            const bool stamped = (event->response_type & 0x7f) == XCB_PROPERTY_NOTIFY;
            if (stamped) {
                time = reinterpret_cast<xcb_property_notify_event_t*>(event)->time;
            }
            std::free(event);
            if (stamped) {
                break;
            }
        }
        xcb_set_selection_owner(m_c, m_window, XCB_ATOM_PRIMARY, time);
        xcb_flush(m_c);
        // The notifier calls serve whenever the connection's socket is readable, so requests are
        // answered only while this thread's event loop runs.
        m_notifier = new QSocketNotifier(xcb_get_file_descriptor(m_c), QSocketNotifier::Read, this);
        connect(m_notifier, &QSocketNotifier::activated, this, &SlowSelectionOwner::serve);
    }
    ~SlowSelectionOwner() override {
        // The notifier is deleted before the connection closes, so it never watches a closed
        // descriptor.
        delete m_notifier;
        xcb_disconnect(m_c);
    }

    // The number of SelectionRequest events seen, read by the tests.
    int requests = 0;

private:
    void serve() {
        // One readable socket can carry several events, so the queue is drained fully. Only
        // selection requests are acted on.
        while (xcb_generic_event_t* event = xcb_poll_for_event(m_c)) {
            if ((event->response_type & 0x7f) == XCB_SELECTION_REQUEST) {
                // The event is copied by value because it is freed below, before a delayed answer
                // runs.
                const auto request = *reinterpret_cast<xcb_selection_request_event_t*>(event);
                // Only the first request waits m_firstAnswerMs. With 0 the answer is still
                // deferred to the event loop by the timer. Later requests are answered at once.
                if (requests++ == 0) {
                    QTimer::singleShot(m_firstAnswerMs, this, [this, request] { answer(request); });
                } else {
                    answer(request);
                }
            }
            std::free(event);
        }
    }

    // Echoes the request in a SelectionNotify. TARGETS gets a list of two atoms in format 32.
    // UTF8_STRING gets the whole text in one property, in format 8 with a length in bytes and no
    // INCR. Any other target is refused by setting the property to NONE.
    void answer(const xcb_selection_request_event_t& request) {
        xcb_selection_notify_event_t notify{};
        notify.response_type = XCB_SELECTION_NOTIFY;
        notify.time = request.time;
        notify.requestor = request.requestor;
        notify.selection = request.selection;
        notify.target = request.target;
        notify.property = request.property;
        if (request.target == m_targets) {
            const xcb_atom_t targets[] = {m_targets, m_utf8};
            xcb_change_property(m_c, XCB_PROP_MODE_REPLACE, request.requestor, request.property,
                                XCB_ATOM_ATOM, 32, 2, targets);
        } else if (request.target == m_utf8) {
            xcb_change_property(m_c, XCB_PROP_MODE_REPLACE, request.requestor, request.property,
                                m_utf8, 8, static_cast<uint32_t>(m_text.size()),
                                m_text.constData());
        } else {
            notify.property = XCB_NONE;
        }
        // With an empty event mask, the server delivers the event to the client that created the
        // requestor window.
        xcb_send_event(m_c, 0, request.requestor, XCB_EVENT_MASK_NO_EVENT,
                       reinterpret_cast<const char*>(&notify));
        xcb_flush(m_c);
    }

    // The UTF-8 bytes served unchanged as UTF8_STRING.
    QByteArray m_text;
    int m_firstAnswerMs;
    xcb_connection_t* m_c;
    xcb_window_t m_window = XCB_NONE;
    xcb_atom_t m_utf8 = XCB_ATOM_NONE;
    xcb_atom_t m_targets = XCB_ATOM_NONE;
    QSocketNotifier* m_notifier = nullptr;
};

// A terminal of the test's (fake_terminal): it holds a pseudo-terminal's
// master side, runs a command on it, takes the focus and says what reaches it.
class FakeTerminal {
public:
    explicit FakeTerminal(const QStringList& arguments) {
        // FAKE_TERMINAL is a path supplied by the build.
        m_process.start(QStringLiteral(FAKE_TERMINAL), arguments);
        EXPECT_TRUE(m_process.waitForStarted(5000));
    }
    ~FakeTerminal() {
        // Killed and waited for so that no child outlives the test.
        m_process.kill();
        m_process.waitForFinished(3000);
    }
    bool hasSaid(const QByteArray& line) {
        // All stdout so far accumulates in m_said, so a line once said stays found on later calls.
        m_said += m_process.readAllStandardOutput();
        return m_said.contains(line);
    }
    // Ready, with the keyboard focus on its window (of class `name`).
    bool waitFocused(const QString& name) {
        // First the program's "ready " line, then the focus, whose WM_CLASS must show `name` as
        // both instance and class.
        return waitUntil([&] { return hasSaid("ready "); }) && waitUntil([&] {
                   return focusedClass() == QStringList{name, name};
               });
    }
    // Whether a Ctrl+C reached it since the last look, known once a key
    // typed now has: it comes after anything sent before.
    bool gotCtrlC() {
        // Typed through XTest into whatever has focus. The wait below then looks for "key x" only
        // after m_looked.
        EXPECT_TRUE(X11Desktop::fakeKey(0x78 /* x */, true));
        EXPECT_TRUE(X11Desktop::fakeKey(0x78, false));
        EXPECT_TRUE(waitUntil([&] {
            // An empty needle, used only to pull in pending output.
            hasSaid({});
            return m_said.indexOf("key x", m_looked) >= 0;
        }));
        const bool got = m_said.indexOf("key ctrl+c", m_looked) >= 0;
        // Moves the mark, so the next call sees only output that arrives after this one.
        m_looked = m_said.size();
        return got;
    }
    // False once the program reports "ended" or exits; the tests expect a Ctrl+C to end its
    // command.
    bool commandRuns() { return !hasSaid("ended") && m_process.state() == QProcess::Running; }
    QByteArray said() const { return m_said; }

private:
    QProcess m_process;
    QByteArray m_said;
    qsizetype m_looked = 0;
};

class CaptureX11Test : public IsolatedTest {
protected:
    void SetUp() override {
        IsolatedTest::SetUp();
        // GTEST_SKIP in SetUp skips the test body as well.
        if (!X11Desktop::isAvailable() || !X11Desktop::hasXTest()) {
            GTEST_SKIP() << "needs an X11 display with XTEST";
        }
        // Capture returns nothing before onboarding, as the last test shows, so every test starts
        // with it completed.
        store({{QStringLiteral("onboardingCompleted"), true}});
    }

    void TearDown() override {
        // The selection owners are stopped before the editor and the isolated environment go away.
        for (auto& owner : owners) {
            owner->kill();
            owner->waitForFinished(3000);
        }
        owners.clear();
        editor.reset();
        IsolatedTest::TearDown();
    }

    // Another X client (xsel) takes the selection with `text` and keeps
    // serving it until the test ends.
    void ownSelectionElsewhere(const char* which, const QString& text) {
        auto process = std::make_unique<QProcess>();
        // --nodetach keeps xsel in the foreground so the QProcess can kill it, and -i reads the
        // text from stdin until the write channel closes.
        process->start(QStringLiteral("xsel"), {QStringLiteral("--nodetach"),
                                                QString::fromLatin1(which), QStringLiteral("-i")});
        ASSERT_TRUE(process->waitForStarted(5000));
        process->write(text.toUtf8());
        process->closeWriteChannel();
        owners.push_back(std::move(process));
        // "-p" means PRIMARY, which Qt calls Selection; any other flag is taken as the clipboard.
        const QClipboard::Mode mode =
            qstrcmp(which, "-p") == 0 ? QClipboard::Selection : QClipboard::Clipboard;
        // Waits until Qt itself reads the new text, so the capture cannot run before xsel owns the
        // selection.
        ASSERT_TRUE(waitUntil([&] { return QApplication::clipboard()->text(mode) == text; }));
    }

    // A Qt text window with its text selected and the keyboard focus.
    void focusEditorWithSelection(const QString& text) {
        editor = std::make_unique<QPlainTextEdit>();
        editor->setPlainText(text);
        editor->selectAll();
        editor->resize(400, 200);
        editor->show();
        editor->activateWindow();
        // Both the window's activation and Qt's focus widget must settle before the capture
        // starts.
        ASSERT_TRUE(waitUntil([&] {
            return editor->isActiveWindow() && QApplication::focusWidget() == editor.get();
        }));
        // Let the server settle the focus before keys arrive.
        ASSERT_TRUE(waitUntil([&] { return !focusedClass().isEmpty(); }));
    }

    Result capture() {
        // A fresh service for each capture.
        TextCaptureService service;
        QFuture<Result> future = service.captureSelectedText();
        EXPECT_TRUE(waitUntil([&] { return future.isFinished(); }));
        // If the future has not finished within the wait, this gives nullopt rather than blocking
        // on result().
        return future.isFinished() ? future.result() : std::nullopt;
    }

    std::vector<std::unique_ptr<QProcess>> owners;
    std::unique_ptr<QPlainTextEdit> editor;
};

} // namespace

TEST_F(CaptureX11Test, TextSelectedInAnotherClientComesThroughPrimary) {
    const struct {
        const char* name;
        QString text;
        QString line;
    } cases[] = {
        {"a line", QStringLiteral("Selected in another program"),
         QStringLiteral("✅ Captured text via Accessibility API (27 chars)")},
        // More than one property holds: it comes in pieces.
        {"a long text", QString(300000, QChar(0x00E9)),
         QStringLiteral("✅ Captured text via Accessibility API (300000 chars)")},
    };
    // The clipboard is owned first, so the check at the end of each case shows that the PRIMARY
    // path leaves it alone.
    ownSelectionElsewhere("-b", QStringLiteral("clipboard stays"));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts a new xsel. The earlier one loses PRIMARY but stays in `owners` until
        // TearDown.
        ownSelectionElsewhere("-p", c.text);
        LogCapture log;
        // The first text is 27 characters: 8 + 1 + 2 + 1 + 7 + 1 + 7. The second is 300000
        // characters, or 600000 UTF-8 bytes.
        EXPECT_EQ(capture(), c.text);
        EXPECT_TRUE(log.hasConsoleLine(c.line));
        EXPECT_EQ(QApplication::clipboard()->text(QClipboard::Clipboard),
                  QStringLiteral("clipboard stays"));
    }
}

TEST_F(CaptureX11Test, AnOwnerSlowToAnswerIsWaitedFor) {
    // It answers from the event loop this thread runs: a read that held the
    // thread would never hear it.
    SlowSelectionOwner owner("Selected in a busy program", 300);
    LogCapture log;
    // The owner holds its first answer for 300 ms.
    EXPECT_EQ(capture(), QStringLiteral("Selected in a busy program"));
    EXPECT_GE(owner.requests, 1);
    // That line comes before the clipboard fallback, as the clipboard test shows. Its absence
    // means the capture waited instead of giving up.
    EXPECT_FALSE(log.hasConsoleLine(QStringLiteral("⚠️ Could not get focused element")));
}

TEST_F(CaptureX11Test, ATerminalOfNoKnownNameGetsNoCtrlCWhateverItsWindowSays) {
    // Its name says nothing of a terminal; its program holds one. The X
    // server knows that program, whatever the window says of itself.
    const struct {
        const char* name;
        QStringList says;
    } cases[] = {
        {"its own process id", {}},
        {"no _NET_WM_PID", {QStringLiteral("--pid=none")}},
        // As a sandboxed program's, from its own process namespace.
        {"a _NET_WM_PID of another namespace", {QStringLiteral("--pid=2")}},
        {"a _NET_WM_PID without WM_CLIENT_MACHINE", {QStringLiteral("--machine=none")}},
        {"another computer's name", {QStringLiteral("--machine=elsewhere.example")}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Arguments are the options of the case, the window name and the command run on the
        // pseudo-terminal.
        FakeTerminal terminal(
            c.says + QStringList{QStringLiteral("nameless-console"), QStringLiteral("sleep 600")});
        ASSERT_TRUE(terminal.waitFocused(QStringLiteral("nameless-console")));
        QApplication::clipboard()->clear(QClipboard::Selection); // nothing highlighted

        LogCapture log;
        TextCaptureService service;
        // capture() gives both the text and, when there is none, advice for the user.
        const TextCaptureService::Capture found = resultOf(service.capture());
        EXPECT_EQ(found.text, std::nullopt);
        ASSERT_TRUE(found.advice.has_value());
        EXPECT_TRUE(found.advice->contains(QStringLiteral("select the text again")));
        EXPECT_TRUE(log.hasConsoleLine(
            QStringLiteral("⚠️ The focused window is a terminal - Ctrl+C not sent")));
        // No Ctrl+C reached the terminal, and its sleep still runs.
        EXPECT_FALSE(terminal.gotCtrlC()) << terminal.said().toStdString();
        EXPECT_TRUE(terminal.commandRuns()) << terminal.said().toStdString();
    }
}

TEST_F(CaptureX11Test, TheCopyGoesOnlyIntoTheWindowThatWasChecked) {
    FakeTerminal terminal({QStringLiteral("nameless-console")});
    ASSERT_TRUE(terminal.waitFocused(QStringLiteral("nameless-console")));
    // Kept so the test can move the focus back to this window later.
    const quint32 terminalWindow = X11Desktop::focusedWindow();
    focusEditorWithSelection(QStringLiteral("checked here"));
    SelectionAccess& access = SelectionAccess::current();
    // The check is made while the editor has focus.
    const SelectionAccess::FocusedWindow editorChecked = resultOf(access.focusedWindow());
    ASSERT_NE(editorChecked.id, terminalWindow);

    // The user switches to the terminal between the check and the copy.
    xcb_connection_t* c = Xcb::qtConnection();
    // Qt's own connection is used so the focus change is ordered with Qt's requests.
    xcb_set_input_focus(c, XCB_INPUT_FOCUS_PARENT, terminalWindow, XCB_CURRENT_TIME);
    xcb_flush(c);
    ASSERT_TRUE(waitUntil([&] { return X11Desktop::focusedWindow() == terminalWindow; }));
    // The press rechecks the focus against the window checked and refuses once it has moved.
    EXPECT_EQ(access.pressCopyKeys(editorChecked), SelectionAccess::CopyPress::focusMoved);
    EXPECT_FALSE(terminal.gotCtrlC()) << terminal.said().toStdString();
    EXPECT_TRUE(terminal.commandRuns());

    // Into the window checked, the copy is pressed.
    const SelectionAccess::FocusedWindow terminalChecked = resultOf(access.focusedWindow());
    EXPECT_EQ(terminalChecked.id, terminalWindow);
    EXPECT_EQ(access.pressCopyKeys(terminalChecked), SelectionAccess::CopyPress::pressed);
    // Paired with the successful press above.
    access.releaseCopyKeys();
    // Its command ends at it, and the terminal with it.
    EXPECT_TRUE(waitUntil([&] { return terminal.hasSaid("key ctrl+c"); }));
}

TEST_F(CaptureX11Test, ALargeSelectionHandedInOnePieceComesWhole) {
    // Handed over in one property, without INCR: it takes several reads.
    const QString text(300000, QChar(0x00E9));
    // No delay, so only the size of the single property is under test.
    SlowSelectionOwner owner(text.toUtf8(), 0);
    const Result captured = capture();
    ASSERT_TRUE(captured.has_value());
    // The length is compared first, so a short read fails with a clear count.
    EXPECT_EQ(captured->size(), text.size());
    EXPECT_EQ(*captured, text);
}

TEST_F(CaptureX11Test, ClipboardRoadCopiesFromAQtWindowAndRestoresTheClipboard) {
    // The user's clipboard text, which must come back after the copy.
    ownSelectionElsewhere("-b", QStringLiteral("the user's clipboard"));
    // With PRIMARY empty, the capture has to take the clipboard path.
    QApplication::clipboard()->clear(QClipboard::Selection); // nothing highlighted
    focusEditorWithSelection(QStringLiteral("Copy me from the editor"));
    LogCapture log;
    EXPECT_EQ(capture(), QStringLiteral("Copy me from the editor"));
    // The 23 characters are "Copy me from the editor": 4 + 1 + 2 + 1 + 4 + 1 + 3 + 1 + 6. The four
    // lines must appear in this order.
    EXPECT_TRUE(appearInOrder(log.consoleLines(),
                              {QStringLiteral("⚠️ Could not get focused element"),
                               QStringLiteral("✅ Clipboard updated with new content (23 chars)"),
                               QStringLiteral("   Method: changeCount increased"),
                               QStringLiteral("📋 Previous clipboard contents restored")}));
    // Another program reading the clipboard now gets the user's text back.
    EXPECT_EQ(runTool(QStringLiteral("xsel"), {QStringLiteral("-b"), QStringLiteral("-o")}),
              QStringLiteral("the user's clipboard"));
}

TEST_F(CaptureX11Test, AnImageOnTheClipboardComesBackAfterTheCopy) {
    // A small PNG, put on the clipboard by another program as an image.
    const QString picture = tempDir() + "/picture.png";
    // QImage writes the PNG, and the file's bytes are kept to compare against the paste.
    QImage image(4, 3, QImage::Format_RGB32);
    image.fill(Qt::red);
    ASSERT_TRUE(image.save(picture));
    QFile file(picture);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QByteArray png = file.readAll();
    auto owner = std::make_unique<QProcess>();
    // -quiet keeps xclip in the foreground, serving the image until TearDown kills it.
    owner->start(QStringLiteral("xclip"),
                 {QStringLiteral("-quiet"), QStringLiteral("-selection"),
                  QStringLiteral("clipboard"), QStringLiteral("-t"), QStringLiteral("image/png"),
                  QStringLiteral("-i"), picture});
    ASSERT_TRUE(owner->waitForStarted(5000)) << "xclip is needed";
    owners.push_back(std::move(owner));
    // Waits until Qt sees the image/png format on the clipboard before starting.
    ASSERT_TRUE(waitUntil([&] {
        const QMimeData* data = QApplication::clipboard()->mimeData(QClipboard::Clipboard);
        return data && data->formats().contains(QStringLiteral("image/png"));
    }));
    QApplication::clipboard()->clear(QClipboard::Selection);
    focusEditorWithSelection(QStringLiteral("Copy me from the editor"));

    LogCapture log;
    EXPECT_EQ(capture(), QStringLiteral("Copy me from the editor"));
    EXPECT_TRUE(log.hasConsoleLine(QStringLiteral("📋 Previous clipboard contents restored")));
    // Another program pasting now gets the user's image, byte for byte.
    QProcess paste;
    paste.start(QStringLiteral("xclip"),
                {QStringLiteral("-selection"), QStringLiteral("clipboard"), QStringLiteral("-t"),
                 QStringLiteral("image/png"), QStringLiteral("-o")});
    ASSERT_TRUE(paste.waitForStarted(5000));
    // A paste of binary data gets a longer limit of 15000 ms.
    ASSERT_TRUE(waitUntil([&] { return paste.state() == QProcess::NotRunning; }, 15000));
    // The bytes must match exactly, so the restore kept the image format and not just some text.
    EXPECT_EQ(paste.readAllStandardOutput(), png);
}

TEST_F(CaptureX11Test, NoCopyIsTypedIntoATerminal) {
    ownSelectionElsewhere("-b", QStringLiteral("the user's clipboard"));
    QApplication::clipboard()->clear(QClipboard::Selection);
    focusEditorWithSelection(QStringLiteral("pretend this is a shell"));
    // The WM_CLASS of the editor's own window is overwritten with the single string "xterm", so
    // only the class marks it as a terminal.
    runTool(QStringLiteral("xprop"),
            {QStringLiteral("-id"), QString::number(editor->window()->winId()),
             QStringLiteral("-f"), QStringLiteral("WM_CLASS"), QStringLiteral("8s"),
             QStringLiteral("-set"), QStringLiteral("WM_CLASS"), QStringLiteral("xterm")});
    // One element, because the value set holds a single string.
    ASSERT_TRUE(waitUntil([] { return focusedClass() == QStringList{QStringLiteral("xterm")}; }));
    LogCapture log;
    EXPECT_EQ(capture(), std::nullopt);
    EXPECT_TRUE(log.hasConsoleLine(
        QStringLiteral("⚠️ The focused window is a terminal - Ctrl+C not sent")));
    // No copy was pressed, so the clipboard is untouched.
    EXPECT_EQ(QApplication::clipboard()->text(QClipboard::Clipboard),
              QStringLiteral("the user's clipboard"));
}

TEST_F(CaptureX11Test, NothingIsCapturedBeforeOnboarding) {
    // Overrides the completed onboarding that SetUp stored.
    store({{QStringLiteral("onboardingCompleted"), false}});
    ownSelectionElsewhere("-p", QStringLiteral("not yet"));
    EXPECT_EQ(capture(), std::nullopt);
}
