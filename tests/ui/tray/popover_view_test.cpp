/*
 * Tests the tray popover's view with a fake audio engine behind the player. It covers which
 * sections show with and without playback, the rows and pickers offered, time and progress text,
 * skipping and stopping. It also covers both speed pickers, the session-only voice, appearance
 * colours, the floating player row and Quit. The PopoverTest fixture supplies openPopover,
 * startPlaying, a fake engine that records its calls as text, and flush. Tests call flush after
 * actions the player reports through its queue. Several tests save offscreen grabs of the popover
 * in each state.
 */
#include "support/PopoverTest.h"

#include "platform/UserDefaults.h"
#include "support/LogCapture.h"
#include "ui/player/FloatingPlayerAuxiliaryViews.h"
#include "ui/player/FloatingPlayerControls.h"
#include "ui/player/FloatingPlayerWindowController.h"
#include "ui/tray/MenuButton.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QScreen>
#include <QTest>

#include <cmath>
#include <limits>
#include <optional>

namespace {

// Returns every item's text in order, so a combo box's whole list can be compared at once.
QStringList comboItems(const QComboBox* combo) {
    QStringList items;
    for (int i = 0; i < combo->count(); ++i) {
        items << combo->itemText(i);
    }
    return items;
}

// Counts console lines that begin with the prefix; used with speedLine to count how many speed
// changes were logged.
int linesStartingWith(const LogCapture& log, const QString& start) {
    int count = 0;
    for (const QString& line : log.consoleLines()) {
        count += line.startsWith(start) ? 1 : 0;
    }
    return count;
}

// The start of the log line that a speed change writes; tests count these lines and ignore how
// they end.
const QString speedLine = QStringLiteral("🎚️ Speed changed to ");

} // namespace

TEST_F(PopoverTest, NothingPlayingShowsTheRowsWithoutThePlayer) {
    openPopover();
    // Lists the sections from top to bottom, dividers included; there is no playerSection while
    // nothing plays.
    EXPECT_EQ(shownParts(view()),
              (QStringList{"headerSection", "divider", "quickActionsSection", "divider",
                           "settingsSection", "divider", "quitSection"}));
    // 300 × 400 is the idle size; later tests take a height above 400 as the sign that the player
    // section has come.
    EXPECT_EQ(popover->size(), QSize(300, 400));
    EXPECT_EQ(view()->headerSection()->findChild<QLabel*>()->text(), "Lectoria");

    struct Row {
        MenuButton* button;
        QString icon;
        QString title;
        // Left empty for Preferences, which has no subtitle.
        std::optional<QString> subtitle;
        QString trailing;
    };
    const Row rows[] = {
        {view()->audioPlayerRow(), "play.rectangle.fill", "Audio Player", "Show player", "eye"},
        {view()->libraryRow(), "bookmark.fill", "Library", "View saved audio", "chevron.right"},
        {view()->podcastsRow(), "mic.fill", "Podcasts", "Generated podcasts", "chevron.right"},
        {view()->preferencesRow(), "gearshape.fill", "Preferences", std::nullopt, "chevron.right"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.title.toStdString());
        // Each row's icon and trailing symbol must exist in the symbol set, not merely be named.
        EXPECT_EQ(row.button->icon(), row.icon);
        EXPECT_TRUE(hasSymbol(row.icon));
        EXPECT_TRUE(hasSymbol(row.trailing));
        EXPECT_EQ(row.button->title(), row.title);
        EXPECT_EQ(row.button->subtitle(), row.subtitle);
        EXPECT_EQ(row.button->trailingSymbol(), row.trailing);
        // The rows take the pointer as links do; the transport and Quit not.
        EXPECT_EQ(row.button->cursor().shape(), Qt::PointingHandCursor);
    }
    EXPECT_NE(view()->quitButton()->cursor().shape(), Qt::PointingHandCursor);
    EXPECT_NE(view()->playPauseButton()->cursor().shape(), Qt::PointingHandCursor);
    EXPECT_EQ(view()->quitButton()->text(), "Quit Lectoria");
    // A subtitle-less row is a line shorter than one with a subtitle.
    EXPECT_LT(view()->preferencesRow()->height(), view()->libraryRow()->height());

    // The six OpenAI voices in this order; later tests pick by index into this list, where 4 is
    // Nova.
    EXPECT_EQ(comboItems(view()->voicePicker()),
              (QStringList{"Alloy", "Echo", "Fable", "Onyx", "Nova", "Shimmer"}));
    // Eleven speeds in steps of 0.25: index 0 is 0.5x, 2 is 1x, 4 is 1.5x and 6 is 2x, as the
    // speed tests rely on.
    EXPECT_EQ(comboItems(view()->defaultSpeedPicker()),
              (QStringList{"0.5x", "0.75x", "1x", "1.25x", "1.5x", "1.75x", "2x", "2.25x", "2.5x",
                           "2.75x", "3x"}));
    EXPECT_EQ(comboItems(view()->appearancePicker()), (QStringList{"Light", "Dark", "System"}));
    // The playback speed picker offers the same choices as the default speed picker.
    EXPECT_EQ(view()->speedPicker()->items(), comboItems(view()->defaultSpeedPicker()));
    // Symbols used elsewhere in the popover, such as the appearance icons and transport buttons,
    // must exist too.
    for (const QString symbol :
         {"person.wave.2.fill", "speedometer", "sun.max.fill", "moon.fill", "computermouse.fill",
          "power", "gobackward.15", "goforward.15", "stop.circle", "pause.circle.fill",
          "play.circle.fill", "eye.slash"}) {
        EXPECT_TRUE(hasSymbol(symbol)) << symbol.toStdString();
    }
    grabTo(popover.get(), "popover-idle-offscreen");
}

TEST_F(PopoverTest, ThePlayerSectionComesAndGoesWithPlayback) {
    openPopover();
    startPlaying(300.0, 75.0);
    ASSERT_TRUE(state().isPlaying());
    EXPECT_EQ(shownParts(view()), (QStringList{"headerSection", "divider", "playerSection",
                                               "divider", "quickActionsSection", "divider",
                                               "settingsSection", "divider", "quitSection"}));
    // At 75 s of 300 s the labels read 1:15 and 5:00, and the bar sits at 75 / 300 = 0.25.
    EXPECT_EQ(view()->currentTimeLabel()->text(), "1:15");
    EXPECT_EQ(view()->totalTimeLabel()->text(), "5:00");
    EXPECT_DOUBLE_EQ(view()->progressBar()->value(), 0.25);
    EXPECT_EQ(view()->playPauseButton()->symbol(), "pause.circle.fill");
    EXPECT_EQ(view()->speedPicker()->currentIndex(), 2); // 1x
    // The popover grows to hold the player and stays beside the icon.
    ASSERT_TRUE(waitUntil([&] { return popover->height() > 400; }));
    EXPECT_EQ(popover->width(), 300);
    // After growing, the position must equal placement() for this 24 × 24 anchor at (600, 0),
    // clicked at its centre, with the new size.
    const QRect anchor(600, 0, 24, 24);
    EXPECT_EQ(popover->pos(),
              MenuBarPopover::placement(anchor, anchor.center(),
                                        popover->screen()->availableGeometry(), popover->size()));
    grabTo(popover.get(), "popover-playing-offscreen");

    // Paused from the popover, the section stays and offers to resume.
    view()->playPauseButton()->click();
    // The engine gets "pause" at once; isPlaying changes only after flush.
    EXPECT_EQ(fake->calls().last(), "pause");
    flush(); // the player reports the pause from its queue
    EXPECT_FALSE(state().isPlaying());
    EXPECT_TRUE(view()->playerSection()->isVisibleTo(view()));
    EXPECT_EQ(view()->playPauseButton()->symbol(), "play.circle.fill");
    grabTo(popover.get(), "popover-paused-offscreen");
    view()->playPauseButton()->click();
    flush();
    EXPECT_TRUE(state().isPlaying());
    EXPECT_EQ(view()->playPauseButton()->symbol(), "pause.circle.fill");

    // Stopped, the player keeps the file for replay: the section stays, so
    // the rows under it do not move under the pointer, and Play here starts
    // the file again from its beginning.
    const QPoint libraryRow = view()->libraryRow()->mapTo(view(), QPoint());
    // The library row's position and the popover height are taken before Stop and must be
    // unchanged after it.
    const int height = popover->height();
    view()->stopButton()->click();
    flush();
    EXPECT_FALSE(player().hasPlayer());
    EXPECT_TRUE(view()->playerSection()->isVisibleTo(view()));
    EXPECT_EQ(view()->libraryRow()->mapTo(view(), QPoint()), libraryRow);
    EXPECT_EQ(popover->height(), height);
    EXPECT_EQ(view()->playPauseButton()->symbol(), "play.circle.fill");
    grabTo(popover.get(), "popover-stopped-offscreen");
    fake->clearCalls();
    view()->playPauseButton()->click();
    // Play after Stop first loads the fixture file again; playback resumes once the fake load
    // completes.
    EXPECT_EQ(fake->calls().value(0), "load " + popoverFixture.toString());
    fake->completeLoad(300.0);
    flush();
    EXPECT_TRUE(state().isPlaying());
    EXPECT_EQ(view()->playPauseButton()->symbol(), "pause.circle.fill");

    // A file that cannot play leaves nothing to replay: the section goes.
    player().play({QUrl::fromLocalFile("/nowhere/gone.mp3")});
    // The failed load leaves canPlay false, so the section hides and the popover shrinks back to a
    // height of 400.
    fake->failLoad("no such file");
    flush();
    EXPECT_FALSE(player().canPlay());
    EXPECT_FALSE(view()->playerSection()->isVisibleTo(view()));
    ASSERT_TRUE(waitUntil([&] { return popover->height() == 400; }));
}

TEST_F(PopoverTest, TimeLabelsReadMinutesAndSeconds) {
    openPopover();
    // 59.9 reads "0:59", so seconds are truncated, not rounded; 3725 = 62 × 60 + 5 reads "62:05",
    // so minutes do not roll over into hours.
    const struct {
        double seconds;
        const char* shown;
    } cases[] = {
        {0.0, "0:00"},
        {59.9, "0:59"},
        {61.0, "1:01"},
        {3725.0, "62:05"},
        // A duration not known yet must not show garbage.
        {std::numeric_limits<double>::quiet_NaN(), "0:00"},
        {std::numeric_limits<double>::infinity(), "0:00"},
        {-std::numeric_limits<double>::infinity(), "0:00"},
    };
    startPlaying();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.seconds);
        // Duration and position are set to the same value, so both labels must read the same text.
        fake->changeDuration(c.seconds);
        fake->advanceTo(c.seconds);
        EXPECT_EQ(view()->totalTimeLabel()->text(), c.shown);
        EXPECT_EQ(view()->currentTimeLabel()->text(), c.shown);
        fake->changeDuration(1.0); // NaN never equals itself: force a change next time
        fake->advanceTo(1.0);
    }
    // A progress that is not a number draws an empty bar.
    fake->changeDuration(300.0);
    fake->advanceTo(std::numeric_limits<double>::quiet_NaN());
    ASSERT_TRUE(std::isnan(state().playbackProgress()));
    EXPECT_EQ(view()->progressBar()->value(), 0.0);
}

TEST_F(PopoverTest, SkipButtonsMoveFifteenSecondsNotBeforeTheStart) {
    openPopover();
    // 7.5 − 15 would be −7.5 and reaches the engine as "seek 0"; 100 − 15 and 100 + 15 give 85 and
    // 115.
    const struct {
        double duration;
        double position;
        bool forward;
        const char* seek;
    } cases[] = {
        {300.0, 7.5, false, "seek 0"},
        {300.0, 100.0, false, "seek 85"},
        {300.0, 100.0, true, "seek 115"},
        // 305 s is asked for; the player keeps seeks within the file.
        {300.0, 290.0, true, "seek 300"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.position << (c.forward ? " +15" : " -15"));
        // Each case restarts playback at its own duration and position; clearCalls leaves only the
        // seek that the click sends.
        startPlaying(c.duration, c.position);
        fake->clearCalls();
        (c.forward ? view()->skipForwardButton() : view()->skipBackButton())->click();
        EXPECT_EQ(fake->calls(), QStringList{c.seek});
    }

    // With nothing loaded the buttons do nothing.
    player().stop(false);
    fake->clearCalls();
    view()->skipBackButton()->click();
    view()->skipForwardButton()->click();
    EXPECT_EQ(fake->calls(), QStringList());
}

TEST_F(PopoverTest, StopEndsPlaybackButLeavesTheFloatingPlayerAlone) {
    openPopover();
    // The third field is the text being heard, which is still the playing context after Stop.
    player().play({popoverFixture, {}, "The text being heard"});
    fake->completeLoad(300.0);
    // The floating player is asked to show before Stop, so the check can see that Stop leaves it
    // shown.
    state().askFloatingPlayer(PlayerRequest::show);
    view()->stopButton()->click();
    flush();
    EXPECT_FALSE(player().hasPlayer());
    EXPECT_FALSE(state().isPlaying());
    EXPECT_TRUE(state().showFloatingPlayer());
    EXPECT_EQ(state().currentPlayingContext(), "The text being heard");
    EXPECT_TRUE(view()->playerSection()->isVisibleTo(view()));
}

TEST_F(PopoverTest, TheSpeedPickerAppliesOnlyItsOwnChoice) {
    openPopover();
    startPlaying();
    LogCapture log;
    SegmentedPicker* picker = view()->speedPicker();
    // A real mouse click at the centre of segment 4: the rate reaches AppState, the player and the
    // engine as "rate 1.5", and one speed line is logged after flush.
    QTest::mouseClick(picker, Qt::LeftButton, {}, picker->segmentRect(4).center()); // 1.5x
    EXPECT_EQ(state().currentSpeed(), PlaybackSpeed::onePointFive);
    EXPECT_EQ(player().playbackRate(), 1.5f);
    EXPECT_TRUE(fake->calls().contains("rate 1.5"));
    flush();
    EXPECT_EQ(linesStartingWith(log, speedLine), 1);
    // The default for the next audio is another setting.
    EXPECT_FALSE(UserDefaults::standard().contains("defaultSpeed"));

    // The segment already chosen changes nothing.
    QTest::mouseClick(picker, Qt::LeftButton, {}, picker->segmentRect(4).center());
    flush();
    // The count stays at one after flush, so no second change was applied.
    EXPECT_EQ(linesStartingWith(log, speedLine), 1);

    // A change made elsewhere (the floating player's slider, a hot key) has
    // reached the player already: the popover only shows it.
    FloatingPlayerControls::applySpeed(2.0);
    flush();
    EXPECT_EQ(picker->currentIndex(), 6);
    EXPECT_EQ(player().playbackRate(), 2.0f);
    EXPECT_EQ(linesStartingWith(log, speedLine), 2);
    // 0.5 is index 0; a change made directly on the player also shows in the picker and is logged
    // once.
    player().setSpeed(0.5f);
    flush();
    EXPECT_EQ(picker->currentIndex(), 0);
    EXPECT_EQ(linesStartingWith(log, speedLine), 3);
}

TEST_F(PopoverTest, TheSpeedPickerFitsEveryChoiceLegibly) {
    openPopover();
    startPlaying();
    SegmentedPicker* picker = view()->speedPicker();
    ASSERT_TRUE(picker->isVisible());
    // The picker's right edge stays within the view's width.
    EXPECT_LE(picker->mapTo(view(), QPoint(picker->width(), 0)).x(), view()->width());
    // Two rows, six choices and five, each row across the whole picker.
    ASSERT_EQ(picker->rows(), 2);
    const QFontMetrics caption(PopoverStyle::font(PopoverStyle::Text::caption));
    // The segment index where each row starts, with 11, one past the last, closing the second row:
    // segments 0–5 sit on the first row and 6–10 on the second.
    const int rowStarts[] = {0, 6, 11};
    for (int row = 0; row < 2; ++row) {
        SCOPED_TRACE(row);
        // A row's first and last segments touch the picker's left edge and its last pixel column,
        // width − 1, since QRect::right is inclusive.
        EXPECT_EQ(picker->segmentRect(rowStarts[row]).left(), 0);
        EXPECT_EQ(picker->segmentRect(rowStarts[row + 1] - 1).right(), picker->width() - 1);
        for (int i = rowStarts[row]; i < rowStarts[row + 1]; ++i) {
            const QRect segment = picker->segmentRect(i);
            EXPECT_EQ(segment.top(), picker->segmentRect(rowStarts[row]).top());
            if (i > rowStarts[row]) {
                // Neighbouring segments touch with no gap or overlap: each left edge is the
                // previous right edge + 1.
                EXPECT_EQ(segment.left(), picker->segmentRect(i - 1).right() + 1);
            }
            // Legible at the caption size, not shrunk.
            EXPECT_GE(segment.width(), caption.horizontalAdvance(picker->items()[i]) + 4)
                << picker->items()[i].toStdString();
        }
    }
    // The first row lies wholly above the second.
    EXPECT_LT(picker->segmentRect(0).bottom(), picker->segmentRect(6).top());
}

TEST_F(PopoverTest, TheDefaultSpeedPickerStoresTheNextRateOnly) {
    openPopover();
    QComboBox* picker = view()->defaultSpeedPicker();
    // Nothing stored: the player would start at 1.0.
    EXPECT_EQ(picker->currentText(), "1x");
    startPlaying();
    fake->clearCalls();
    // Index 4 is 1.5x. It is stored as 1.5 under defaultSpeed, while the current speed, the
    // player's rate and the engine's calls stay as they were.
    emit picker->activated(4); // 1.5x
    EXPECT_EQ(UserDefaults::standard().value("defaultSpeed").toDouble(), 1.5);
    EXPECT_EQ(picker->currentText(), "1.5x");
    EXPECT_EQ(state().currentSpeed(), PlaybackSpeed::normal);
    EXPECT_EQ(player().playbackRate(), 1.0f);
    EXPECT_EQ(fake->calls(), QStringList());

    // What another window stores shows when the popover opens again.
    popover->close();
    // The stored value is read again on each opening. The picker shows the matching choice, 1x for
    // 0.0 and for a value that is not a number, and empty text when no choice matches.
    const struct {
        QVariant stored;
        QString shown;
    } cases[] = {
        {0.75, "0.75x"}, {3.0, "3x"}, {0.0, "1x"}, // not a usable rate: the player starts at 1.0
        {1.1, ""},                                 // no such choice
        {"fast", "1x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stored.toString().toStdString());
        UserDefaults::standard().set("defaultSpeed", c.stored);
        openPopover();
        EXPECT_EQ(picker->currentText(), c.shown);
        popover->close();
    }
}

class PopoverVoiceTest : public PopoverTest {
protected:
    // Stores openai:echo as the default voice before the fixture starts, so the session begins on
    // Echo.
    void storeDefaults() override { store({{"defaultVoice", "openai:echo"}}); }
};

TEST_F(PopoverVoiceTest, TheVoiceIsForThisSessionOnly) {
    openPopover();
    QComboBox* picker = view()->voicePicker();
    EXPECT_EQ(picker->currentText(), "Echo");
    // Index 4 is Nova; it becomes the session voice while the stored default stays openai:echo.
    emit picker->activated(4);
    EXPECT_EQ(state().selectedVoice(), TTSVoice::nova);
    EXPECT_EQ(UserDefaults::standard().string("defaultVoice"), "openai:echo");

    // Chosen elsewhere, it shows here.
    state().setSelectedVoice(TTSVoice::shimmer);
    EXPECT_EQ(picker->currentText(), "Shimmer");

    // The next launch starts from the stored voice again.
    popover.reset();
    Singletons::destroyAll();
    EXPECT_EQ(AppState::shared().selectedVoice(), TTSVoice::echo);
}

TEST_F(PopoverTest, TheAppearanceChoiceRecoloursThePopover) {
    openPopover();
    // Taken before any choice is made, as the colour that System mode must give back.
    const QColor desktopWindow = QApplication::palette().color(QPalette::Window);
    const struct {
        AppearanceMode mode;
        const char* title;
        const char* symbol;
        std::optional<bool> dark; // none: the desktop's palette
    } cases[] = {
        {AppearanceMode::dark, "Dark", "moon.fill", true},
        {AppearanceMode::light, "Light", "sun.max.fill", false},
        {AppearanceMode::system, "System", "computermouse.fill", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        // The mode's integer value is used as the picker index, so this relies on AppearanceMode's
        // order matching the picker's Light, Dark, System.
        emit view()->appearancePicker()->activated(static_cast<int>(c.mode));
        EXPECT_EQ(state().appearanceMode(), c.mode);
        EXPECT_EQ(view()->appearancePicker()->currentText(), c.title);
        EXPECT_EQ(view()->appearanceIcon()->symbol(), c.symbol);
        const QColor window = view()->palette().color(QPalette::Window);
        if (c.dark) {
            // Dark means a window colour with lightness under 128, and the library row must report
            // the same scheme.
            EXPECT_EQ(window.lightness() < 128, *c.dark);
            EXPECT_EQ(isDarkScheme(view()->libraryRow()), *c.dark);
        } else {
            EXPECT_EQ(window, desktopWindow);
        }
        // What is drawn: the header's empty right end shows the background.
        const QImage picture = popover->grab().toImage();
        // Reads the pixel at (width − 10, 10); comparing by rgb() ignores alpha.
        const QColor drawn = picture.pixelColor(picture.width() - 10, 10);
        EXPECT_EQ(drawn.rgb(), window.rgb());
        grabTo(popover.get(), QStringLiteral("popover-") + QString(c.title).toLower());
    }

    // Chosen elsewhere (another window), it applies too.
    state().setAppearanceMode(AppearanceMode::dark);
    EXPECT_EQ(view()->appearancePicker()->currentText(), "Dark");
    EXPECT_LT(view()->palette().color(QPalette::Window).lightness(), 128);
}

TEST_F(PopoverTest, TheAudioPlayerRowShowsAndHidesTheFloatingPlayer) {
    openPopover();
    FloatingPlayerWindowController::shared(); // made at launch
    flush();                                  // its first look at AppState
    MenuBarPopoverView* content = view();
    MenuButton* row = content->audioPlayerRow();
    // The line show() writes; it must appear when the player is shown and not when it is hidden.
    const QString showLine =
        QStringLiteral("👁️ SHOW: Starting show() method (onboarding: false)");

    LogCapture log;
    row->click();
    EXPECT_TRUE(log.hasConsoleLine("🎵 Audio Player button clicked"));
    EXPECT_TRUE(state().showFloatingPlayer());
    EXPECT_TRUE(log.hasConsoleLine(showLine));
    EXPECT_EQ(row->subtitle(), "Hide player");
    EXPECT_EQ(row->trailingSymbol(), "eye.slash");
    EXPECT_TRUE(
        waitUntil([] { return FloatingPlayerWindowController::shared().window()->isVisible(); }));
    // The popover stays open.
    EXPECT_TRUE(popover->isVisible());
    flush(); // the window controller takes its look at the change

    log.clear();
    row->click();
    // The click line must be the first one logged after clear, before anything the change sets
    // off.
    EXPECT_EQ(log.consoleLines().first(), "🎵 Audio Player button clicked");
    EXPECT_FALSE(state().showFloatingPlayer());
    EXPECT_EQ(row->subtitle(), "Show player");
    EXPECT_EQ(row->trailingSymbol(), "eye");
    // Hiding is the window controller's part: show() is not called.
    EXPECT_TRUE(
        waitUntil([] { return !FloatingPlayerWindowController::shared().window()->isVisible(); }));
    EXPECT_FALSE(log.hasConsoleLine(showLine));
}

TEST_F(PopoverTest, QuitEndsTheApplication) {
    openPopover();
    view()->quitButton()->click();
    // Quit is counted exactly once on the fake desktop.
    EXPECT_EQ(desktop->terminations, 1);
}
