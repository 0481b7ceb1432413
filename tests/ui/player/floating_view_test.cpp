/*
 * Drives the floating player panel as real widgets, over the shared FloatingPlayerTest fixture
 * with its player, app state, controls, view and fake playback engine. FloatingViewTest shows the
 * window before each test. The tests press buttons, drag and type with QTest, or set state flags
 * directly, then check enabled states, captions, colours, engine seeks, geometry, log lines and
 * window visibility. FloatingActionsTest also starts a private bus with a fake notification server
 * and stubs the export service's title and save dialog. It follows downloads through isDownloading
 * changes, files written and notifications received. Both fixtures work on shared singletons,
 * which some tests destroy and rebuild.
 */
#include "support/FloatingPlayerTest.h"
#include "support/RunInProgress.h"

#include "core/Replaceable.h"
#include "core/Singletons.h"
#include "platform/DesktopNotifications.h"
#include "services/playback/AudioExportService.h"
#include "support/DesktopFakes.h"
#include "support/FakeNotificationServer.h"
#include "support/LogCapture.h"
#include "support/PrivateBus.h"
#include "ui/player/FloatingPlayerActions.h"
#include "ui/player/FloatingPlayerAuxiliaryViews.h"
#include "ui/player/SnapSlider.h"

#include <gtest/gtest.h>

#include <QDBusConnection>
#include <QFile>
#include <QGraphicsOpacityEffect>
#include <QLabel>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>

#include <functional>
#include <optional>

namespace {

class FloatingViewTest : public FloatingPlayerTest {
protected:
    void SetUp() override {
        // Runs the shared setup, then shows the panel, so every widget has real geometry before a
        // test clicks it.
        FloatingPlayerTest::SetUp();
        showWindow();
    }

    // The centre of a child widget, in that widget.
    static QPoint middle(QWidget* widget) { return widget->rect().center(); }

    // The centre of `widget` in the content column's coordinates.
    static QPointF inColumn(QWidget* widget) {
        // Maps the widget's origin into the column, so positions compare across nesting levels.
        const QPoint origin = widget->mapTo(view()->contentColumn(), QPoint());
        return QRectF(origin, widget->size()).center();
    }
};

} // namespace

TEST_F(FloatingViewTest, ShowsTheLoadingViewWhileProcessing) {
    // A run in progress with its own base URL. The API variables point there with a test key, so
    // processing can start.
    RunInProgress run;
    setEnv("OPENAI_BASE_URL", run.baseUrl());
    setEnv("OPENAI_API_KEY", "test-key");
    // Three chunks, so the label counts 1/3 while the first is being generated.
    ASSERT_TRUE(run.start(3));
    EXPECT_TRUE(controls()->isHidden()); // not present at all
    EXPECT_TRUE(view()->loadingView()->isVisible());
    EXPECT_EQ(view()->processingLabel()->text(), "Generating audio (1/3 chunks)...");
    EXPECT_TRUE(view()->loadingAnimation()->isAnimating());
    EXPECT_EQ(view()->loadingAnimation()->size(), QSize(120, 80));
    // The frame stays in both states.
    for (QWidget* part : {view()->headerRow(), static_cast<QWidget*>(view()->closeButton()),
                          static_cast<QWidget*>(view()->resizeHandle())}) {
        EXPECT_TRUE(part->isVisible());
    }

    // The wave moves on its own timer.
    const double phase = view()->loadingAnimation()->phase();
    // Nothing calls advance here, so a change within two seconds shows that a timer drives the
    // phase.
    EXPECT_TRUE(waitUntil([&] { return view()->loadingAnimation()->phase() != phase; }, 2000));

    // Ending the run reverses each part: the loading view hides, the animation stops and the
    // controls return.
    run.run.end();
    EXPECT_TRUE(view()->loadingView()->isHidden());
    EXPECT_FALSE(view()->loadingAnimation()->isAnimating());
    EXPECT_TRUE(controls()->isVisible());

    // A new loading view starts its wave again.
    std::optional<double> started;
    // Captures the phase at the first moment processing turns on, before any timer tick. A value
    // of 0.0 then shows that the wave restarts rather than continuing from the earlier run.
    const QMetaObject::Connection shown =
        QObject::connect(&state(), &AppState::isProcessingChanged, [&] {
            if (state().isProcessing() && !started) {
                started = view()->loadingAnimation()->phase();
            }
        });
    ASSERT_TRUE(run.start());
    // Disconnected at once, because the lambda holds references to this test's locals.
    QObject::disconnect(shown);
    EXPECT_TRUE(view()->loadingView()->isVisible());
    EXPECT_EQ(started, 0.0);
}

TEST_F(FloatingViewTest, TheTitleBlockShowsOnlyWithATitleAndAtMostTwoLines) {
    EXPECT_TRUE(controls()->titleBlock()->isHidden());
    // The title block must be the first item of the controls' vertical layout, which is what puts
    // it above the transport row.
    auto* layout = static_cast<QVBoxLayout*>(controls()->layout());
    ASSERT_EQ(layout->itemAt(0)->widget(), controls()->titleBlock());

    // The title comes with the file, before it plays.
    player().play({floatingFixture, "Why the sky is blue"}, false);
    EXPECT_TRUE(controls()->titleBlock()->isVisible());
    EXPECT_EQ(controls()->titleBlock()->text(), "Why the sky is blue");
    EXPECT_EQ(controls()->titleBlock()->shownLineCount(), 1);
    // It sits above the transport row.
    EXPECT_LT(controls()->titleBlock()->geometry().bottom(),
              controls()->playPauseButton()->mapTo(controls(), QPoint()).y());

    player().play(
        {floatingFixture,
         "A title long enough to need three lines of text in a panel as narrow as this one is"},
        false);
    // Lets the layout settle, so the line count reflects the wrapped text.
    flush();
    EXPECT_EQ(controls()->titleBlock()->shownLineCount(), 2);
    const int lineHeight = controls()->titleBlock()->fontMetrics().lineSpacing();
    // Two lines of height plus four points; the title that would need three lines is capped at
    // two.
    EXPECT_EQ(controls()->titleBlock()->height(), 4 + 2 * lineHeight);

    // A file played without a title hides the block again.
    player().play({floatingFixture}, false);
    EXPECT_TRUE(controls()->titleBlock()->isHidden());
}

TEST_F(FloatingViewTest, EnablesTheActionButtonsByTheState) {
    struct Row {
        const char* name;
        bool hasFile, playing, downloading, saving;
        const char* context;
        bool listening, ready, generating;
        bool download, save, question, podcast;
    };
    // Reading the rows together: Download needs a file and no download under way, and Save needs a
    // file and no save under way. Question is enabled with a file, while listening or when ready
    // to send. Podcast needs a file with context text and no podcast being generated.
    const Row rows[] = {
        {"nothing played yet", false, false, false, false, "", false, false, false, //
         false, false, false, false},
        {"playing", true, true, false, false, "Text", false, false, false, //
         true, true, true, true},
        {"after playback ended", true, false, false, false, "Text", false, false, false, //
         true, true, true, true},
        {"downloading", true, true, true, false, "Text", false, false, false, //
         false, true, true, true},
        {"saving", true, true, false, true, "Text", false, false, false, //
         true, false, true, true},
        {"listening with nothing known", false, false, false, false, "", true, false, false, //
         false, false, true, false},
        {"question ready with nothing known", false, false, false, false, "", false, true, false,
         false, false, true, false},
        {"file without its text", true, true, false, false, "", false, false, false, //
         true, true, true, false},
        {"podcast under way", true, true, false, false, "Text", false, false, true, //
         true, true, true, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Each row starts from a stopped player.
        player().stop(false);
        if (row.hasFile) {
            startPlaying(120.0, {}, QString::fromUtf8(row.context));
            if (!row.playing) {
                player().stop(false); // the file stays after the player stops
            }
        } else {
            // Stopping keeps the file, so a player that never had one needs fresh singletons;
            // SetUp shows the window again for them.
            Singletons::destroyAll(); // a player that never had a file
            SetUp();
        }
        // Flushes before checking, so the previous row's changes have been applied.
        flush();
        ASSERT_EQ(state().isPlaying(), row.playing);
        state().setIsDownloading(row.downloading);
        state().setIsSavingAudio(row.saving);
        state().setIsListeningForQuestion(row.listening);
        state().setIsReadyToSendQuestion(row.ready);
        // A PodcastInProgress marks a podcast as being generated for as long as it exists. It is
        // local to the loop body, so it ends before the next row.
        std::optional<PodcastInProgress> podcast;
        if (row.generating) {
            podcast.emplace();
        }
        // Guards the row itself: the file must be present exactly when the row says so.
        ASSERT_EQ(!player().currentURL().isEmpty(), row.hasFile);
        const struct {
            ActionButton* button;
            bool enabled;
        } expected[] = {{controls()->downloadButton(), row.download},
                        {controls()->saveButton(), row.save},
                        {controls()->questionButton(), row.question},
                        {controls()->podcastButton(), row.podcast}};
        for (const auto& e : expected) {
            SCOPED_TRACE(e.button->caption().toStdString());
            EXPECT_EQ(e.button->isEnabled(), e.enabled);
            // Half opacity while disabled.
            auto* effect = qobject_cast<QGraphicsOpacityEffect*>(e.button->graphicsEffect());
            // A button with no effect at all counts as full opacity.
            EXPECT_EQ(effect ? effect->opacity() : 1.0, e.enabled ? 1.0 : 0.5);
        }
    }
}

TEST_F(FloatingViewTest, AFileThatFailsToLoadCannotBeDownloadedOrSaved) {
    // The failure's alert is answered, not left open.
    auto fakeDesktop = std::make_unique<FakeDesktop>();
    FakeDesktop& desktop = *fakeDesktop;
    // Installed before playing, so the failure's alert lands in desktop.alerts, which must end up
    // holding exactly one.
    Replaceable<Desktop>::replace(std::move(fakeDesktop));
    player().play({floatingFixture, {}, "Why is the sky blue?"});
    flush();
    EXPECT_TRUE(controls()->downloadButton()->isEnabled());
    // Failing the load after the file was accepted turns both Download and Save off.
    fake->failLoad("Could not determine type of stream.");
    flush();
    EXPECT_FALSE(controls()->downloadButton()->isEnabled());
    EXPECT_FALSE(controls()->saveButton()->isEnabled());
    EXPECT_EQ(desktop.alerts.size(), 1);
}

TEST_F(FloatingViewTest, QuickSkipsCountFromThePositionNow) {
    startPlaying(120.0);
    fake->advanceTo(10.0);
    // Playback moves on between the player's ticks, and a seek reports no
    // tick of its own, as with the real engine.
    fake->ticksOnSeek = false;
    // The player's last tick reported 10.0, but the engine has since reached 10.4.
    fake->moveWithoutTick(10.4);
    fake->clearCalls();
    // Each skip counts from the engine's position at that moment: 10.4 + 30 = 40.4, then 40.4 + 30
    // = 70.4, then 70.4 − 15 = 55.4. The earlier seek targets are used even though no tick
    // reported them.
    QTest::mouseClick(controls()->skipForwardButton(), Qt::LeftButton);
    QTest::mouseClick(controls()->skipForwardButton(), Qt::LeftButton);
    QTest::mouseClick(controls()->skipBackButton(), Qt::LeftButton);
    EXPECT_EQ(fake->calls(), QStringList({"seek 40.4", "seek 70.4", "seek 55.4"}));
}

TEST_F(FloatingViewTest, ADisabledButtonIgnoresPresses) {
    LogCapture log;
    // Nothing has played, so Download starts disabled. The click must not reach its handler, whose
    // first log line must be absent.
    ASSERT_FALSE(controls()->downloadButton()->isEnabled());
    QTest::mouseClick(controls()->downloadButton(), Qt::LeftButton);
    EXPECT_FALSE(log.hasConsoleLine("📥 handleDownloadButton called"));
}

TEST_F(FloatingViewTest, ButtonFacesFollowTheState) {
    // Colours are compared in whichever scheme the controls use, at the buttons' 0.4 alpha.
    const bool dark = isDarkScheme(controls());
    auto colour = [dark](SystemColor c, double opacity) {
        QColor result = systemColor(c, dark);
        result.setAlphaF(static_cast<float>(opacity));
        return result;
    };
    ActionButton* download = controls()->downloadButton();
    ActionButton* save = controls()->saveButton();
    EXPECT_EQ(download->symbol(), "arrow.down.circle.fill");
    EXPECT_EQ(download->caption(), "Download");
    EXPECT_EQ(download->background(), colour(SystemColor::cyan, 0.4));
    EXPECT_EQ(save->symbol(), "bookmark.circle.fill");
    EXPECT_EQ(save->caption(), "Save");
    EXPECT_EQ(save->background(), colour(SystemColor::orange, 0.4));
    // While busy, both buttons switch to the outlined symbol and a progress caption.
    state().setIsDownloading(true);
    state().setIsSavingAudio(true);
    EXPECT_EQ(download->symbol(), "arrow.down.circle");
    EXPECT_EQ(download->caption(), "Downloading...");
    EXPECT_EQ(save->symbol(), "bookmark.circle");
    EXPECT_EQ(save->caption(), "Saving...");

    struct QuestionRow {
        const char* name;
        bool listening, ready, answering;
        const char* caption;
        SystemColor color;
        bool busy, meter;
    };
    // Precedence across the rows: listening beats ready and answering, and ready beats answering.
    // Only answering alone shows the button as busy, and the level meter shows only while
    // listening.
    const QuestionRow questions[] = {
        {"idle", false, false, false, "Ask Question", SystemColor::blue, false, false},
        {"listening", true, false, false, "Stop Listening", SystemColor::red, false, true},
        {"listening wins", true, true, true, "Stop Listening", SystemColor::red, false, true},
        {"ready", false, true, false, "Send Question", SystemColor::green, false, false},
        {"ready before answering", false, true, true, "Send Question", SystemColor::green, false,
         false},
        {"answering", false, false, true, "Responding...", SystemColor::orange, true, false},
    };
    ActionButton* question = controls()->questionButton();
    for (const QuestionRow& row : questions) {
        SCOPED_TRACE(row.name);
        state().setIsListeningForQuestion(row.listening);
        state().setIsReadyToSendQuestion(row.ready);
        state().setIsAnsweringQuestion(row.answering);
        EXPECT_EQ(question->caption(), QString::fromUtf8(row.caption));
        EXPECT_EQ(question->background(), colour(row.color, 0.4));
        EXPECT_EQ(question->isBusy(), row.busy);
        EXPECT_EQ(question->isMeterShown(), row.meter);
        EXPECT_EQ(question->symbol(), row.listening ? "waveform" : "questionmark.circle.fill");
    }
    // The meter shows the microphone's level, in a 60 × 16 frame.
    state().setIsListeningForQuestion(true);
    // The meter mirrors the amplitude set on the state.
    state().setQuestionAudioAmplitude(0.5f);
    EXPECT_EQ(question->meter()->amplitude(), 0.5f);
    EXPECT_EQ(question->meter()->width(), 60);

    ActionButton* podcast = controls()->podcastButton();
    EXPECT_EQ(podcast->symbol(), "mic.fill");
    EXPECT_EQ(podcast->caption(), "Generate Podcast");
    EXPECT_EQ(podcast->background(), colour(SystemColor::green, 0.4));
    EXPECT_FALSE(podcast->isBusy());
    // Constructing a PodcastInProgress is enough to switch the button to its generating face;
    // show() then replaces the caption with the given progress text.
    PodcastInProgress generating;
    EXPECT_EQ(podcast->caption(), "Generating...");
    EXPECT_EQ(podcast->background(), colour(SystemColor::purple, 0.4));
    EXPECT_TRUE(podcast->isBusy());
    generating.show("Writing the script...");
    EXPECT_EQ(podcast->caption(), "Writing the script...");
}

TEST_F(FloatingViewTest, TransportButtonsDriveThePlayer) {
    EXPECT_EQ(controls()->playPauseButton()->symbol(), "play.circle.fill");
    EXPECT_EQ(controls()->skipBackButton()->toolTip(), "Skip back 15 seconds");
    EXPECT_EQ(controls()->playPauseButton()->toolTip(), "Play/Pause (Space)");
    EXPECT_EQ(controls()->skipForwardButton()->toolTip(), "Skip forward 30 seconds");

    // Without a player the skips do nothing.
    fake->clearCalls();
    // With no player yet, a skip records no engine call.
    QTest::mouseClick(controls()->skipForwardButton(), Qt::LeftButton);
    EXPECT_TRUE(fake->calls().isEmpty());

    startPlaying(120.0);
    EXPECT_EQ(controls()->playPauseButton()->symbol(), "pause.circle.fill");
    // Back subtracts 15 and forward adds 30, clamped to the file. Back from 10 s would be −5 and
    // lands at 0; forward from 115 s would be 145 and lands at 120.
    const struct {
        const char* name;
        double at;
        SymbolButton* button;
        double target;
    } skips[] = {
        {"back from 10 s", 10, controls()->skipBackButton(), 0},
        {"back from 40 s", 40, controls()->skipBackButton(), 25},
        {"forward from 20 s", 20, controls()->skipForwardButton(), 50},
        // Past the end: the player keeps to the file.
        {"forward 5 s before the end", 115, controls()->skipForwardButton(), 120},
    };
    for (const auto& s : skips) {
        SCOPED_TRACE(s.name);
        fake->advanceTo(s.at);
        fake->clearCalls();
        QTest::mouseClick(s.button, Qt::LeftButton);
        EXPECT_EQ(fake->calls(), QStringList{"seek " + QString::number(s.target)});
    }

    // Play/Pause pauses the playing player and turns its symbol back to play.
    QTest::mouseClick(controls()->playPauseButton(), Qt::LeftButton);
    flush();
    EXPECT_FALSE(player().isPlaying());
    EXPECT_EQ(controls()->playPauseButton()->symbol(), "play.circle.fill");
}

// Stopped audio keeps its title in the player; Play (or Space there) plays
// it again from its start.
TEST_F(FloatingViewTest, PlayAfterStopPlaysTheFileFromItsStart) {
    // Two ways of pressing play, each tried from the same stopped state.
    const std::pair<const char*, std::function<void()>> plays[] = {
        {"Play button", [] { QTest::mouseClick(controls()->playPauseButton(), Qt::LeftButton); }},
        {"Space", [] { QTest::keyClick(view(), Qt::Key_Space); }},
    };
    for (const auto& [name, play] : plays) {
        SCOPED_TRACE(name);
        // Each pass starts a fresh play, so the second pass does not inherit the first one's
        // position.
        startPlaying(120.0, "Why the Sky Is Blue");
        fake->advanceTo(40.0);
        player().stop(false);
        flush();
        ASSERT_TRUE(window()->isVisible());
        EXPECT_EQ(controls()->playPauseButton()->symbol(), "play.circle.fill");

        fake->clearCalls();
        // Play after stop loads the file again rather than resuming. The load is completed by
        // hand, and playback begins at 0, not at 40.
        play();
        EXPECT_EQ(fake->loadedUrl(), floatingFixture);
        fake->completeLoad(120.0);
        flush();
        EXPECT_TRUE(player().isPlaying());
        EXPECT_EQ(fake->position(), 0.0);
        EXPECT_TRUE(fake->calls().contains("play"));
        // One tick is needed before the state reports playing.
        fake->advanceTo(0.5);
        EXPECT_TRUE(waitUntil([] { return state().isPlaying(); }));
        EXPECT_EQ(controls()->playPauseButton()->symbol(), "pause.circle.fill");
        EXPECT_EQ(state().currentPlayingTitle(), "Why the Sky Is Blue");
        // Stopped again, so the next way starts from the same place.
        player().stop(false);
    }
}

TEST_F(FloatingViewTest, ThePositionBarShowsAndSeeks) {
    PositionBar* bar = controls()->positionBar();
    EXPECT_EQ(bar->height(), 24);
    EXPECT_EQ(controls()->currentTimeLabel()->text(), "0:00");
    EXPECT_EQ(controls()->totalTimeLabel()->text(), "0:00");

    // Without a player a click seeks nothing.
    fake->clearCalls();
    QTest::mouseClick(bar, Qt::LeftButton, Qt::NoModifier, middle(bar));
    EXPECT_TRUE(fake->calls().isEmpty());

    startPlaying(100.0);
    // 61 of 100 seconds gives 1:01 of 1:40 and a bar 0.61 full.
    fake->advanceTo(61.0);
    flush();
    EXPECT_EQ(controls()->currentTimeLabel()->text(), "1:01");
    EXPECT_EQ(controls()->totalTimeLabel()->text(), "1:40");
    EXPECT_DOUBLE_EQ(bar->progress(), 0.61);

    const QRectF track = bar->trackRect();
    fake->clearCalls();
    // A click at the track's left end seeks to 0.
    QTest::mouseClick(bar, Qt::LeftButton, Qt::NoModifier, QPoint(int(track.left()), 12));
    EXPECT_EQ(fake->calls(), QStringList{"seek 0"});

    // A drag seeks on every move; beyond the right end it seeks to the end.
    fake->clearCalls();
    // The press alone seeks, to about a quarter of 100 s; the one-second tolerance allows for
    // whole-pixel positions.
    QTest::mousePress(bar, Qt::LeftButton, Qt::NoModifier,
                      QPoint(int(track.left() + track.width() / 4), 12));
    EXPECT_NEAR(fake->position(), 25.0, 1.0);
    QTest::mouseMove(bar, QPoint(bar->width() + 200, 12));
    EXPECT_EQ(fake->position(), 100.0);
    QTest::mouseRelease(bar, Qt::LeftButton, Qt::NoModifier, QPoint(bar->width() + 200, 12));
    // Two seeks, one on the press and one on the move; the release adds none.
    EXPECT_EQ(fake->calls().size(), 2);
}

TEST_F(FloatingViewTest, TheSpeedSliderSetsTheSpeedOnRelease) {
    EXPECT_EQ(controls()->speedCaption()->text(), "Speed: 1x");
    SnapSlider* slider = controls()->speedSlider();
    EXPECT_EQ(slider->value(), 1.0);
    EXPECT_EQ(slider->displayText(slider->value()), "1.0x");
    ASSERT_EQ(slider->snapPoints().size(), 11);

    startPlaying();
    const QRectF track = slider->trackRect();
    // The same linear map as the slider's own test: track left plus width × (v − 0.5) / 2.5.
    const auto at = [&](double v) {
        return QPoint(qRound(track.left() + track.width() * (v - 0.5) / 2.5), 12);
    };
    QTest::mousePress(slider, Qt::LeftButton, Qt::NoModifier, at(1.0));
    QTest::mouseMove(slider, at(1.6));
    // Mid-drag the speed is still normal; only the release applies it.
    EXPECT_EQ(state().currentSpeed(), PlaybackSpeed::normal);
    QTest::mouseRelease(slider, Qt::LeftButton, Qt::NoModifier, at(1.6));
    flush();
    // 1.6 snaps to 1.5, which reaches the state, the player's rate and the engine.
    EXPECT_EQ(state().currentSpeed(), PlaybackSpeed::onePointFive);
    EXPECT_EQ(player().playbackRate(), 1.5f);
    EXPECT_EQ(fake->rate(), 1.5);
    EXPECT_EQ(controls()->speedCaption()->text(), "Speed: 1.5x");
    EXPECT_EQ(slider->value(), 1.5);

    // Values that are no speed step change nothing.
    FloatingPlayerControls::applySpeed(1.3);
    EXPECT_EQ(state().currentSpeed(), PlaybackSpeed::onePointFive);
    EXPECT_EQ(player().playbackRate(), 1.5f);

    // A speed set elsewhere moves the thumb.
    player().setSpeed(2.5f);
    EXPECT_EQ(slider->value(), 2.5);
    EXPECT_EQ(controls()->speedCaption()->text(), "Speed: 2.5x");
}

TEST_F(FloatingViewTest, TheCloseButtonSitsInTheTopRightCorner) {
    SymbolButton* close = view()->closeButton();
    EXPECT_EQ(close->toolTip(), "Close player");
    EXPECT_EQ(close->symbol(), "xmark.circle.fill");
    // The close button's centre sits 16 points in from the right and top edges: 280 − 16 = 264.
    EXPECT_EQ(inColumn(close), QPointF(264, 16));
    EXPECT_EQ(view()->contentColumn()->size(), QSize(280, 380));

    // Growing by 120 each way gives 400 × 500, inside the 500 × 600 maximum. The button keeps its
    // distance from the right edge: 400 − 16 = 384.
    controller().resizeWindow(QSizeF(120, 120));
    flush();
    EXPECT_EQ(state().floatingPlayerSize(), QSizeF(400, 500));
    EXPECT_EQ(view()->contentColumn()->size(), QSize(400, 500));
    EXPECT_EQ(inColumn(close), QPointF(384, 16));
}

TEST_F(FloatingViewTest, DragsMoveTheWindowFromTheHeaderTitleAndLoadingView) {
    RunInProgress run;
    setEnv("OPENAI_BASE_URL", run.baseUrl());
    setEnv("OPENAI_API_KEY", "test-key");
    player().play({floatingFixture, "A title"}, false);
    flush();
    QWidget* header = view()->headerRow();

    // Shorter than 10 points: nothing moves.
    const QPoint start = window()->pos();
    // A drag of 6, 6 stays under the 10-point threshold, so the window stays put.
    drag(header, middle(header), QPoint(6, 6));
    EXPECT_EQ(window()->pos(), start);

    // The loading view comes last, because starting the run hides the controls, title block
    // included.
    const struct {
        const char* name;
        std::function<QWidget*()> widget;
    } areas[] = {
        {"header", [] { return view()->headerRow(); }},
        {"title", [] { return static_cast<QWidget*>(controls()->titleBlock()); }},
        {"loading view",
         [&run] {
             EXPECT_TRUE(run.start());
             return view()->loadingView();
         }},
    };
    for (const auto& area : areas) {
        SCOPED_TRACE(area.name);
        QWidget* widget = area.widget();
        const QPoint before = window()->pos();
        // A drag past the threshold moves the window by exactly the pointer's offset.
        drag(widget, middle(widget), QPoint(-40, 24));
        EXPECT_EQ(window()->pos(), before + QPoint(-40, 24));
    }
}

TEST_F(FloatingViewTest, TheGripResizesAndKeepsTheTopEdge) {
    ResizeHandleView* grip = view()->resizeHandle();
    const QPoint topLeft = window()->pos();
    // 5, 5 is below the threshold, so the size stays.
    drag(grip, middle(grip), QPoint(5, 5));
    EXPECT_EQ(window()->size(), QSize(280, 380));

    // 280 + 60 = 340 wide and 380 − 40 = 340 high. The top-left corner does not move, and the size
    // reaches the state after a flush.
    drag(grip, middle(grip), QPoint(60, -40));
    EXPECT_EQ(window()->size(), QSize(340, 340));
    EXPECT_EQ(window()->pos(), topLeft);
    flush();
    EXPECT_EQ(state().floatingPlayerSize(), QSizeF(340, 340));

    // Over 8 steps the drag runs into both limits: width is held at 240 and height at 600.
    drag(grip, middle(grip), QPoint(-1000, 1000), 8);
    EXPECT_EQ(window()->size(), QSize(240, 600));
    EXPECT_EQ(window()->pos(), topLeft);
}

TEST_F(FloatingViewTest, AtTheDefaultSizeEveryControlShowsWithoutScrolling) {
    ASSERT_EQ(window()->size(), QSize(280, 380));
    startPlaying(
        120.0,
        "A title long enough to need three lines of text in a panel as narrow as this one is");
    flush();
    // A scroll range of zero means the content fits the viewport at 280 × 380, even with the long
    // title.
    EXPECT_EQ(view()->controlsArea()->verticalScrollBar()->maximum(), 0);
    // Every control lies whole inside the part of the panel that shows,
    // above the grip.
    const QWidget* viewport = view()->controlsArea()->viewport();
    // The visible part of the scroll area, in the view's coordinates.
    const QRect shown(viewport->mapTo(view(), QPoint()), viewport->size());
    const int gripTop = view()->resizeHandle()->mapTo(view(), QPoint()).y();
    FloatingPlayerControls* c = controls();
    for (QWidget* control : std::initializer_list<QWidget*>{
             c->titleBlock(), c->skipBackButton(), c->playPauseButton(), c->skipForwardButton(),
             c->positionBar(), c->currentTimeLabel(), c->totalTimeLabel(), c->speedCaption(),
             c->speedSlider(), c->downloadButton(), c->saveButton(), c->questionButton(),
             c->podcastButton()}) {
        SCOPED_TRACE(control->metaObject()->className());
        const QRect place(control->mapTo(view(), QPoint()), control->size());
        EXPECT_TRUE(control->isVisible());
        EXPECT_TRUE(shown.contains(place)) << place.y() << "+" << place.height();
        // No control may reach below the grip's top edge.
        EXPECT_LE(place.bottom(), gripTop);
    }
    EXPECT_EQ(c->titleBlock()->shownLineCount(), 2);
    EXPECT_EQ(c->podcastButton()->caption(), "Generate Podcast");
    // Buttons at least as wide as their size hints keep their captions unsqueezed.
    EXPECT_GE(c->podcastButton()->width(), c->podcastButton()->sizeHint().width());
    EXPECT_GE(c->questionButton()->width(), c->questionButton()->sizeHint().width());
}

// At the smallest size the panel still shows every control whole across,
// the times of a long file included; only its height scrolls.
TEST_F(FloatingViewTest, AtTheSmallestSizeEveryTimeShowsWhole) {
    // 11107 s reads 185:07 and 11100 s reads 185:00, the widest times the labels must hold here.
    startPlaying(11107.0, "Why the Sky Is Blue: Light, Air and Scattering");
    fake->advanceTo(11100.0);
    // −1000 each way lands at the smallest size, 240 × 180.
    controller().resizeWindow(QSizeF(-1000, -1000));
    flush();
    // Waits until the current time has caught up before measuring the labels.
    ASSERT_TRUE(waitUntil([] { return state().currentTime() == 11100.0; }));
    const QWidget* viewport = view()->controlsArea()->viewport();
    EXPECT_LE(controls()->width(), viewport->width()) << "cut off at the right";
    for (QLabel* time : {controls()->currentTimeLabel(), controls()->totalTimeLabel()}) {
        SCOPED_TRACE(time->text().toStdString());
        // Each label must be wide enough for its text and lie wholly inside the viewport.
        EXPECT_GE(time->contentsRect().width(),
                  time->fontMetrics().horizontalAdvance(time->text()));
        const QRect place(time->mapTo(viewport, QPoint()), time->size());
        EXPECT_TRUE(viewport->rect().contains(place)) << place.x() << "+" << place.width();
    }
}

TEST_F(FloatingViewTest, ASmallPanelScrollsAndTheNextAudioStartsAtTheTop) {
    // 280 − 100 would be 180 wide and is held at 240; the height falls to the 180 minimum.
    controller().resizeWindow(QSizeF(-100, -1000));
    flush();
    ASSERT_EQ(window()->size(), QSize(240, 180));
    startPlaying();
    QScrollBar* scroll = view()->controlsArea()->verticalScrollBar();
    // At this size the controls must scroll; the test waits until layout gives the bar a range.
    ASSERT_TRUE(waitUntil([&] { return scroll->maximum() > 0; }));
    scroll->setValue(scroll->maximum());
    // Starting another audio must bring the scroll back to the top.
    player().play({QUrl::fromLocalFile(root() + "/next.mp3")});
    flush();
    EXPECT_EQ(scroll->value(), 0);
}

TEST_F(FloatingViewTest, CloseHidesThePlayer) {
    struct Row {
        const char* name;
        bool playing, onboarding;
        QStringList lines;
    };
    const Row rows[] = {
        {"nothing playing",
         false,
         false,
         {"❌ Close button pressed", "   - isOnboardingMode: false", "   - isPlaying: false",
          "   - Hiding floating player", "✅ Close button handled successfully"}},
        {"playing during onboarding",
         true,
         true,
         {"❌ Close button pressed", "   - isOnboardingMode: true", "   - isPlaying: true",
          "   - Stopping audio playback", "   - Clearing pending onboarding audio",
          "   - Hiding floating player", "✅ Close button handled successfully"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        if (row.playing) {
            startPlaying();
        }
        state().setIsOnboardingMode(row.onboarding);
        // Each row sets pending onboarding audio, pins the panel open and asks for it to show, so
        // the close has something to undo.
        state().setPendingOnboardingAudioURL(QUrl::fromLocalFile("/tmp/welcome.mp3"));
        state().setKeepFloatingPlayerOpen(true);
        state().askFloatingPlayer(PlayerRequest::show);
        showWindow();
        LogCapture log;
        QTest::mouseClick(view()->closeButton(), Qt::LeftButton);
        // Only the leading log lines are compared; more may follow.
        EXPECT_EQ(log.consoleLines().mid(0, row.lines.size()), row.lines);
        EXPECT_FALSE(state().showFloatingPlayer());
        // Closing hides the panel but leaves keepFloatingPlayerOpen set and removes the player.
        // The pending onboarding audio is cleared only in onboarding mode.
        EXPECT_TRUE(state().keepFloatingPlayerOpen());
        EXPECT_EQ(player().hasPlayer(), false);
        EXPECT_EQ(state().pendingOnboardingAudioURL().isEmpty(), row.onboarding);
        // The window disappears asynchronously, within three seconds.
        EXPECT_TRUE(waitUntil([] { return !window()->isVisible(); }, 3000));
    }
}

TEST_F(FloatingViewTest, FollowsTheAppearanceMode) {
    // System mode sets no scheme of its own.
    EXPECT_FALSE(view()->colorScheme().has_value());
    state().setAppearanceMode(AppearanceMode::dark);
    EXPECT_EQ(view()->colorScheme(), AppearanceMode::dark);
    EXPECT_TRUE(isDarkScheme(controls()));
    // Forcing dark switches the buttons to the dark colour variant.
    EXPECT_EQ(controls()->downloadButton()->background().rgb(),
              systemColor(SystemColor::cyan, true).rgb());
    state().setAppearanceMode(AppearanceMode::light);
    EXPECT_EQ(view()->colorScheme(), AppearanceMode::light);
    EXPECT_FALSE(isDarkScheme(controls()));
    EXPECT_EQ(controls()->downloadButton()->background().rgb(),
              systemColor(SystemColor::cyan, false).rgb());
    state().setAppearanceMode(AppearanceMode::system);
    EXPECT_FALSE(view()->colorScheme().has_value());
    // Back in system mode, the view uses the application's palette.
    EXPECT_EQ(view()->palette().color(QPalette::Window),
              QApplication::palette().color(QPalette::Window));
}

namespace {

// Actions with a notification server of the test's own.
class FloatingActionsTest : public FloatingPlayerTest {
protected:
    void SetUp() override {
        FloatingPlayerTest::SetUp();
        // A private bus for this fixture, with a fake notification server registered on it.
        ASSERT_TRUE(bus.isRunning());
        server = std::make_unique<FakeNotificationServer>(bus.address());
        ASSERT_TRUE(server->isRegistered());
        // Notifications go over a named connection to that bus, so TearDown can disconnect the
        // same name.
        DesktopNotifications::shared().setConnection(
            QDBusConnection::connectToBus(bus.address(), client));
        // Titles resolve at once to Sky, which is why exported files start with Sky_.
        AudioExportService::shared().setTitleSource(
            [](const QString&) { return QtFuture::makeReadyFuture(QStringLiteral("Sky")); });
        // Downloads go to a folder under root(), and the played file is a copy of the fixture in
        // the temp dir.
        folder = root() + "/exports";
        ASSERT_TRUE(QDir().mkpath(folder));
        state().setDownloadLocationValue(QUrl::fromLocalFile(folder));
        source = tempDir() + "/generated.mp3";
        ASSERT_TRUE(QFile::copy(floatingFixture.toLocalFile(), source));
        // Records every change of isDownloading, so tests can see it turn on and back off.
        QObject::connect(&state(), &AppState::isDownloadingChanged, &state(),
                         [this] { downloading << state().isDownloading(); });
    }

    void TearDown() override {
        // The singletons go first, then the server and the named bus connection.
        Singletons::destroyAll();
        server.reset();
        QDBusConnection::disconnectFromBus(client);
        FloatingPlayerTest::TearDown();
    }

    // A file was played and its text is known.
    void havePlayed(const QString& path) {
        // Plays with context text and then stops; the file and its text stay for the buttons.
        player().play({QUrl::fromLocalFile(path), {}, "Why is the sky blue?"});
        player().stop(false);
        flush();
    }

    QStringList summaries() const {
        QStringList result;
        for (const RecordedNotification& n : server->notifications()) {
            // Marker notifications from notificationsSoFar are left out.
            if (n.summary != marker) {
                result << n.summary + ": " + n.body;
            }
        }
        return result;
    }

    // Every notification sent so far, once the server has them: one more,
    // sent now on the same connection, arrives after them all.
    QList<RecordedNotification> notificationsSoFar() const {
        // Posted work runs first, so any pending notification has been sent. The marker goes out
        // after it on the same connection and arrives last, so once it is the last one recorded,
        // every earlier one is in. It is dropped from the returned list but stays on the server.
        EXPECT_TRUE(waitForPostedWork());
        DesktopNotifications::shared().notify(marker, QString());
        EXPECT_TRUE(waitUntil([&] {
            return !server->notifications().isEmpty() &&
                   server->notifications().last().summary == marker;
        }));
        QList<RecordedNotification> sent = server->notifications();
        sent.removeLast();
        return sent;
    }

    inline static const QString client = QStringLiteral("floating-actions");
    inline static const QString marker = QStringLiteral("marker");
    PrivateBus bus;
    std::unique_ptr<FakeNotificationServer> server;
    QString folder;
    QString source;
    QList<bool> downloading; // each change of isDownloading
};

} // namespace

TEST_F(FloatingActionsTest, DownloadSavesACopyAndSaysSo) {
    havePlayed(source);
    LogCapture log;
    // Calls the handler directly, bypassing the button.
    view()->actions().handleDownloadButton();
    EXPECT_TRUE(downloading.isEmpty()); // the work starts on the next turn
    // Two changes: on, then back off.
    ASSERT_TRUE(waitUntil([&] { return downloading.size() == 2; }));
    EXPECT_EQ(downloading, QList<bool>({true, false}));
    // One download, one notification.
    ASSERT_EQ(notificationsSoFar().size(), 1);

    const QStringList files = QDir(folder).entryList(QDir::Files);
    ASSERT_EQ(files.size(), 1);
    const QString path = folder + "/" + files.first();
    // The file name comes from the title source's Sky.
    EXPECT_TRUE(files.first().startsWith("Sky_"));
    EXPECT_EQ(summaries(),
              QStringList({"Audio Downloaded: Saved as " + files.first() + " in " + folder}));
    const QStringList lines = log.consoleLines();
    EXPECT_EQ(lines.first(), "📥 handleDownloadButton called");
    EXPECT_TRUE(lines.contains("📥 Starting audio download..."));
    EXPECT_TRUE(lines.contains("✅ Audio downloaded to: " + path));
}

TEST_F(FloatingActionsTest, AFailedDownloadSaysWhy) {
    // A path that does not exist, so reading the audio fails.
    havePlayed(root() + "/missing.mp3");
    LogCapture log;
    view()->actions().handleDownloadButton();
    ASSERT_TRUE(waitUntil([&] { return server->notifications().size() == 1; }));
    EXPECT_EQ(downloading, QList<bool>({true, false}));
    const RecordedNotification note = server->notifications().first();
    EXPECT_EQ(note.summary, "Download Failed");
    EXPECT_TRUE(note.body.startsWith("Failed to download audio: The audio could not be read: "))
        << note.body.toStdString();
    // Where Lectoria keeps its audio is none of the user's business.
    EXPECT_FALSE(note.body.contains(root())) << note.body.toStdString();
    // The log repeats the notification body after its fixed prefix.
    EXPECT_TRUE(
        log.hasConsoleLine("❌ Download failed: " +
                           note.body.mid(QStringLiteral("Failed to download audio: ").size())));
}

TEST_F(FloatingActionsTest, ACancelledSaveDialogEndsTheDownloadQuietly) {
    havePlayed(source);
    state().setDownloadLocationValue(QUrl()); // no folder: the dialog asks
    int asked = 0;
    // Counts calls and returns an empty path, as a closed dialog would.
    AudioExportService::shared().setSaveDialog([&](const QString&) {
        ++asked;
        return QtFuture::makeReadyFuture(QString()); // closed without a file
    });
    LogCapture log;
    view()->actions().handleDownloadButton();
    ASSERT_TRUE(waitUntil([&] { return downloading.size() == 2; }));
    EXPECT_EQ(downloading, QList<bool>({true, false}));
    EXPECT_EQ(asked, 1);
    EXPECT_TRUE(log.hasConsoleLine("⚠️ Download cancelled"));
    // A cancelled download sends no notification.
    EXPECT_TRUE(notificationsSoFar().isEmpty());
}

TEST_F(FloatingActionsTest, DownloadNeedsAFileAndItsText) {
    {
        LogCapture log;
        // With nothing played there is no URL, and the handler stops after two lines.
        view()->actions().handleDownloadButton();
        EXPECT_EQ(log.consoleLines(),
                  QStringList({"📥 handleDownloadButton called", "⚠️ No audio URL available"}));
    }
    // A file that came without its text.
    player().play({QUrl::fromLocalFile(source)});
    // The file played above came without text. Stopping keeps it, so this check fails on the
    // missing context, not on the URL.
    player().stop(false);
    LogCapture log;
    view()->actions().handleDownloadButton();
    flush();
    EXPECT_EQ(log.consoleLines(),
              QStringList({"📥 handleDownloadButton called", "⚠️ No context available"}));
    // The download never starts.
    EXPECT_FALSE(state().isDownloading());
}
