#include "core/Singletons.h"
#include "platform/linux/X11Desktop.h"
#include "support/TestEnvironment.h"
#include "support/Wait.h"
#include "support/WithTray.h"
#include "support/startup_helpers.h"
#include "ui/desktop/ActivationPolicy.h"
#include "ui/tray/MenuBarPopover.h"
#include "ui/tray/StatusBarController.h"

#include <QDir>
#include <QProcess>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QWidget>
#include <QWindow>

#include <memory>

namespace {

QString netWmState(const QWidget& widget) {
    return runTool(QStringLiteral("xprop"),
                   {QStringLiteral("-id"), QString::number(widget.window()->winId()),
                    QStringLiteral("_NET_WM_STATE")});
}

// The tray icon on a tray host (trayer) of the test's own.
using TrayTest = WithTray<IsolatedTest>;

} // namespace

TEST_F(TrayTest, IconAppearsAndAClickTogglesThePopover) {
    ASSERT_TRUE(showStatusItem());
    const QRect iconRect = controller->iconGeometry();
    // Embedded in the tray at the top right of the screen.
    EXPECT_GT(iconRect.left(), 1000);
    // Let the tray draw the embedded icon before taking the picture.
    waitUntil([] { return false; }, 300);
    screenshotOfScreen(QStringLiteral("tray-icon.png"));

    clickOnScreen(iconRect.center());
    MenuBarPopover* popover = controller->popover();
    ASSERT_TRUE(waitUntil([&] { return popover->isVisible(); }));
    EXPECT_EQ(popover->size(), QSize(300, 400));
    // Under the icon, inside the screen.
    EXPECT_GE(popover->geometry().top(), iconRect.bottom());
    EXPECT_LE(popover->geometry().right(), popover->screen()->geometry().right());
    waitUntil([] { return false; }, 300);
    screenshotOfScreen(QStringLiteral("tray-popover.png"));

    // A second click on the icon closes it, and it stays closed.
    clickOnScreen(iconRect.center());
    ASSERT_TRUE(waitUntil([&] { return !popover->isVisible(); }));
    EXPECT_FALSE(waitUntil([&] { return popover->isVisible(); }, 500));

    // A click anywhere else closes it too.
    clickOnScreen(iconRect.center());
    ASSERT_TRUE(waitUntil([&] { return popover->isVisible(); }));
    clickOnScreen(QPoint(200, 600));
    EXPECT_TRUE(waitUntil([&] { return !popover->isVisible(); }));
}

TEST(ActivationPolicyTest, AccessoryKeepsWindowsOffTheTaskbar) {
    if (!X11Desktop::isAvailable()) {
        GTEST_SKIP() << "needs an X11 display";
    }
    ActivationPolicy::set(ActivationPolicy::Policy::accessory);
    QWidget accessory;
    accessory.show();
    ASSERT_TRUE(waitUntil([&] { return accessory.windowHandle()->isExposed(); }));
    EXPECT_TRUE(netWmState(accessory).contains(QStringLiteral("_NET_WM_STATE_SKIP_TASKBAR")));

    ActivationPolicy::set(ActivationPolicy::Policy::regular);
    EXPECT_EQ(ActivationPolicy::current(), ActivationPolicy::Policy::regular);
    QWidget regular;
    regular.show();
    ASSERT_TRUE(waitUntil([&] { return regular.windowHandle()->isExposed(); }));
    EXPECT_FALSE(netWmState(regular).contains(QStringLiteral("_NET_WM_STATE_SKIP_TASKBAR")));
    Singletons::destroyAll();
}
