#include "support/FloatingPlayerTest.h"
#include "support/RunInProgress.h"
#include "support/startup_helpers.h"

#include "support/LogCapture.h"
#include "support/WithDesktop.h"
#include "ui/onboarding/OnboardingWindow.h"
#include "ui/player/FloatingPlayerAuxiliaryViews.h"

#include <gtest/gtest.h>

#include <QFontInfo>
#include <QGuiApplication>
#include <QLineEdit>
#include <QScreen>
#include <QVBoxLayout>

#include <optional>

namespace {

// The floating player on the X display.
class FloatingWindowTest : public FloatingPlayerTest {
protected:
    static bool shown() { return window()->isVisible(); }

    // Once the controller has acted on what it was told: a hide it decided on
    // is then under way (or done), and the window is no longer staying.
    static bool staysShown() { return waitForPostedWork() && shown() && !controller().isHiding(); }

    static QRect available() { return QGuiApplication::primaryScreen()->availableGeometry(); }
};

} // namespace

TEST_F(FloatingWindowTest, TheFlagShowsAndHidesTheWindow) {
    ASSERT_FALSE(shown());
    EXPECT_EQ(window()->size(), QSize(280, 380));
    EXPECT_TRUE(window()->windowFlags().testFlag(Qt::WindowStaysOnTopHint));
    EXPECT_TRUE(window()->windowFlags().testFlag(Qt::FramelessWindowHint));

    LogCapture log;
    state().askFloatingPlayer(PlayerRequest::show);
    ASSERT_TRUE(waitUntil(shown, 2000));
    EXPECT_TRUE(log.hasConsoleLine(
        "📱 FloatingPlayer state changed: showFloatingPlayer=true, calling show()"));
    EXPECT_TRUE(log.hasConsoleLine("✅ SHOW: Completed show() method"));
    EXPECT_EQ(window()->pos(), FloatingPlayerGeometry::centred(available(), QSize(280, 380)));
    EXPECT_EQ(controller().windowAlpha(), 1.0);
    EXPECT_EQ(controller().windowLevel(), FloatingPlayerWindowController::popUpMenuLevel);
    // On every workspace.
    const QString states =
        runTool("xprop", {"-id", QString::number(window()->winId()), "_NET_WM_STATE"});
    EXPECT_TRUE(states.contains("_NET_WM_STATE_STICKY")) << states.toStdString();

    // Set again: no change, nothing done.
    log.clear();
    state().askFloatingPlayer(PlayerRequest::show);
    flush();
    EXPECT_FALSE(log.hasConsoleLine("✅ SHOW: Completed show() method"));

    const QPoint placed = window()->pos();
    state().askFloatingPlayer(PlayerRequest::hide);
    ASSERT_TRUE(waitUntil([] { return !shown(); }, 2000));
    EXPECT_TRUE(log.hasConsoleLine(
        "📱 FloatingPlayer state changed: showFloatingPlayer=false, calling hide()"));
    // Faded out and 50 points lower, until the next show.
    EXPECT_EQ(controller().windowAlpha(), 0.0);
    EXPECT_EQ(window()->windowOpacity(), 0.0);
    EXPECT_EQ(window()->pos(), placed + QPoint(0, 50));

    state().askFloatingPlayer(PlayerRequest::show);
    ASSERT_TRUE(waitUntil(shown, 2000));
    EXPECT_EQ(controller().windowAlpha(), 1.0);
    EXPECT_EQ(window()->pos(), placed);
}

TEST_F(FloatingWindowTest, AudioPlayingOrKeepOpenKeepTheWindowUp) {
    startPlaying(); // the player asks for the window once the file is ready
    ASSERT_TRUE(waitUntil(shown, 2000));

    LogCapture log;
    state().askFloatingPlayer(PlayerRequest::hide);
    EXPECT_TRUE(staysShown());
    EXPECT_TRUE(log.hasConsoleLine("📱 FloatingPlayer: Keeping window visible (audio is playing)"));

    // Playback ending changes neither flag: the window stays.
    player().stop(false);
    EXPECT_TRUE(staysShown());

    // Kept open: clearing the flag never hides.
    state().setKeepFloatingPlayerOpen(true);
    state().askFloatingPlayer(PlayerRequest::show);
    flush();
    state().askFloatingPlayer(PlayerRequest::hide);
    EXPECT_TRUE(staysShown());

    state().setKeepFloatingPlayerOpen(false);
    EXPECT_TRUE(waitUntil([] { return !shown(); }, 2000));
}

TEST_F(FloatingWindowTest, ShowDuringTheHideKeepsTheWindow) {
    showWindow();
    controller().hide();
    EXPECT_TRUE(controller().isHiding());
    controller().show();
    EXPECT_TRUE(staysShown());
    EXPECT_EQ(controller().windowAlpha(), 1.0);
    EXPECT_EQ(window()->pos(), FloatingPlayerGeometry::centred(available(), window()->size()));

    // Hiding a hidden window does nothing.
    controller().hide();
    ASSERT_TRUE(waitUntil([] { return !shown(); }, 2000));
    controller().hide();
    EXPECT_FALSE(controller().isHiding());
}

TEST_F(FloatingWindowTest, SpaceAndEscapeWorkInEveryWindowWhilePlaying) {
    QWidget other;
    auto* field = new QLineEdit(&other);
    (new QVBoxLayout(&other))->addWidget(field);
    other.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&other));
    field->setFocus();

    // Nothing playing: the keys belong to the focused field.
    QTest::keyClick(field, Qt::Key_Space);
    EXPECT_EQ(field->text(), " ");
    field->clear();

    startPlaying();
    ASSERT_TRUE(state().isPlaying());
    QTest::keyClick(field, Qt::Key_Space);
    flush();
    EXPECT_FALSE(player().isPlaying()); // paused
    EXPECT_EQ(field->text(), "");

    // Paused, Space in another window is typed text again.
    QTest::keyClick(field, Qt::Key_Space);
    flush();
    EXPECT_FALSE(player().isPlaying());
    EXPECT_EQ(field->text(), " ");
    field->clear();

    // In the player, Space resumes what it paused, and pauses again.
    showWindow();
    QTest::keyClick(view(), Qt::Key_Space);
    flush();
    ASSERT_TRUE(state().isPlaying());
    QTest::keyClick(view(), Qt::Key_Space);
    flush();
    EXPECT_FALSE(state().isPlaying());
    QTest::keyClick(view(), Qt::Key_Space);
    flush();
    ASSERT_TRUE(state().isPlaying());
    field->setFocus();
    // With a modifier the key is passed on.
    QTest::keyClick(field, Qt::Key_Space, Qt::ShiftModifier);
    flush();
    EXPECT_TRUE(player().isPlaying());
    EXPECT_EQ(field->text(), " ");

    // In the player's own window too; Escape stops.
    showWindow();
    QTest::keyClick(view(), Qt::Key_Escape);
    flush();
    EXPECT_FALSE(player().hasPlayer());
    EXPECT_FALSE(state().isPlaying());
    EXPECT_TRUE(shown()); // stop without closing the player
}

TEST_F(FloatingWindowTest, DuringOnboardingItStandsBesideTheOnboardingWindow) {
    OnboardingWindow::show();
    QWidget* onboarding = OnboardingWindow::window();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(onboarding));
    state().setIsOnboardingMode(true);
    LogCapture log;
    showWindow();
    EXPECT_TRUE(log.hasConsoleLine("📍 Positioned floating player NEXT TO ONBOARDING WINDOW:"));
    EXPECT_EQ(window()->pos(), FloatingPlayerGeometry::besideOnboarding(
                                   onboarding->frameGeometry(), window()->size(), available()));
    EXPECT_TRUE(available().contains(window()->geometry()));

    // Out of onboarding mode it is centred again.
    state().setIsOnboardingMode(false);
    showWindow();
    EXPECT_EQ(window()->pos(), FloatingPlayerGeometry::centred(available(), window()->size()));
}

TEST_F(FloatingWindowTest, Screenshots) {
    ASSERT_FALSE(QFontInfo(QApplication::font()).family().isEmpty());
    RunInProgress run;
    setEnv("OPENAI_BASE_URL", run.baseUrl());
    setEnv("OPENAI_API_KEY", "test-key");
    ASSERT_TRUE(run.start(3));
    showWindow();
    for (int tick = 0; tick < 6; ++tick) {
        view()->loadingAnimation()->advance();
    }
    // The wave moves on by itself once the window is up.
    const double advanced = view()->loadingAnimation()->phase();
    ASSERT_TRUE(waitUntil([&] { return view()->loadingAnimation()->phase() != advanced; }));
    const QString loading = screenshot(window(), "floating-player-loading");
    ASSERT_FALSE(loading.isEmpty());

    run.run.end();
    startPlaying(185.0, "Why the Sky Is Blue: Light, Air and Scattering", "Why is the sky blue?");
    fake->advanceTo(62.0);
    player().setSpeed(1.25f);
    controller().resizeWindow(QSizeF(20, 220)); // room for every control
    ASSERT_TRUE(waitForPostedWork());
    ASSERT_FALSE(screenshot(window(), "floating-player-controls").isEmpty());

    // The faces while at work: downloading, listening, generating.
    state().setIsDownloading(true);
    state().setIsListeningForQuestion(true);
    state().setQuestionAudioAmplitude(0.4f);
    std::optional<PodcastInProgress> podcast(std::in_place);
    podcast->show("Writing the script...");
    // The meter's bars ease to the level.
    ASSERT_TRUE(waitUntil([&] {
        const auto target = AudioAmplitudeView::barHeights(0.4f);
        const auto drawn = controls()->questionButton()->meter()->shownHeights();
        return std::equal(drawn.begin(), drawn.end(), target.begin(),
                          [](double a, double b) { return std::abs(a - b) < 0.01; });
    }));
    ASSERT_FALSE(screenshot(window(), "floating-player-busy").isEmpty());

    controller().resizeWindow(QSizeF(-20, -220));
    ASSERT_TRUE(waitForPostedWork());
    ASSERT_FALSE(screenshot(window(), "floating-player-controls-default-size").isEmpty());

    // The smallest panel, a file of three hours near its end.
    state().setIsDownloading(false);
    state().setIsListeningForQuestion(false);
    podcast.reset();
    startPlaying(11107.0);
    fake->advanceTo(11100.0);
    controller().resizeWindow(QSizeF(-1000, -1000));
    for (const auto& [mode, name] :
         {std::pair{AppearanceMode::light, "light"}, std::pair{AppearanceMode::dark, "dark"}}) {
        state().setAppearanceMode(mode);
        flush();
        ASSERT_TRUE(waitForPostedWork());
        ASSERT_FALSE(screenshot(window(), QStringLiteral("floating-player-smallest-%1").arg(name))
                         .isEmpty());
    }
}

namespace {

// The floating player on a desktop with a window manager and a tray.
class FloatingOnDesktopTest : public WithDesktop<FloatingPlayerTest> {
protected:
    static QRect available() { return QGuiApplication::primaryScreen()->availableGeometry(); }

    // The client windows from bottom to top, as the window manager stacks them.
    static QList<quint64> stacking() {
        const QString line = runTool("xprop", {"-root", "_NET_CLIENT_LIST_STACKING"});
        QList<quint64> windows;
        const qsizetype hash = line.indexOf('#');
        for (const QString& id : line.mid(hash + 1).split(',', Qt::SkipEmptyParts)) {
            windows << id.trimmed().toULongLong(nullptr, 16);
        }
        return windows;
    }

    static bool stackedAbove(QWidget* upper, QWidget* lower) {
        const QList<quint64> order = stacking();
        const qsizetype up = order.indexOf(upper->winId());
        const qsizetype down = order.indexOf(lower->winId());
        return up >= 0 && down >= 0 && up > down;
    }
};

} // namespace

// During onboarding the player stands beside the onboarding window, and a
// click in that window does not bury it.
TEST_F(FloatingOnDesktopTest, DuringOnboardingItStaysBesideAndAboveTheOnboardingWindow) {
    for (const auto& [mode, name] :
         {std::pair{AppearanceMode::light, "light"}, std::pair{AppearanceMode::dark, "dark"}}) {
        SCOPED_TRACE(name);
        state().setAppearanceMode(mode);
        OnboardingWindow::show();
        QWidget* onboarding = OnboardingWindow::window();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(onboarding));
        state().setIsOnboardingMode(true);
        startPlaying(95.0, "Welcome to Lectoria");
        fake->advanceTo(12.0);
        ASSERT_TRUE(waitUntil(
            [] { return window()->isVisible() && window()->windowHandle()->isExposed(); }));
        ASSERT_TRUE(waitUntil([&] { return stackedAbove(window(), onboarding); }));
        // 900 points wide on a 1280-point screen: no room on either side, so
        // it keeps to the screen's right edge.
        const QRect screen = available();
        EXPECT_TRUE(waitUntil([&] { return window()->geometry().right() == screen.right(); }))
            << window()->geometry().right();
        EXPECT_TRUE(screen.contains(window()->geometry()));

        // A click in the onboarding window, away from the player.
        const QRect frame = onboarding->frameGeometry();
        clickOnScreen(QPoint(frame.left() + 100, frame.center().y()));
        ASSERT_TRUE(waitUntil([&] { return onboarding->isActiveWindow(); }));
        settle();
        EXPECT_TRUE(stackedAbove(window(), onboarding));
        screenshotOfScreen(QStringLiteral("floating-player-onboarding-%1.png").arg(name));

        player().stop(true);
        FloatingPlayerTest::controller().hide();
        ASSERT_TRUE(waitUntil([] { return !window()->isVisible(); }));
        OnboardingWindow::finish();
    }
}
