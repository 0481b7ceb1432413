#include "support/PopoverTest.h"

#include "services/announcements/NotificationCenter.h"
#include "services/shortcuts/KeyboardShortcutManager.h"
#include "support/LogCapture.h"
#include "ui/desktop/ActivationPolicy.h"
#include "ui/settings/SettingsView.h"
#include "ui/settings/SettingsWindowController.h"
#include "ui/tray/MenuButton.h"

#include <gtest/gtest.h>

#include <QScreen>
#include <QStackedWidget>

namespace {

SettingsWindowController& settings() {
    return SettingsWindowController::shared();
}

class OpenLibraryShortcutTest : public IsolatedTest {};

// A popover after launch: the application lives in the tray only.
class PopoverSettingsTest : public PopoverTest {
protected:
    void SetUp() override {
        PopoverTest::SetUp();
        ActivationPolicy::set(ActivationPolicy::Policy::accessory);
        openPopover();
    }
};

} // namespace

TEST_F(PopoverSettingsTest, EachRowOpensTheWindowOnItsTabEvenTheFirstTime) {
    const struct {
        MenuButton* (MenuBarPopoverView::*row)() const;
        SettingsTab tab;
        const char* title;
    } cases[] = {
        {&MenuBarPopoverView::libraryRow, SettingsTab::library, "Library"},
        {&MenuBarPopoverView::podcastsRow, SettingsTab::podcasts, "Podcasts"},
        {&MenuBarPopoverView::preferencesRow, SettingsTab::general, "General"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        // No settings window yet: the request must not be lost.
        popover.reset();
        Singletons::destroyAll();
        ActivationPolicy::set(ActivationPolicy::Policy::accessory);
        openPopover();
        ASSERT_EQ(settings().window(), nullptr);

        LogCapture log;
        (view()->*c.row)()->click();
        QWidget* window = settings().window();
        ASSERT_NE(window, nullptr);
        EXPECT_TRUE(window->isVisible());
        EXPECT_EQ(settings().view()->selectedTab(), c.tab);
        EXPECT_EQ(settings().view()->pages()->currentWidget()->objectName(), c.title);
        EXPECT_EQ(ActivationPolicy::current(), ActivationPolicy::Policy::regular);
        // The opening sequence's own lines, in order (the tabs' views log
        // their start-up in between).
        const QStringList opening{"🔍 Triggering Settings window...", "✅ App activated as regular",
                                  "✅ Found Settings window: Lectoria Settings",
                                  "✅ Settings window brought to front"};
        QStringList seen;
        for (const QString& line : log.consoleLines()) {
            if (opening.contains(line)) {
                seen << line;
            }
        }
        EXPECT_EQ(seen, opening);
        // The window takes the keyboard: the popover gives way.
        EXPECT_FALSE(popover->isVisible());
    }
}

TEST_F(PopoverSettingsTest, AnOpenWindowSwitchesTabAndIsCentred) {
    view()->libraryRow()->click();
    QWidget* window = settings().window();
    ASSERT_TRUE(window->isVisible());
    // The user moves it away and picks another tab.
    window->move(0, 0);
    settings().view()->selectTab(SettingsTab::account);

    openPopover();
    view()->podcastsRow()->click();
    EXPECT_EQ(settings().window(), window); // the same window, not a second one
    EXPECT_EQ(settings().view()->selectedTab(), SettingsTab::podcasts);
    const QRect available = window->screen()->availableGeometry();
    EXPECT_LE((window->frameGeometry().center() - available.center()).manhattanLength(), 2);
}

TEST_F(PopoverSettingsTest, ClosingTheWindowReturnsToTheTrayOnce) {
    view()->libraryRow()->click();
    openPopover();
    view()->preferencesRow()->click(); // a second opening adds no second restoration

    LogCapture log;
    // The Library tab's view, made when the window opened, may still be
    // loading the library and say so: only the restorations count here.
    const auto restorations = [&] { return log.consoleLines().filter("accessory"); };
    settings().window()->close();
    EXPECT_EQ(ActivationPolicy::current(), ActivationPolicy::Policy::regular);
    ASSERT_TRUE(waitUntil(
        [] { return ActivationPolicy::current() == ActivationPolicy::Policy::accessory; }));
    EXPECT_FALSE(waitUntil([&] { return restorations().size() > 1; },
                           3 * SettingsWindowController::restoreDelayMs));
    EXPECT_EQ(restorations(), QStringList{"✅ Restored accessory mode"});
}

TEST_F(PopoverSettingsTest, OpenedAgainBeforeTheReturnItStaysRegular) {
    view()->libraryRow()->click();
    settings().window()->close();
    openPopover();
    view()->podcastsRow()->click();
    LogCapture log;
    EXPECT_FALSE(
        waitUntil([] { return ActivationPolicy::current() == ActivationPolicy::Policy::accessory; },
                  3 * SettingsWindowController::restoreDelayMs));
    EXPECT_TRUE(settings().window()->isVisible());
    EXPECT_FALSE(log.hasConsoleLine("✅ Restored accessory mode"));
}

TEST_F(OpenLibraryShortcutTest, OpensTheSettingsWindowOnTheLibraryTabInFront) {
    settings(); // the window's controller, as the application makes it at start-up
    ASSERT_EQ(settings().window(), nullptr);
    KeyboardShortcutManager::shared().handleOpenLibrary();
    ASSERT_TRUE(waitUntil([] { return settings().window() && settings().window()->isVisible(); }));
    EXPECT_EQ(settings().view()->selectedTab(), SettingsTab::library);
    const QRect available = settings().window()->screen()->availableGeometry();
    // Centred as it opens; its frame, unknown before the first showing,
    // may shift it by the frame's width.
    EXPECT_LE(
        (settings().window()->frameGeometry().center() - available.center()).manhattanLength(), 6);
}
