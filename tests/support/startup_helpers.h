#pragma once

#include "models/AppState.h"
#include "platform/linux/X11Desktop.h"
#include "support/test_helpers.h"
#include "ui/desktop/Appearance.h"
#include "ui/settings/SettingsView.h"
#include "ui/tray/StatusBarController.h"

#include <QApplication>
#include <QCoreApplication>
#include <QFile>
#include <QProcess>
#include <QSystemTrayIcon>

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
        // A window shown before openbox has taken the display over has the
        // focus without it, and loses it when openbox starts managing.
        ASSERT_TRUE(waitUntil(windowManagerRunning, 20000)) << "openbox did not start";
        ASSERT_TRUE(this->showStatusItem());
    }

    void TearDown() override {
        if (windowManager.state() != QProcess::NotRunning) {
            windowManager.terminate();
            windowManager.waitForFinished(3000);
        }
        WithTray<Base>::TearDown();
    }

    static bool windowManagerRunning() {
        QProcess xprop;
        xprop.start(QStringLiteral("xprop"),
                    {QStringLiteral("-root"), QStringLiteral("_NET_SUPPORTING_WM_CHECK")});
        return xprop.waitForFinished(5000) && xprop.readAllStandardOutput().contains("window id");
    }

    // Lets the X server draw what changed.
    static void settle() {
        waitUntil([] { return false; }, 400);
    }

    QProcess windowManager;
};
