#include "platform/SelectionAccess.h"
#include "platform/linux/X11Desktop.h"
#include "services/pipeline/TextCaptureService.h"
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

#include <memory>

// Selections and keyboard focus on the test's own Xvfb display.
namespace {

using Result = std::optional<QString>;

class CaptureX11Test : public IsolatedTest {
protected:
    void SetUp() override {
        IsolatedTest::SetUp();
        if (!X11Desktop::isAvailable() || !X11Desktop::hasXTest()) {
            GTEST_SKIP() << "needs an X11 display with XTEST";
        }
        store({{QStringLiteral("onboardingCompleted"), true}});
    }

    void TearDown() override {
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
        process->start(QStringLiteral("xsel"), {QStringLiteral("--nodetach"),
                                                QString::fromLatin1(which), QStringLiteral("-i")});
        ASSERT_TRUE(process->waitForStarted(5000));
        process->write(text.toUtf8());
        process->closeWriteChannel();
        owners.push_back(std::move(process));
        const QClipboard::Mode mode =
            qstrcmp(which, "-p") == 0 ? QClipboard::Selection : QClipboard::Clipboard;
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
        ASSERT_TRUE(waitUntil([&] {
            return editor->isActiveWindow() && QApplication::focusWidget() == editor.get();
        }));
        // Let the server settle the focus before keys arrive.
        ASSERT_TRUE(waitUntil([&] { return !X11Desktop::focusedWindowClass().isEmpty(); }));
    }

    Result capture() {
        TextCaptureService service;
        QFuture<Result> future = service.captureSelectedText();
        EXPECT_TRUE(waitUntil([&] { return future.isFinished(); }));
        return future.isFinished() ? future.result() : std::nullopt;
    }

    std::vector<std::unique_ptr<QProcess>> owners;
    std::unique_ptr<QPlainTextEdit> editor;
};

} // namespace

TEST_F(CaptureX11Test, TextSelectedInAnotherClientComesThroughPrimary) {
    ownSelectionElsewhere("-b", QStringLiteral("clipboard stays"));
    ownSelectionElsewhere("-p", QStringLiteral("Selected in another program"));
    LogCapture log;
    EXPECT_EQ(capture(), QStringLiteral("Selected in another program"));
    EXPECT_TRUE(
        log.hasConsoleLine(QStringLiteral("✅ Captured text via Accessibility API (27 chars)")));
    EXPECT_EQ(QApplication::clipboard()->text(QClipboard::Clipboard),
              QStringLiteral("clipboard stays"));
}

TEST_F(CaptureX11Test, ClipboardRoadCopiesFromAQtWindowAndRestoresTheClipboard) {
    ownSelectionElsewhere("-b", QStringLiteral("the user's clipboard"));
    QApplication::clipboard()->clear(QClipboard::Selection); // nothing highlighted
    focusEditorWithSelection(QStringLiteral("Copy me from the editor"));
    LogCapture log;
    EXPECT_EQ(capture(), QStringLiteral("Copy me from the editor"));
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
    QImage image(4, 3, QImage::Format_RGB32);
    image.fill(Qt::red);
    ASSERT_TRUE(image.save(picture));
    QFile file(picture);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QByteArray png = file.readAll();
    auto owner = std::make_unique<QProcess>();
    owner->start(QStringLiteral("xclip"),
                 {QStringLiteral("-quiet"), QStringLiteral("-selection"),
                  QStringLiteral("clipboard"), QStringLiteral("-t"), QStringLiteral("image/png"),
                  QStringLiteral("-i"), picture});
    ASSERT_TRUE(owner->waitForStarted(5000)) << "xclip is needed";
    owners.push_back(std::move(owner));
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
    ASSERT_TRUE(waitUntil([&] { return paste.state() == QProcess::NotRunning; }, 15000));
    EXPECT_EQ(paste.readAllStandardOutput(), png);
}

TEST_F(CaptureX11Test, NoCopyIsTypedIntoATerminal) {
    ownSelectionElsewhere("-b", QStringLiteral("the user's clipboard"));
    QApplication::clipboard()->clear(QClipboard::Selection);
    focusEditorWithSelection(QStringLiteral("pretend this is a shell"));
    runTool(QStringLiteral("xprop"),
            {QStringLiteral("-id"), QString::number(editor->window()->winId()),
             QStringLiteral("-f"), QStringLiteral("WM_CLASS"), QStringLiteral("8s"),
             QStringLiteral("-set"), QStringLiteral("WM_CLASS"), QStringLiteral("xterm")});
    ASSERT_TRUE(waitUntil(
        [] { return X11Desktop::focusedWindowClass() == QStringList{QStringLiteral("xterm")}; }));
    LogCapture log;
    EXPECT_EQ(capture(), std::nullopt);
    EXPECT_TRUE(log.hasConsoleLine(
        QStringLiteral("⚠️ The focused window is a terminal - Ctrl+C not sent")));
    EXPECT_EQ(QApplication::clipboard()->text(QClipboard::Clipboard),
              QStringLiteral("the user's clipboard"));
}

TEST_F(CaptureX11Test, NothingIsCapturedBeforeOnboarding) {
    store({{QStringLiteral("onboardingCompleted"), false}});
    ownSelectionElsewhere("-p", QStringLiteral("not yet"));
    EXPECT_EQ(capture(), std::nullopt);
}
