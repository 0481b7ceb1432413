#include "support/PopoverTest.h"
#include "support/WithTray.h"

#include "ui/settings/SettingsView.h"
#include "ui/settings/SettingsWindowController.h"
#include "ui/tray/MenuButton.h"
#include "ui/tray/StatusBarController.h"

#include <gtest/gtest.h>

#include <QLabel>
#include <QProcess>
#include <QSystemTrayIcon>
#include <QTabWidget>

namespace {

// Lets the X server and the tray draw what changed.
void settle() {
    waitUntil([] { return false; }, 300);
}

// The tray icon on a tray host (trayer) of the test's own.
class PopoverTrayTest : public WithTray<PopoverTest> {
protected:
    // Clicks the icon with `button`; whether the popover came up. The tray
    // may take a moment after embedding the icon before it passes clicks on.
    bool clickIconUntilShown(int button) {
        const QRect icon = controller->iconGeometry();
        MenuBarPopover* shown = controller->popover();
        for (int attempt = 0; attempt < 3 && !shown->isVisible(); ++attempt) {
            clickOnScreen(icon.center(), button);
            waitUntil([&] { return shown->isVisible(); }, 2000);
        }
        return shown->isVisible();
    }
};

} // namespace

TEST_F(PopoverTrayTest, TheIconOpensThePopoverAndLibraryOpensTheSettings) {
    ASSERT_TRUE(showStatusItem());
    const QRect icon = controller->iconGeometry();

    // Beside the icon: under it, around its middle.
    settle();
    MenuBarPopover* shown = controller->popover();
    ASSERT_TRUE(clickIconUntilShown(1));
    EXPECT_GE(shown->geometry().top(), icon.bottom());
    EXPECT_LE(shown->geometry().top(), icon.bottom() + 4);
    EXPECT_LE(shown->geometry().left(), icon.center().x());
    EXPECT_GE(shown->geometry().right(), icon.center().x());
    EXPECT_EQ(shown->size(), QSize(300, 400));
    settle();
    screenshotOfScreen(QStringLiteral("popover-idle.png"));

    // Audio starts while it is open: the player section appears and the
    // popover grows downward from the same place.
    const int top = shown->geometry().top();
    startPlaying(300.0, 75.0);
    ASSERT_TRUE(waitUntil([&] { return shown->height() > 400; }));
    EXPECT_EQ(shown->geometry().top(), top);
    EXPECT_TRUE(shown->view()->playerSection()->isVisible());
    settle();
    screenshotOfScreen(QStringLiteral("popover-playing.png"));

    // Library: the settings window comes up on its Library tab.
    MenuButton* library = shown->view()->libraryRow();
    clickOnScreen(library->mapToGlobal(library->rect().center()));
    SettingsWindowController& settings = SettingsWindowController::shared();
    ASSERT_TRUE(waitUntil([&] { return settings.window() && settings.window()->isVisible(); }));
    EXPECT_EQ(settings.view()->selectedTab(), SettingsTab::library);
    EXPECT_TRUE(waitUntil([&] { return !shown->isVisible(); }));
    EXPECT_TRUE(waitUntil([&] { return settings.window()->isActiveWindow(); }));
    settle();
    screenshotOfScreen(QStringLiteral("popover-library.png"));
}

// A right-click on the icon does what a left-click does.
TEST_F(PopoverTrayTest, ARightClickOpensThePopoverToo) {
    ASSERT_TRUE(showStatusItem());
    settle();
    EXPECT_TRUE(clickIconUntilShown(3));
}
