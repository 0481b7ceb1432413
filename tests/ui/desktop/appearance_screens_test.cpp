#include "core/Singletons.h"
#include "platform/DesktopColorScheme.h"
#include "support/FakeSettingsPortal.h"
#include "support/FloatingPlayerTest.h"
#include "support/PrivateBus.h"
#include "support/WithDesktop.h"
#include "support/startup_helpers.h"
#include "ui/onboarding/OnboardingView.h"
#include "ui/onboarding/OnboardingWindow.h"
#include "ui/tray/MenuBarPopover.h"
#include "ui/tray/MenuBarPopoverView.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QCoreApplication>
#include <QDBusConnection>
#include <QEvent>
#include <QImage>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>

// The floating player, the tray popover and the onboarding pages on a
// desktop (openbox and a tray) whose light or dark preference changes while
// they are open: what they show then is what a window opened in that scheme
// shows. Screenshots of each go under the screenshot folder to be looked at.
namespace {

constexpr uint portalDark = 1;
constexpr uint portalLight = 2;

class AppearanceScreensTest : public WithDesktop<FloatingPlayerTest> {
protected:
    void SetUp() override {
        WithDesktop<FloatingPlayerTest>::SetUp();
        if (HasFatalFailure() || IsSkipped()) {
            return;
        }
        bus = std::make_unique<PrivateBus>();
        ASSERT_TRUE(bus->isRunning());
        portal = std::make_unique<FakeSettingsPortal>(bus->address(), portalLight);
        ASSERT_TRUE(portal->isRegistered());
        DesktopColorScheme::shared().setConnection(
            QDBusConnection::connectToBus(bus->address(), QStringLiteral("scheme-reader")));
        state().setAppearanceMode(AppearanceMode::system);
        ASSERT_TRUE(waitUntil([] { return !isDark(); }));
    }

    void TearDown() override {
        OnboardingWindow::finish();
        WithDesktop<FloatingPlayerTest>::TearDown();
        Singletons::destroyAll();
        QDBusConnection::disconnectFromBus(QStringLiteral("scheme-reader"));
        portal.reset();
        bus.reset();
    }

    static bool isDark() {
        return QApplication::palette().color(QPalette::Window).lightness() < 128;
    }

    // The desktop turns dark (or light); the application's palette follows.
    void switchDesktopTo(uint scheme) {
        portal->setColorScheme(scheme);
        ASSERT_TRUE(waitUntil([&] { return isDark() == (scheme == portalDark); }));
        settle();
    }

    // How many pixels of two pictures of one size differ.
    static qint64 differingPixels(const QImage& a, const QImage& b) {
        if (a.size() != b.size()) {
            return qint64(a.width()) * a.height() + 1;
        }
        const QImage left = a.convertToFormat(QImage::Format_RGB32);
        const QImage right = b.convertToFormat(QImage::Format_RGB32);
        qint64 differing = 0;
        for (int y = 0; y < left.height(); ++y) {
            const auto* l = reinterpret_cast<const QRgb*>(left.constScanLine(y));
            const auto* r = reinterpret_cast<const QRgb*>(right.constScanLine(y));
            for (int x = 0; x < left.width(); ++x) {
                differing += l[x] != r[x];
            }
        }
        return differing;
    }

    // Opens the onboarding window on `page`; its view.
    static OnboardingView* openOnboardingAt(int page) {
        OnboardingWindow::show();
        OnboardingView* view = OnboardingWindow::view();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(OnboardingWindow::window()));
        // The default button's ring shows only in the active window, which
        // the window manager makes of every new one, later on a busy machine.
        EXPECT_TRUE(waitUntil([] { return OnboardingWindow::window()->isActiveWindow(); }));
        for (int at = 0; at < page; ++at) {
            view->forwardButton()->click();
            // The page slides in; the one it replaced goes once the slide is over.
            EXPECT_TRUE(waitUntil([&] {
                QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
                return view->currentPageWidget()->pos() == QPoint(0, 0) &&
                       view->currentPageWidget()
                               ->parentWidget()
                               ->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)
                               .size() == 1;
            }));
        }
        settle();
        return view;
    }

    std::unique_ptr<PrivateBus> bus;
    std::unique_ptr<FakeSettingsPortal> portal;
};

} // namespace

// Each onboarding page, open while the desktop turns dark, looks as the page
// opened in the dark does; and back. A case per page: reaching the last
// pages takes many slides, too long for one case on a busy machine.
class AppearanceOnboardingPageTest : public AppearanceScreensTest,
                                     public ::testing::WithParamInterface<int> {};

TEST_P(AppearanceOnboardingPageTest, FollowsTheDesktopWhileOpen) {
    const int page = GetParam();
    for (const auto& [from, to, name] : {std::tuple{portalLight, portalDark, "dark"},
                                         std::tuple{portalDark, portalLight, "light"}}) {
        SCOPED_TRACE(name);
        switchDesktopTo(from);
        OnboardingView* view = openOnboardingAt(page);
        switchDesktopTo(to);
        screenshotOfScreen(
            QStringLiteral("appearance-onboarding-%1-switched-%2.png").arg(page).arg(name));
        const QImage switched = view->grab().toImage();
        OnboardingWindow::finish();
        ASSERT_TRUE(waitUntil([&] { return OnboardingWindow::window() == nullptr; }));

        OnboardingView* fresh = openOnboardingAt(page);
        screenshotOfScreen(
            QStringLiteral("appearance-onboarding-%1-opened-%2.png").arg(page).arg(name));
        EXPECT_EQ(differingPixels(switched, fresh->grab().toImage()), 0);
        OnboardingWindow::finish();
        ASSERT_TRUE(waitUntil([&] { return OnboardingWindow::window() == nullptr; }));
    }
}

INSTANTIATE_TEST_SUITE_P(EachPage, AppearanceOnboardingPageTest,
                         ::testing::Range(0, OnboardingView::totalPages));

// The popover, idle and with audio playing, likewise.
TEST_F(AppearanceScreensTest, ThePopoverFollowsTheDesktopWhileOpen) {
    const QRect icon = controller->iconGeometry();
    for (const bool playing : {false, true}) {
        SCOPED_TRACE(playing);
        if (playing) {
            startPlaying(300.0);
            fake->advanceTo(75.0);
            flush();
        }
        for (const auto& [from, to, name] : {std::tuple{portalLight, portalDark, "dark"},
                                             std::tuple{portalDark, portalLight, "light"}}) {
            SCOPED_TRACE(name);
            switchDesktopTo(from);
            MenuBarPopover switchedPopover;
            switchedPopover.showRelativeTo(icon, icon.center());
            ASSERT_TRUE(QTest::qWaitForWindowExposed(&switchedPopover));
            settle();
            switchDesktopTo(to);
            const QString state = playing ? QStringLiteral("playing") : QStringLiteral("idle");
            screenshotOfScreen(
                QStringLiteral("appearance-popover-%1-switched-%2.png").arg(state, name));
            const QImage switched = switchedPopover.grab().toImage();
            switchedPopover.hide();

            MenuBarPopover fresh;
            fresh.showRelativeTo(icon, icon.center());
            ASSERT_TRUE(QTest::qWaitForWindowExposed(&fresh));
            settle();
            screenshotOfScreen(
                QStringLiteral("appearance-popover-%1-opened-%2.png").arg(state, name));
            EXPECT_EQ(differingPixels(switched, fresh.grab().toImage()), 0);
        }
    }
}

// The floating player, playing, light and dark and switched while open.
TEST_F(AppearanceScreensTest, ThePlayerFollowsTheDesktopWhileOpen) {
    startPlaying(185.0, "Why the Sky Is Blue: Light, Air and Scattering", "Why is the sky blue?");
    fake->advanceTo(62.0);
    showWindow();
    settle();
    screenshotOfScreen(QStringLiteral("appearance-player-opened-light.png"));
    const QImage light = window()->grab().toImage();
    switchDesktopTo(portalDark);
    screenshotOfScreen(QStringLiteral("appearance-player-switched-dark.png"));
    const QImage dark = window()->grab().toImage();
    EXPECT_GT(differingPixels(light, dark), 0);
    switchDesktopTo(portalLight);
    screenshotOfScreen(QStringLiteral("appearance-player-switched-light.png"));
    EXPECT_EQ(differingPixels(light, window()->grab().toImage()), 0);
}
