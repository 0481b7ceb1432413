/*
 * A slider that keeps three values: the caller's m_value, the value under the pointer during a
 * drag, and the spring animation's current value; shownValue picks among them for painting. A left
 * press with a usable range starts a drag, every move turns the pointer's x into a drag value
 * clamped to the first and last snap point, and the release snaps that value to the nearest point,
 * animates the thumb there and emits valueChosen. m_value changes only through setValue, so after
 * the spring and the settle timer end the thumb returns to whatever the caller last set.
 */
#include "ui/player/SnapSlider.h"

#include "ui/player/FloatingPlayerAuxiliaryViews.h"

#include <QMouseEvent>
#include <QPainter>

#include <algorithm>
#include <cmath>

namespace {

constexpr double markSize = 6.0;
constexpr double thumbSize = 18.0;

} // namespace

SnapSlider::SnapSlider(double value, QList<double> snapPoints, DisplayFormat displayFormat,
                       QWidget* parent)
    : QWidget(parent)
    , m_value(value)
    , m_snapPoints(std::move(snapPoints))
    , m_displayFormat(std::move(displayFormat))
    , m_dragValue(value) {
    // Sorted so that first() and last() are the lowest and highest points, which hasRange,
    // fraction and dragTo rely on.
    std::sort(m_snapPoints.begin(), m_snapPoints.end());
    setFixedHeight(sliderHeight);
    // Twice the overhang plus 20, that is 38 points.
    setMinimumWidth(2 * overhang + 20);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);

    m_settleTimer.setSingleShot(true);
    m_settleTimer.setInterval(settleMs);
    // Ends the short settle period after a release, so shownValue falls back from the drag value
    // to the caller's value.
    connect(&m_settleTimer, &QTimer::timeout, this, [this] {
        m_isDragging = false;
        update();
    });
    // A spring of 0.25 s with a little overshoot.
    m_spring.setDuration(250);
    // OutBack with overshoot 1.2 carries the thumb slightly past the snap point before it comes
    // back.
    QEasingCurve spring(QEasingCurve::OutBack);
    spring.setOvershoot(1.2);
    m_spring.setEasingCurve(spring);
    // Repaints on every animation step, and once more at the end because shownValue then stops
    // reading the spring.
    connect(&m_spring, &QVariantAnimation::valueChanged, this, [this] { update(); });
    connect(&m_spring, &QVariantAnimation::finished, this, [this] { update(); });
}

void SnapSlider::setValue(double value) {
    if (value == m_value) {
        return;
    }
    m_value = value;
    update();
}

QString SnapSlider::displayText(double value) const {
    return m_displayFormat ? m_displayFormat(value) : QString();
}

// The spring wins while it runs, then the drag value, then the caller's value; the 250 ms spring
// outlasts the 100 ms settle timer.
double SnapSlider::shownValue() const {
    if (m_spring.state() == QAbstractAnimation::Running) {
        return m_spring.currentValue().toDouble();
    }
    return m_isDragging ? m_dragValue : m_value;
}

QRectF SnapSlider::trackRect() const {
    return ::trackRect(this, overhang);
}

// Only a strictly closer point replaces the current best, so a tie keeps the earlier one in the
// list: for {1, 2} and 1.5 the answer is 1.
double SnapSlider::nearestSnapPoint(const QList<double>& points, double value) {
    if (points.isEmpty()) {
        return value;
    }
    double best = points.first();
    for (double point : points) {
        if (std::abs(point - value) < std::abs(best - value)) {
            best = point;
        }
    }
    return best;
}

bool SnapSlider::hasRange() const {
    return m_snapPoints.size() >= 2 && m_snapPoints.last() > m_snapPoints.first();
}

// Values outside the snap range give fractions below 0 or above 1. Example: points 0.5 to 2.0 and
// value 1.25 give (1.25 − 0.5) / 1.5 = 0.5.
double SnapSlider::fraction(double value) const {
    if (!hasRange()) {
        return 0.0;
    }
    const double first = m_snapPoints.first();
    return (value - first) / (m_snapPoints.last() - first);
}

// Only reached after a press that passed hasRange, so first() and last() exist. Example: points
// 0.5 to 2.0 and a track fraction of 0.4 give 0.5 + 1.5 × 0.4 = 1.1.
void SnapSlider::dragTo(double x) {
    const double f = trackFraction(trackRect(), x);
    const double first = m_snapPoints.first();
    const double last = m_snapPoints.last();
    m_isDragging = true;
    m_dragValue = std::clamp(first + (last - first) * f, first, last);
    update();
}

void SnapSlider::endDrag() {
    const double from = m_dragValue;
    // With points {0.5, 1.0}, a drag ending at 0.7 snaps to 0.5, which is 0.2 away against 0.3.
    const double snapped = nearestSnapPoint(m_snapPoints, m_dragValue);
    m_dragValue = snapped;
    // Stopped before the new start and end values are set, so a spring still running from an
    // earlier release restarts from this drag's value.
    m_spring.stop();
    m_spring.setStartValue(from);
    m_spring.setEndValue(snapped);
    m_spring.start();
    m_settleTimer.start();
    emit valueChosen(snapped);
    update();
}

void SnapSlider::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton || !hasRange()) {
        QWidget::mousePressEvent(event);
        return;
    }
    m_pressed = true;
    // A new press takes over from a release that is still settling or springing.
    m_settleTimer.stop();
    m_spring.stop();
    dragTo(event->position().x());
}

void SnapSlider::mouseMoveEvent(QMouseEvent* event) {
    if (!m_pressed) {
        QWidget::mouseMoveEvent(event);
        return;
    }
    dragTo(event->position().x());
}

void SnapSlider::mouseReleaseEvent(QMouseEvent* event) {
    if (!m_pressed || event->button() != Qt::LeftButton) {
        QWidget::mouseReleaseEvent(event);
        return;
    }
    m_pressed = false;
    // Repeats the pointer's last position so a press and release without any move still counts
    // where it ended.
    dragTo(event->position().x());
    endDrag();
}

void SnapSlider::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF track = trackRect();
    const double centreY = height() / 2.0;
    paintTrack(painter, track);

    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(255, 255, 255, 128));
    // Dots are drawn 1 point above the centre line.
    for (double point : m_snapPoints) {
        const double x = track.left() + track.width() * fraction(point);
        painter.drawEllipse(QPointF(x, centreY - 1.0), markSize / 2, markSize / 2);
    }

    const double f = fraction(shownValue());
    paintTrackFill(painter, track, f);

    // The thumb with its soft shadow, one point down.
    const QPointF thumb(track.left() + track.width() * f, centreY);
    const double radius = thumbSize / 2;
    // Two shadow rings, 1.0 and 0.5 larger than the thumb, overlap with a third disc, so the
    // shadow darkens toward its middle.
    for (int ring = 2; ring >= 1; --ring) {
        painter.setBrush(QColor(0, 0, 0, 30));
        painter.drawEllipse(thumb + QPointF(0, 1), radius + ring * 0.5, radius + ring * 0.5);
    }
    painter.setBrush(QColor(0, 0, 0, 26));
    painter.drawEllipse(thumb + QPointF(0, 1), radius, radius);
    painter.setBrush(Qt::white);
    painter.drawEllipse(thumb, radius, radius);
}
