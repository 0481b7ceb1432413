/*
 * Exercises SnapSlider as a live widget through QTest mouse events. The fixture builds a speed
 * slider over eleven points, 0.5 to 3.0, with a 200-point track. It wires valueChosen back into
 * setValue the way a caller would, recording each chosen value. The tests check that a drag moves
 * only the shown thumb and dragValue, and that release emits one snapped value. They also check
 * that the thumb settles afterwards, that outside values wait until the slider is idle, and that a
 * point list without a range ignores the pointer.
 */
#include "support/FloatingPlayerTest.h"

#include "ui/player/FloatingPlayerControls.h"
#include "ui/player/SnapSlider.h"

#include "support/Wait.h"

#include <gtest/gtest.h>

#include <QSignalSpy>
#include <QTest>

#include <memory>

namespace {

// The speed steps 0.5 to 3.0, on a track 200 points wide.
class SnapSliderTest : public ::testing::Test {
protected:
    void SetUp() override {
        QList<double> points;
        // The points are added from high to low; the slider is expected to sort them, which the
        // first test checks.
        for (double p = 3.0; p >= 0.5; p -= 0.25) {
            points << p; // given in any order
        }
        slider = std::make_unique<SnapSlider>(1.0, points, FloatingPlayerControls::speedText);
        // The width is the track plus the overhang on both sides, so the track itself is exactly
        // 200 points wide.
        slider->resize(200 + 2 * SnapSlider::overhang, SnapSlider::sliderHeight);
        slider->show();
        // Waits for exposure so the mouse events below reach a mapped widget.
        ASSERT_TRUE(QTest::qWaitForWindowExposed(slider.get()));
        // The caller's side of the binding: it takes every value chosen.
        QObject::connect(slider.get(), &SnapSlider::valueChosen, slider.get(),
                         [this](double value) {
                             // Records the value, then writes it back. Without setValue the slider
                             // keeps its old value, as the stubborn case shows.
                             chosen << value;
                             slider->setValue(value);
                         });
    }

    // Where value v lies on the track.
    QPoint at(double v) const {
        const QRectF track = slider->trackRect();
        // A linear map of 0.5 to 3.0 onto the track. With the track starting at x 9, at(1.0) is 9
        // + 200 × 0.5 / 2.5 = 49 and at(1.9) is 9 + 112 = 121. y 12 is the middle of the 24-point
        // widget.
        return {qRound(track.left() + track.width() * (v - 0.5) / 2.5), 12};
    }

    std::unique_ptr<SnapSlider> slider;
    QList<double> chosen;
};

} // namespace

TEST_F(SnapSliderTest, SortsItsPointsAndLaysOutTheTrack) {
    ASSERT_EQ(slider->snapPoints().size(), 11);
    EXPECT_EQ(slider->snapPoints().first(), 0.5);
    EXPECT_EQ(slider->snapPoints().last(), 3.0);
    EXPECT_EQ(slider->height(), 24);
    // The track is 4 high, from y 10, so its centre is 12, the y used by every pointer event here.
    EXPECT_EQ(slider->trackRect(), QRectF(9, 10, 200, 4));
    EXPECT_EQ(slider->displayText(1.0), QStringLiteral("1.0x"));
}

TEST_F(SnapSliderTest, ValueChangesOnlyOnReleaseAndSnaps) {
    const struct {
        const char* name;
        QPoint release;
        double expected;
    } cases[] = {
        {"1.9 snaps up to 2.0", at(1.9), 2.0},
        {"1.6 snaps down to 1.5", at(1.6), 1.5},
        {"halfway snaps to the lower point", at(1.375), 1.25},
        {"beyond the right end", {500, 12}, 3.0},
        {"beyond the left end", {-60, 12}, 0.5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from value 1.0 with no recorded choices.
        slider->setValue(1.0);
        chosen.clear();
        QTest::mousePress(slider.get(), Qt::LeftButton, Qt::NoModifier, at(1.0));
        // The intermediate move makes this a drag rather than a click.
        QTest::mouseMove(slider.get(), (at(1.0) + c.release) / 2);
        QTest::mouseMove(slider.get(), c.release);
        // While dragging the thumb follows, the caller's value does not.
        EXPECT_TRUE(slider->isDragging());
        EXPECT_EQ(slider->value(), 1.0);
        EXPECT_TRUE(chosen.isEmpty());
        // dragValue stays inside the point range, even when the pointer ends far off the track.
        EXPECT_GE(slider->dragValue(), 0.5);
        EXPECT_LE(slider->dragValue(), 3.0);
        QTest::mouseRelease(slider.get(), Qt::LeftButton, Qt::NoModifier, c.release);
        EXPECT_EQ(chosen, QList<double>{c.expected});
        EXPECT_EQ(slider->value(), c.expected);
        EXPECT_EQ(slider->dragValue(), c.expected);
        // Waits out the settling, so the next case's press does not land while this drag is still
        // finishing.
        ASSERT_TRUE(waitUntil([&] { return !slider->isDragging(); }, 2000));
    }
}

TEST_F(SnapSliderTest, FollowsThePointerWhileDragging) {
    QTest::mousePress(slider.get(), Qt::LeftButton, Qt::NoModifier, at(1.0));
    QTest::mouseMove(slider.get(), at(2.2));
    // One point of track is 2.5 / 200 = 0.0125, so pixel rounding stays inside the 0.02 tolerance.
    EXPECT_NEAR(slider->dragValue(), 2.2, 0.02);
    EXPECT_NEAR(slider->shownValue(), 2.2, 0.02);
    // Pulled far beyond the track the thumb stops at its end.
    QTest::mouseMove(slider.get(), {-300, 12});
    EXPECT_EQ(slider->dragValue(), 0.5);
    QTest::mouseRelease(slider.get(), Qt::LeftButton, Qt::NoModifier, {-300, 12});
    EXPECT_EQ(chosen, QList<double>{0.5});
}

TEST_F(SnapSliderTest, AClickWithoutMovementSnapsToTheNearestPoint) {
    // 2.3 lies 0.05 from 2.25 and 0.2 from 2.5, so the click snaps down.
    QTest::mouseClick(slider.get(), Qt::LeftButton, Qt::NoModifier, at(2.3));
    EXPECT_EQ(chosen, QList<double>{2.25});
    // Still settling for a moment, then idle.
    EXPECT_TRUE(slider->isDragging());
    EXPECT_TRUE(waitUntil([&] { return !slider->isDragging(); }, 2000));
    // The thumb springs there.
    EXPECT_TRUE(waitUntil([&] { return slider->shownValue() == 2.25; }, 2000));
}

TEST_F(SnapSliderTest, OutsideChangesMoveTheThumbOnlyWhenIdle) {
    // While the slider is idle, setValue moves the shown thumb at once.
    slider->setValue(2.5);
    EXPECT_EQ(slider->shownValue(), 2.5);

    QTest::mousePress(slider.get(), Qt::LeftButton, Qt::NoModifier, at(1.0));
    // A value set mid-press is not shown, and the release then chooses the pointer's value, 1.0,
    // not 3.0.
    slider->setValue(3.0);
    EXPECT_NEAR(slider->shownValue(), 1.0, 0.02); // the thumb stays with the pointer
    QTest::mouseRelease(slider.get(), Qt::LeftButton, Qt::NoModifier, at(1.0));
    EXPECT_EQ(chosen, QList<double>{1.0});
}

TEST_F(SnapSliderTest, ARejectedValueLeavesTheCallersValue) {
    // A caller that keeps its value: the thumb returns to it once settled.
    auto stubborn = std::make_unique<SnapSlider>(1.0, QList<double>{0.5, 1.0, 1.5},
                                                 FloatingPlayerControls::speedText);
    // No caller writes valueChosen back here. The click at x 109 snaps to the top point, 1.5, and
    // is only emitted, so value() stays 1.0.
    stubborn->resize(118, 24);
    stubborn->show();
    QSignalSpy spy(stubborn.get(), &SnapSlider::valueChosen);
    QTest::mouseClick(stubborn.get(), Qt::LeftButton, Qt::NoModifier, {109, 12});
    ASSERT_EQ(spy.size(), 1);
    EXPECT_EQ(spy.first().first().toDouble(), 1.5);
    EXPECT_EQ(stubborn->value(), 1.0);
    EXPECT_TRUE(waitUntil([&] { return stubborn->shownValue() == 1.0; }, 2000));
}

TEST_F(SnapSliderTest, WithoutARangeIgnoresThePointer) {
    // An empty list, a single point and two equal points all leave a range of zero width.
    for (const QList<double>& points : {QList<double>{}, QList<double>{1.0}, {1.0, 1.0}}) {
        SnapSlider flat(1.0, points, FloatingPlayerControls::speedText);
        flat.resize(118, 24);
        flat.show();
        QSignalSpy spy(&flat, &SnapSlider::valueChosen);
        // A click over such a slider emits nothing and starts no drag.
        QTest::mouseClick(&flat, Qt::LeftButton, Qt::NoModifier, {80, 12});
        EXPECT_EQ(spy.size(), 0);
        EXPECT_FALSE(flat.isDragging());
        // Drawing it does not divide by the empty range.
        EXPECT_FALSE(flat.grab().isNull());
    }
}
