#pragma once

#include <QList>
#include <QTimer>
#include <QVariantAnimation>
#include <QWidget>

#include <functional>

// A thin horizontal slider whose round thumb follows the pointer while it is
// dragged and, on release, springs to the nearest of a fixed list of snap
// points; only then is the value chosen (valueChosen). Dots on the track mark
// the snap points.
//
// The widget is wider than its track by the thumb's radius on each side, so a
// thumb at either end is drawn whole.
class SnapSlider : public QWidget {
    Q_OBJECT
public:
    using DisplayFormat = std::function<QString(double)>;

    inline static constexpr int sliderHeight = 24;
    inline static constexpr int overhang = 9;
    // How long a finished drag still counts as dragging.
    inline static constexpr int settleMs = 100;

    SnapSlider(double value, QList<double> snapPoints, DisplayFormat displayFormat,
               QWidget* parent = nullptr);

    double value() const { return m_value; }
    // The caller's value changed; the thumb moves there at once unless a
    // drag is under way.
    void setValue(double value);

    // Ascending.
    const QList<double>& snapPoints() const { return m_snapPoints; }
    // The caller's label text for a value.
    QString displayText(double value) const;

    bool isDragging() const { return m_isDragging; }
    double dragValue() const { return m_dragValue; }
    // Where the thumb is drawn now, as a value.
    double shownValue() const;
    // Where the track lies in the widget.
    QRectF trackRect() const;

    // The closest snap point; of two equally close the lower one; the value
    // itself when there are none.
    static double nearestSnapPoint(const QList<double>& points, double value);

signals:
    // The end of a drag chose this snap point (also when it is the old value).
    void valueChosen(double value);

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    // With fewer than two distinct points there is no range to drag over.
    bool hasRange() const;
    double fraction(double value) const;
    void dragTo(double x);
    void endDrag();

    double m_value;
    QList<double> m_snapPoints;
    DisplayFormat m_displayFormat;
    bool m_isDragging = false;
    bool m_pressed = false;
    double m_dragValue;
    QTimer m_settleTimer;
    QVariantAnimation m_spring;
};
