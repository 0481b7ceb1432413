#pragma once

#include <QPoint>
#include <QRect>
#include <QSize>
#include <QWidget>

class MenuBarPopoverView;

// The window that opens from the tray icon: 300 wide and 400 high, or
// higher while its content needs more (the player section while audio
// plays); frameless, closed by a click anywhere outside it. It hosts
// MenuBarPopoverView.
class MenuBarPopover : public QWidget {
    Q_OBJECT
public:
    inline static const QSize contentSize{300, 400};

    MenuBarPopover();

    MenuBarPopoverView* view() const { return m_view; }

    // Shows the popover under the icon's rectangle, or at the cursor when
    // the tray gives no rectangle.
    void showRelativeTo(const QRect& anchor, const QPoint& cursor);

    // Top-left corner for a window of `size`: centred under the anchor, or
    // under the cursor without one; above it when there is no room below;
    // always inside `available`.
    static QPoint placement(const QRect& anchor, const QPoint& cursor, const QRect& available,
                            const QSize& size);

signals:
    void closed();

protected:
    void hideEvent(QHideEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void place();

    MenuBarPopoverView* m_view;
    QRect m_anchor;
    QPoint m_cursor;
};
