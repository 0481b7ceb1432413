#pragma once

#include "models/AppState.h"
#include "platform/UserDefaults.h"
#include "platform/linux/X11Desktop.h"
#include "support/DesktopFakes.h"
#include "support/TestEnvironment.h"
#include "support/Wait.h"
#include "ui/desktop/Appearance.h"
#include "ui/settings/SettingsView.h"
#include "ui/tray/StatusBarController.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QPoint>
#include <QProcess>
#include <QStringList>
#include <QSystemTrayIcon>
#include <QVariant>

#include <memory>
#include <utility>

// `expected` appears in `lines` in this order (other lines may come between).
inline ::testing::AssertionResult appearInOrder(const QStringList& lines,
                                                const QStringList& expected) {
    qsizetype from = 0;
    for (const QString& line : expected) {
        const qsizetype at = lines.indexOf(line, from);
        if (at < 0) {
            return ::testing::AssertionFailure()
                   << "missing (in order): \"" << line.toStdString() << "\"\nlines:\n"
                   << lines.join(QLatin1Char('\n')).toStdString();
        }
        from = at + 1;
    }
    return ::testing::AssertionSuccess();
}

// Runs a helper program to its end while our event loop keeps running (it
// may have to answer that program's selection requests); returns its output.
inline QString runTool(const QString& program, const QStringList& arguments) {
    QProcess process;
    process.start(program, arguments);
    if (!process.waitForStarted(5000)) {
        return {};
    }
    process.closeWriteChannel();
    waitUntil([&] { return process.state() == QProcess::NotRunning; }, 15000);
    return QString::fromUtf8(process.readAllStandardOutput());
}

// Clicks a mouse button (the first unless told) at a point of the screen,
// through XTest.
inline void clickOnScreen(const QPoint& at, int button = 1) {
    runTool(QStringLiteral("xdotool"),
            {QStringLiteral("mousemove"), QString::number(at.x()), QString::number(at.y()),
             QStringLiteral("click"), QString::number(button)});
}

#ifdef LECTORIA_SCREENSHOT_DIR
// The whole display as the user sees it, saved under the screenshot folder.
inline QString screenshotOfScreen(const QString& name) {
    QDir().mkpath(QStringLiteral(LECTORIA_SCREENSHOT_DIR));
    const QString path = QStringLiteral(LECTORIA_SCREENSHOT_DIR "/") + name;
    runTool(QStringLiteral("import"), {QStringLiteral("-window"), QStringLiteral("root"), path});
    return path;
}
#endif

// The settings window on screen, in an appearance (palette included).
inline std::unique_ptr<QWidget> showSettingsWindow(AppearanceMode mode) {
    // As the application does: the appearance sets the palettes, the test
    // does not.
    AppState::shared().setAppearanceMode(mode);
    std::unique_ptr<QWidget> window = SettingsView::makeWindow();
    window->resize(750, 650);
    window->show();
    waitUntil([&] { return window->isVisible(); });
    return window;
}

// A system tray (trayer, at the top right) for as long as the object lives.
class TrayHost {
public:
    // False when no tray came up.
    bool start() {
        m_process.start(
            QStringLiteral("trayer"),
            {QStringLiteral("--edge"), QStringLiteral("top"), QStringLiteral("--align"),
             QStringLiteral("right"), QStringLiteral("--widthtype"), QStringLiteral("request"),
             QStringLiteral("--height"), QStringLiteral("28"), QStringLiteral("--transparent"),
             QStringLiteral("false"), QStringLiteral("--tint"), QStringLiteral("0x444444")});
        return m_process.waitForStarted(5000) &&
               waitUntil([] { return QSystemTrayIcon::isSystemTrayAvailable(); }, 10000);
    }

    ~TrayHost() {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.terminate();
            if (!m_process.waitForFinished(3000)) {
                m_process.kill();
                m_process.waitForFinished(3000);
            }
        }
    }

private:
    QProcess m_process;
};

// A test on `Base` with a tray of its own and room for a status item; skipped
// without an X11 display.
template <typename Base> class WithTray : public Base {
protected:
    void SetUp() override {
        Base::SetUp();
        if (!X11Desktop::isAvailable()) {
            GTEST_SKIP() << "needs an X11 display";
        }
        // The resources as the build lays them out, the bundle's logos and
        // narration included.
        this->setEnv("LECTORIA_RESOURCE_DIR",
                     QFile::encodeName(QCoreApplication::applicationDirPath() + "/resources"));
        tray = std::make_unique<TrayHost>();
        ASSERT_TRUE(tray->start());
    }

    void TearDown() override {
        controller.reset();
        tray.reset();
        Base::TearDown();
    }

    // Sets the status item up; whether the tray shows it.
    bool showStatusItem() {
        controller = std::make_unique<StatusBarController>();
        controller->setupStatusBar();
        return waitUntil(
            [this] {
                return controller->statusItem()->isVisible() &&
                       controller->iconGeometry().isValid();
            },
            10000);
    }

    std::unique_ptr<TrayHost> tray;
    std::unique_ptr<StatusBarController> controller;
};

// A desktop as users see it, for screenshots: a tray, the status item in it
// and a window manager (openbox).
template <typename Base> class WithDesktop : public WithTray<Base> {
protected:
    void SetUp() override {
        WithTray<Base>::SetUp();
        if (this->HasFatalFailure() || this->IsSkipped()) {
            return;
        }
        windowManager.start(QStringLiteral("openbox"), {});
        ASSERT_TRUE(windowManager.waitForStarted(5000));
        ASSERT_TRUE(this->showStatusItem());
    }

    void TearDown() override {
        if (windowManager.state() != QProcess::NotRunning) {
            windowManager.terminate();
            windowManager.waitForFinished(3000);
        }
        WithTray<Base>::TearDown();
    }

    // Lets the X server draw what changed.
    static void settle() {
        waitUntil([] { return false; }, 400);
    }

    QProcess windowManager;
};

// Installs a fake for the rest of the test (until the singletons reset).
template <typename Interface, typename Fake> Fake& installFake() {
    auto fake = std::make_unique<Fake>();
    Fake& ref = *fake;
    Replaceable<Interface>::replace(std::move(fake));
    return ref;
}

inline void store(const QList<std::pair<QString, QVariant>>& values) {
    for (const auto& [key, value] : values) {
        UserDefaults::standard().set(key, value);
    }
}

// A test whose alerts and permission answers come from fakes.
class FakeDesktopTest : public IsolatedTest {
protected:
    void SetUp() override {
        IsolatedTest::SetUp();
        desktop = &installFake<Desktop, FakeDesktop>();
        probe = &installFake<PermissionProbe, FakePermissionProbe>();
    }

    FakeDesktop* desktop = nullptr;
    FakePermissionProbe* probe = nullptr;
};
