/*
 * Table-driven checks of the floating player's pure helpers. They cover the FloatingPlayerGeometry
 * rules for placing, moving, resizing and showing the panel, measured against a 1280 × 800 screen
 * and a 280 × 380 panel. They also cover time, word-count and speed formatting, the snap-point
 * search, the two bar-height generators and the symbol icons. Each table feeds one helper
 * directly, and SCOPED_TRACE names the failing row, so no player or window state is involved. The
 * expected points follow from screen edges, a 20-point gap or allowance, and size limits, as
 * traced in the cases below.
 */
#include "support/FloatingPlayerTest.h"

#include "core/TimeFormat.h"
#include "ui/player/FloatingPlayerActions.h"
#include "ui/player/FloatingPlayerAuxiliaryViews.h"
#include "ui/player/FloatingPlayerControls.h"
#include "ui/player/FloatingPlayerWindowController.h"
#include "ui/player/SnapSlider.h"

#include <gtest/gtest.h>

#include <QList>

#include <cmath>
#include <limits>

using namespace FloatingPlayerGeometry;

namespace {

// The screen for most placement cases; its top-left is the origin, so every clamped result reads
// directly as a distance from an edge.
const QRect screenRect(0, 0, 1280, 800);
// The panel's default size; centred on screenRect it sits at (1280 − 280) / 2 = 500 and (800 −
// 380) / 2 = 210, the start of the move cases.
const QSize defaultSize(280, 380);

// Prints a point as (x, y) for failure messages.
QString text(const QPoint& p) {
    return QStringLiteral("(%1, %2)").arg(p.x()).arg(p.y());
}

} // namespace

TEST(FloatingGeometryTest, CentresOnTheScreen) {
    // On the second screen: 1280 + (1920 − 280) / 2 = 2100 across and 28 + (1052 − 380) / 2 = 364
    // down. A panel larger than its screen is held at the screen's top-left corner rather than
    // given a negative offset.
    const struct {
        const char* name;
        QRect available;
        QSize size;
        QPoint expected;
    } cases[] = {
        {"default size", screenRect, defaultSize, {500, 210}},
        {"second screen below a panel", {1280, 28, 1920, 1052}, defaultSize, {2100, 364}},
        {"larger than the screen keeps its top left inside", {0, 0, 300, 200}, {400, 300}, {0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(centred(c.available, c.size), c.expected)
            << text(centred(c.available, c.size)).toStdString();
    }
}

TEST(FloatingGeometryTest, StandsBesideTheOnboardingWindowAndOnTheScreen) {
    // Right of the window means its right edge plus 20: 100 + 500 + 20 = 620, with the vertical
    // centres aligned, 100 + 200 − 190 = 110. Left means its left edge minus 20 minus the panel
    // width: 700 − 20 − 280 = 400. Low on the screen, 600 + 200 − 190 = 610 would end at 990, so
    // the panel rises to 800 − 380 = 420. An empty screen rect turns the clamp off, leaving 190 +
    // 900 + 20 = 1110.
    const struct {
        const char* name;
        QRect onboarding;
        QPoint expected;
    } cases[] = {
        {"20 points right, centred vertically", {100, 100, 500, 400}, {620, 110}},
        {"no room right: 20 points left", {700, 100, 500, 400}, {400, 110}},
        // The onboarding window is 900 wide, centred on 1280: neither side
        // has room, so the player keeps to the screen's right edge.
        {"no room on either side", {190, 25, 900, 750}, {1000, 210}},
        {"low on the screen: moved up to fit", {100, 600, 400, 400}, {520, 420}},
        {"off the screen's left: right of it", {-300, 100, 400, 400}, {120, 110}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QPoint at = besideOnboarding(c.onboarding, defaultSize, screenRect);
        EXPECT_EQ(at, c.expected) << text(at).toStdString();
        // Whichever side is chosen, the whole panel must lie on the screen.
        EXPECT_TRUE(screenRect.contains(QRect(at, defaultSize)));
    }
    // With no screen to keep to, the plain place beside it.
    EXPECT_EQ(besideOnboarding({190, 25, 900, 750}, defaultSize, QRect()), QPoint(1110, 210));
}

TEST(FloatingGeometryTest, MovesWithinTheScreenAndTwentyPointsBeyondRightAndTop) {
    const QRect frame(QPoint(500, 210), defaultSize);
    // The panel may go 20 points past the right and top edges but none past the left and bottom.
    // Far right stops at 1280 − 280 + 20 = 1020, far up at −20 and far down at 800 − 380 = 420. On
    // the offset screen the limits move with it, to x 1280 and y 28 − 20 = 8. Fractional offsets
    // round per axis: 0.4 to 0 and 0.6 to 1.
    const struct {
        const char* name;
        QRect frame;
        QSizeF offset;
        QRect available;
        QPoint expected;
    } cases[] = {
        {"right and up", frame, {30, -40}, screenRect, {530, 170}},
        {"fractions round", frame, {0.4, 0.6}, screenRect, {500, 211}},
        {"far left stops at the left edge", frame, {-5000, 0}, screenRect, {0, 210}},
        {"far right stops 20 beyond the right edge", frame, {5000, 0}, screenRect, {1020, 210}},
        {"far up stops 20 beyond the top", frame, {0, -5000}, screenRect, {500, -20}},
        {"far down stops at the bottom edge", frame, {0, 5000}, screenRect, {500, 420}},
        {"screen with an offset",
         QRect(QPoint(1300, 300), defaultSize),
         {-5000, -5000},
         QRect(1280, 28, 1920, 1052),
         {1280, 8}},
        {"window too large keeps its left and top edges on screen",
         QRect(0, 0, 400, 300),
         {50, 50},
         QRect(0, 0, 300, 200),
         {0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QPoint at = moved(c.frame, c.offset, c.available);
        EXPECT_EQ(at, c.expected) << text(at).toStdString();
    }
}

TEST(FloatingGeometryTest, ResizesWithinTheLimits) {
    // Limits are 240 to 500 wide and 180 to 600 high; 280 + 0.6 = 280.6 rounds up to 281, while
    // 380 − 0.4 = 379.6 rounds back to 380.
    const struct {
        const char* name;
        QSizeF delta;
        QSize expected;
    } cases[] = {
        {"grows", {20, 30}, {300, 410}},
        {"shrinks", {-20, -30}, {260, 350}},
        {"largest", {1000, 1000}, {500, 600}},
        {"smallest", {-1000, -1000}, {240, 180}},
        {"fractions round", {0.6, -0.4}, {281, 380}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(resized(defaultSize, c.delta), c.expected);
    }
}

TEST(FloatingGeometryTest, DecidesWhetherToShowOrHide) {
    // All eight combinations, which together give a precedence: a show request wins; otherwise
    // playing audio keeps the panel visible; otherwise keep alone leaves things as they are
    // (none); with nothing set the panel hides.
    const struct {
        bool show, keep, playing;
        Decision expected;
    } cases[] = {
        {true, false, false, Decision::show},        {true, true, true, Decision::show},
        {true, false, true, Decision::show},         {true, true, false, Decision::show},
        {false, true, true, Decision::keepVisible},  {false, true, false, Decision::none},
        {false, false, true, Decision::keepVisible}, {false, false, false, Decision::hide},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << "show " << c.show << " keep " << c.keep << " playing " << c.playing);
        EXPECT_EQ(decide(c.show, c.keep, c.playing), c.expected);
    }
}

TEST(FloatingFormatTest, FormatsTimes) {
    // Seconds are truncated (59.9 gives 0:59), and minutes never roll into hours (3725 gives
    // 62:05). NaN, both infinities and negatives all read 0:00. Huge values saturate:
    // 153722867280912930 × 60 + 7 = 9223372036854775807, the largest 64-bit signed integer.
    const struct {
        double seconds;
        const char* expected;
    } cases[] = {
        {0, "0:00"},
        {59.9, "0:59"},
        {61, "1:01"},
        {600, "10:00"},
        {3725, "62:05"},
        {std::nan(""), "0:00"},
        {std::numeric_limits<double>::infinity(), "0:00"},
        {-std::numeric_limits<double>::infinity(), "0:00"},
        {-3.5, "0:00"},
        {1e300, "153722867280912930:07"}, // held at the largest whole number
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.seconds);
        EXPECT_EQ(formatTime(c.seconds), QString::fromUtf8(c.expected));
    }
}

TEST(FloatingFormatTest, CountsWordsBetweenSpaces) {
    // Runs of spaces yield no empty words, and leading or trailing spaces add none, so " a b  c "
    // counts three; a tab separates nothing either.
    const struct {
        const char* text;
        int expected;
    } cases[] = {
        {"one  two\nthree", 2}, // a line break joins words
        {"   ", 0},
        {"", 0},
        {" a b  c ", 3},
        {"tab\tseparated", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(FloatingPlayerActions::wordCount(QString::fromUtf8(c.text)), c.expected);
    }
}

TEST(FloatingFormatTest, WritesSpeedsForTheSlider) {
    // Whole speeds keep one decimal (1.0x, 3.0x), while quarter speeds show two (1.25x).
    const struct {
        double value;
        const char* expected;
    } cases[] = {{0.5, "0.5x"}, {1.0, "1.0x"}, {1.25, "1.25x"}, {2.75, "2.75x"}, {3.0, "3.0x"}};
    for (const auto& c : cases) {
        EXPECT_EQ(FloatingPlayerControls::speedText(c.value), QString::fromUtf8(c.expected));
    }
}

TEST(FloatingSnapTest, FindsTheNearestSnapPoint) {
    // Eleven points, 0.5 to 3.0 in quarter steps. Quarters are exact in binary, so the repeated
    // addition reaches 3.0 exactly and the <= bound includes it.
    QList<double> points;
    for (double p = 0.5; p <= 3.0; p += 0.25) {
        points << p;
    }
    // Values outside the list clamp to its ends, and a value already on a point returns that
    // point.
    const struct {
        double value;
        double expected;
    } cases[] = {
        {1.9, 2.0},    {1.6, 1.5}, {1.125, 1.0}, // halfway: the lower one
        {1.375, 1.25}, {-10, 0.5}, {10, 3.0},    {2.0, 2.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_DOUBLE_EQ(SnapSlider::nearestSnapPoint(points, c.value), c.expected);
    }
    // An empty list returns the value unchanged.
    EXPECT_DOUBLE_EQ(SnapSlider::nearestSnapPoint({}, 1.7), 1.7);
}

TEST(FloatingAuxiliaryTest, AmplitudeBarsStayBetweenFourAndTwenty) {
    // At zero amplitude the bars are not flat; they climb from the 4-point floor to about 18.91,
    // so each height depends on the bar's index as well as the amplitude.
    const auto quiet = AudioAmplitudeView::barHeights(0.0f);
    const double expected[] = {4.0, 8.73, 13.03, 16.53, 18.91};
    for (int i = 0; i < AudioAmplitudeView::barCount; ++i) {
        EXPECT_NEAR(quiet[static_cast<std::size_t>(i)], expected[i], 0.01) << i;
    }
    // sin(1.5 × 3) is negative: the first bar rests at 4.
    EXPECT_DOUBLE_EQ(AudioAmplitudeView::barHeights(1.5f)[0], 4.0);
    // Amplitudes above one, far above it and below zero all stay inside the 4 to 20 band.
    for (float amplitude : {0.25f, 0.5f, 1.0f, 7.0f, 1000.0f, -3.0f}) {
        for (double h : AudioAmplitudeView::barHeights(amplitude)) {
            EXPECT_GE(h, 4.0);
            EXPECT_LE(h, 20.0);
        }
    }
}

TEST(FloatingAuxiliaryTest, LoadingWaveHeightsAndPhase) {
    // Seven bars at phase zero, matched to within 0.05.
    const auto heights = SoundWaveLoadingView::barHeights(0.0, 7);
    const double expected[] = {41.0, 54.87, 68.14, 77.36, 74.82, 61.79, 46.9};
    ASSERT_EQ(heights.size(), 7u);
    for (std::size_t i = 0; i < heights.size(); ++i) {
        EXPECT_NEAR(heights[i], expected[i], 0.05) << i;
    }

    // The view's phase grows by 0.15 per tick. 83 ticks give 12.45, just under 4π (about 12.566).
    // The 84th would give 12.6, and instead the phase resets to exactly 0.0 rather than to the
    // remainder.
    SoundWaveLoadingView view;
    EXPECT_EQ(view.barCount(), 7);
    for (int tick = 1; tick <= 83; ++tick) {
        view.advance();
    }
    EXPECT_NEAR(view.phase(), 83 * 0.15, 1e-9); // 12.45, not yet past 4π
    view.advance();                             // the 84th tick passes 4π
    EXPECT_EQ(view.phase(), 0.0);
}

TEST(FloatingAuxiliaryTest, EveryNamedSymbolHasAnIcon) {
    // Each name must be known to hasSymbol and must render at 24 points in the requested white.
    for (const char* symbol :
         {"xmark.circle.fill", "gobackward.15", "pause.circle.fill", "play.circle.fill",
          "goforward.30", "arrow.down.circle.fill", "arrow.down.circle", "bookmark.circle.fill",
          "bookmark.circle", "questionmark.circle.fill", "mic.fill", "waveform"}) {
        SCOPED_TRACE(symbol);
        ASSERT_TRUE(hasSymbol(QString::fromLatin1(symbol)));
        // Drawn in the colour asked for, with something drawn at all.
        const QImage image = symbolPixmap(QString::fromLatin1(symbol), 24, Qt::white).toImage();
        // Counts the pixels with alpha above 128. Masking off the alpha byte compares only RGB,
        // which must be pure white. More than 24 such pixels rules out a blank or near-blank icon.
        int covered = 0;
        for (int y = 0; y < image.height(); ++y) {
            for (int x = 0; x < image.width(); ++x) {
                const QColor pixel = image.pixelColor(x, y);
                if (pixel.alpha() > 128) {
                    ++covered;
                    EXPECT_EQ(pixel.rgb() & 0xffffff, 0xffffffu);
                }
            }
        }
        EXPECT_GT(covered, 24);
    }
}
