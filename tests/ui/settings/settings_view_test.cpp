/*
 * Drives the settings window made by SettingsView::makeWindow and checks what a user sees: the
 * eight-entry tab list and how it fits at the minimum size, and tab switching from posted
 * notifications, the list and the keyboard. It also checks that scroll bars appear only where
 * pages overflow, how Escape is handled, and that the appearance follows AppState. In System mode
 * the appearance follows a colour-scheme value read over D-Bus from a fake settings portal on a
 * private bus. Each fixture test keeps its window in a member that TearDown destroys first. A last
 * test checks that a tab's view is built once, when the tab is first shown or asked for.
 */
#include "core/Singletons.h"
#include "models/AppState.h"
#include "platform/DesktopColorScheme.h"
#include "services/announcements/NotificationCenter.h"
#include "support/FakeSettingsPortal.h"
#include "support/PrivateBus.h"
#include "support/TestEnvironment.h"
#include "support/Wait.h"
#include "ui/player/FloatingPlayerAuxiliaryViews.h"
#include "ui/settings/SettingsView.h"
#include "ui/settings/voices/VoiceSettingsView.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QListWidget>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalSpy>
#include <QStackedWidget>
#include <QTest>

#include <memory>

namespace {

class SettingsViewTest : public IsolatedTest {
protected:
    // The window goes first, so its views are destroyed while the environment set up by
    // IsolatedTest still exists.
    void TearDown() override {
        window.reset();
        IsolatedTest::TearDown();
    }

    // The default size equals the window's minimum size, which the first test relies on. The
    // window owns the returned view, so the pointer is valid only while `window` holds it.
    SettingsView* openWindow(QSize size = {650, 550}) {
        window = SettingsView::makeWindow();
        window->resize(size);
        window->show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(window.get()));
        return window->findChild<SettingsView*>();
    }

    // Saves a PNG of the widget in LECTORIA_SCREENSHOT_DIR, making the folder if needed, and
    // returns the path, or an empty string when saving fails. The tests ignore the result, so a
    // failed save does not fail them.
    static QString grabTo(QWidget* widget, const QString& name) {
        const QString folder = QStringLiteral(LECTORIA_SCREENSHOT_DIR);
        QDir().mkpath(folder);
        const QString path = folder + QLatin1Char('/') + name + QStringLiteral(".png");
        return widget->grab().save(path) ? path : QString();
    }

    std::unique_ptr<QWidget> window;
};

// Lightness runs from 0 to 255, so a window colour below the midpoint counts as dark.
bool isDark(const QWidget* widget) {
    return widget->palette().color(QPalette::Window).lightness() < 128;
}

} // namespace

TEST_F(SettingsViewTest, ListsTheEightTabsInOrderAndStartsOnTheDashboard) {
    SettingsView* view = openWindow();
    QListWidget* list = view->tabList();
    ASSERT_EQ(list->count(), 8);
    QStringList titles;
    for (int row = 0; row < list->count(); ++row) {
        titles << list->item(row)->text();
        EXPECT_FALSE(list->item(row)->icon().isNull());
    }
    EXPECT_EQ(titles, (QStringList{"Dashboard", "Usage", "General", "Voices", "Library", "Podcasts",
                                   "Shortcuts", "Account"}));
    // Each tab's symbol must name an icon that hasSymbol knows; the symbol is printed on failure.
    for (const SettingsTab tab : allCases<SettingsTab>()) {
        EXPECT_TRUE(hasSymbol(SettingsView::symbol(tab)))
            << SettingsView::symbol(tab).toStdString();
    }
    EXPECT_EQ(view->selectedTab(), SettingsTab::dashboard);
    EXPECT_EQ(view->pages()->currentWidget(), view->page(SettingsTab::dashboard));

    // At the smallest size every entry is whole: icon and name inside the list.
    EXPECT_EQ(window->minimumSize(), QSize(650, 550));
    // Each row's rect must lie wholly inside the viewport and be at least as wide as its text plus
    // the icon width, so at 650×550 nothing is clipped.
    for (int row = 0; row < list->count(); ++row) {
        const QRect item = list->visualItemRect(list->item(row));
        EXPECT_TRUE(list->viewport()->rect().contains(item)) << row;
        const int needed = list->fontMetrics().horizontalAdvance(list->item(row)->text()) +
                           list->iconSize().width();
        EXPECT_GE(item.width(), needed) << row;
    }
    grabTo(window.get(), QStringLiteral("settings-frame"));
}

TEST_F(SettingsViewTest, FollowsPostedSwitchesAndTheUsersChoice) {
    SettingsView* view = openWindow();
    QSignalSpy changes(view, &SettingsView::selectedTabChanged);
    for (const SettingsTab tab : allCases<SettingsTab>()) {
        // The post changes the selection with no event loop turn in between, so the checks run at
        // once; the current page's objectName equals the tab's title.
        NotificationCenter::defaultCenter().postSwitchSettingsTab(tab);
        EXPECT_EQ(view->selectedTab(), tab);
        EXPECT_EQ(view->pages()->currentWidget()->objectName(), SettingsView::title(tab));
    }
    // The loop ends on Account, so the count taken here shows that posting Account again emits no
    // selectedTabChanged.
    const qsizetype switches = changes.size();
    // The tab already shown: nothing changes.
    NotificationCenter::defaultCenter().postSwitchSettingsTab(SettingsTab::account);
    EXPECT_EQ(changes.size(), switches);

    // The keyboard moves through the list too.
    view->tabList()->setFocus();
    // From Account, the row above is Shortcuts.
    QTest::keyClick(view->tabList(), Qt::Key_Up);
    EXPECT_EQ(view->selectedTab(), SettingsTab::shortcuts);

    // A view made later starts on the Dashboard, whatever was posted before.
    SettingsView later;
    // This view has no window and was never posted to, and it reports Dashboard, so the posts
    // above leave no shared starting tab behind.
    EXPECT_EQ(later.selectedTab(), SettingsTab::dashboard);
}

// A scroll bar says there is more to see: none where everything fits.
TEST_F(SettingsViewTest, PagesShowAScrollBarOnlyWhenTheyScroll) {
    // The window is larger than openWindow's default, which leaves room for shorter pages to fit
    // without scrolling.
    SettingsView* view = openWindow({750, 650});
    for (const SettingsTab tab : {SettingsTab::general, SettingsTab::voices, SettingsTab::shortcuts,
                                  SettingsTab::account}) {
        SCOPED_TRACE(SettingsView::title(tab).toStdString());
        view->selectTab(tab);
        // Processing events lets the newly shown page lay out, so the scroll bar's range is
        // current when it is read.
        QCoreApplication::processEvents();
        const auto areas = view->page(tab)->findChildren<QScrollArea*>();
        ASSERT_FALSE(areas.isEmpty());
        for (QScrollArea* area : areas) {
            QScrollBar* bar = area->verticalScrollBar();
            // A bar must be visible exactly when its range is above zero: one shown with nothing
            // to scroll fails, and so does one hidden while content overflows.
            EXPECT_EQ(bar->isVisibleTo(area), bar->maximum() > 0)
                << area->objectName().toStdString() << " scrolls " << bar->maximum();
        }
    }
    // The account page has little on it: nothing scrolls there.
    view->selectTab(SettingsTab::account);
    QCoreApplication::processEvents();
    EXPECT_FALSE(view->page(SettingsTab::account)
                     ->findChild<QScrollArea*>()
                     ->verticalScrollBar()
                     ->isVisibleTo(view));
}

TEST_F(SettingsViewTest, EscapeClosesTheWindow) {
    openWindow();
    // Activating the window lets the key click reach it, so its Escape handling runs.
    window->activateWindow();
    QTest::keyClick(window.get(), Qt::Key_Escape);
    EXPECT_FALSE(window->isVisible());
}

// Escape in an open drop-down closes the drop-down alone; the next Escape
// closes the window.
TEST_F(SettingsViewTest, EscapeInAnOpenDropDownClosesOnlyTheDropDown) {
    SettingsView* view = openWindow();
    view->selectTab(SettingsTab::voices);
    QCoreApplication::processEvents();
    window->activateWindow();
    auto* voices = view->page(SettingsTab::voices)->findChild<VoiceSettingsView*>();
    ASSERT_TRUE(voices);
    QComboBox* filter = voices->filterPicker(); // "Filter by"
    filter->setFocus();
    filter->showPopup();
    // The popup may open only after the event loop runs, so the test waits for an active popup
    // before sending Escape.
    ASSERT_TRUE(waitUntil([] { return QApplication::activePopupWidget() != nullptr; }));
    QWidget* popup = QApplication::activePopupWidget();
    // Escape goes to the focus widget when there is one, and otherwise to the popup itself.
    QTest::keyClick(QApplication::focusWidget() ? QApplication::focusWidget() : popup,
                    Qt::Key_Escape);
    ASSERT_TRUE(waitUntil([] { return QApplication::activePopupWidget() == nullptr; }));
    // The popup is gone but the window is still shown, so the first Escape did not also close the
    // window.
    EXPECT_FALSE(popup->isVisible());
    EXPECT_TRUE(window->isVisible());
    QTest::keyClick(QApplication::focusWidget() ? QApplication::focusWidget() : window.get(),
                    Qt::Key_Escape);
    EXPECT_FALSE(window->isVisible());
}

TEST_F(SettingsViewTest, TakesTheChosenAppearanceAtOnce) {
    SettingsView* view = openWindow();
    // The desktop palette is read before any mode is set, so it can be compared once System is
    // chosen again.
    const QColor desktopWindow = QApplication::palette().color(QPalette::Window);
    AppState& state = AppState::shared();
    // No events are processed between setting the mode and checking it, so the palette must change
    // at once.
    state.setAppearanceMode(AppearanceMode::dark);
    EXPECT_TRUE(isDark(window.get()));
    EXPECT_TRUE(isDark(view->tabList()));
    grabTo(window.get(), QStringLiteral("settings-frame-dark"));
    state.setAppearanceMode(AppearanceMode::light);
    EXPECT_FALSE(isDark(window.get()));
    state.setAppearanceMode(AppearanceMode::system);
    // System mode here restores the window colour of the desktop palette captured above.
    EXPECT_EQ(window->palette().color(QPalette::Window), desktopWindow);
}

TEST_F(SettingsViewTest, SystemFollowsTheDesktopsColourScheme) {
    PrivateBus bus;
    ASSERT_TRUE(bus.isRunning());
    // The fake portal starts out holding 1, which fromPortalValue reads as dark.
    FakeSettingsPortal portal(bus.address(), 1);
    ASSERT_TRUE(portal.isRegistered());
    // The scheme reader is pointed at the private bus through a named connection, which is
    // disconnected by that name at the end.
    DesktopColorScheme::shared().setConnection(
        QDBusConnection::connectToBus(bus.address(), QStringLiteral("colour-scheme-reader")));

    openWindow();
    AppState::shared().setAppearanceMode(AppearanceMode::system);
    // The desktop prefers dark: System is dark.
    ASSERT_TRUE(waitUntil([&] { return isDark(window.get()); }));
    EXPECT_EQ(DesktopColorScheme::shared().preference(), DesktopColorScheme::Preference::dark);
    // An explicit choice still wins.
    AppState::shared().setAppearanceMode(AppearanceMode::light);
    EXPECT_FALSE(isDark(window.get()));
    AppState::shared().setAppearanceMode(AppearanceMode::system);
    EXPECT_TRUE(isDark(window.get()));
    // Teardown runs in order: the window, then every singleton, then the named connection, all
    // before `bus` leaves scope.
    window.reset();
    Singletons::destroyAll();
    QDBusConnection::disconnectFromBus(QStringLiteral("colour-scheme-reader"));
}

// The session's services start in any order: a settings portal that comes
// after Lectoria is read as it appears, and followed from then on.
TEST_F(SettingsViewTest, SystemFollowsAPortalThatStartsLater) {
    PrivateBus bus;
    ASSERT_TRUE(bus.isRunning());
    DesktopColorScheme::shared().setConnection(
        QDBusConnection::connectToBus(bus.address(), QStringLiteral("late-reader")));
    openWindow();
    AppState::shared().setAppearanceMode(AppearanceMode::system);
    // With no portal on the bus, the posted work settles on no preference and System stays light.
    ASSERT_TRUE(waitForPostedWork());
    EXPECT_EQ(DesktopColorScheme::shared().preference(), DesktopColorScheme::Preference::none);
    EXPECT_FALSE(isDark(window.get()));

    // A portal registered after the reader has started must be noticed with no further call from
    // the test.
    auto portal = std::make_unique<FakeSettingsPortal>(bus.address(), 1);
    ASSERT_TRUE(portal->isRegistered());
    ASSERT_TRUE(waitUntil([&] { return isDark(window.get()); }));
    // A new value from the running portal is followed: 2 reads as light.
    portal->setColorScheme(2);
    ASSERT_TRUE(waitUntil([&] { return !isDark(window.get()); }));
    // Restarted with another value: read again.
    portal.reset();
    portal = std::make_unique<FakeSettingsPortal>(bus.address(), 1);
    ASSERT_TRUE(waitUntil([&] { return isDark(window.get()); }));
    window.reset();
    Singletons::destroyAll();
    QDBusConnection::disconnectFromBus(QStringLiteral("late-reader"));
}

TEST(DesktopColorSchemeTest, ReadsThePortalsValues) {
    // fromPortalValue maps 0, 1 and 2 to none, dark and light. An unknown number and a string both
    // give none. A QDBusVariant wrapped in another is unwrapped down to its 1 and read as dark.
    const struct {
        QVariant value;
        DesktopColorScheme::Preference preference;
    } cases[] = {
        {QVariant(0u), DesktopColorScheme::Preference::none},
        {QVariant(1u), DesktopColorScheme::Preference::dark},
        {QVariant(2u), DesktopColorScheme::Preference::light},
        {QVariant(7u), DesktopColorScheme::Preference::none},
        {QVariant::fromValue(QDBusVariant(QVariant::fromValue(QDBusVariant(1u)))),
         DesktopColorScheme::Preference::dark},
        {QVariant(QStringLiteral("dark")), DesktopColorScheme::Preference::none},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(DesktopColorScheme::fromPortalValue(c.value), c.preference)
            << c.value.toString().toStdString();
    }
}

// The settings window is made at start-up and most of its tabs are never
// opened in a session: a tab's view is made when the tab is first shown, or
// asked for, and once.
TEST_F(SettingsViewTest, MakesATabsViewWhenItIsFirstShown) {
    // The window is made but not shown, so no tab has been shown yet.
    window = SettingsView::makeWindow();
    auto* view = window->findChild<SettingsView*>();
    // Lists, in tab order, the titles of tabs whose page has any child widget. The page is looked
    // up by the tab's enum value, so tab order and stack order must match.
    const auto made = [&] {
        QStringList names;
        for (const SettingsTab tab : allCases<SettingsTab>()) {
            // The page itself is there from the start; its view is its child.
            if (!view->pages()->widget(static_cast<int>(tab))->findChildren<QWidget*>().isEmpty()) {
                names << SettingsView::title(tab);
            }
        }
        return names;
    };
    EXPECT_EQ(made(), QStringList());
    view->selectTab(SettingsTab::library);
    // Selecting a tab while the window is closed only records the choice; its view waits for the
    // window to be shown.
    EXPECT_EQ(made(), QStringList()) << "selected while the window is closed";

    window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    // Showing the window builds the selected tab's view and no other.
    EXPECT_EQ(made(), QStringList{"Library"});
    QWidget* library = view->page(SettingsTab::library)->findChildren<QWidget*>().value(0);
    ASSERT_TRUE(library);
    EXPECT_TRUE(library->isVisible());

    // Choosing a row in the list also builds that tab's view, not only selectTab does.
    view->tabList()->setCurrentRow(static_cast<int>(SettingsTab::account));
    EXPECT_EQ(made(), (QStringList{"Library", "Account"}));
    EXPECT_TRUE(view->page(SettingsTab::account)->findChildren<QWidget*>().value(0)->isVisible());
    view->selectTab(SettingsTab::library);
    // Returning to Library gives back the same widget: a view is built once and kept.
    EXPECT_EQ(view->page(SettingsTab::library)->findChildren<QWidget*>().value(0), library);

    // Asked for while hidden: made, and shown when its tab is.
    EXPECT_FALSE(view->page(SettingsTab::voices)->findChildren<QWidget*>().isEmpty());
    EXPECT_EQ(made(), (QStringList{"Voices", "Library", "Account"}));
}
