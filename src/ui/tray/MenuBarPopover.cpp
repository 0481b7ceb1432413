#include "ui/tray/MenuBarPopover.h"

#include "ui/tray/MenuBarPopoverView.h"

#include <QGuiApplication>
#include <QLayout>
#include <QPainter>
#include <QScreen>
#include <QVBoxLayout>

MenuBarPopover::MenuBarPopover()
    : QWidget(nullptr, Qt::Popup | Qt::FramelessWindowHint)
    , m_view(new MenuBarPopoverView(this)) {
    setObjectName(QStringLiteral("MenuBarPopover"));
    // The click that closes the popover must not reach the tray icon too,
    // or the icon would open it again at once.
    setAttribute(Qt::WA_NoMouseReplay);
    // Inside a one-pixel border.
    m_view->setFixedWidth(contentSize.width() - 2);
    m_view->setMinimumHeight(contentSize.height() - 2);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(1, 1, 1, 1);
    layout->setSizeConstraint(QLayout::SetFixedSize);
    layout->addWidget(m_view);
    layout->activate();
}

void MenuBarPopover::showRelativeTo(const QRect& anchor, const QPoint& cursor) {
    m_anchor = anchor;
    m_cursor = cursor;
    // The content may have changed its height while hidden.
    layout()->activate();
    place();
    show();
    raise();
}

void MenuBarPopover::place() {
    const QPoint reference = m_anchor.isValid() ? m_anchor.center() : m_cursor;
    QScreen* screen = QGuiApplication::screenAt(reference);
    if (!screen) {
        screen = QGuiApplication::primaryScreen();
    }
    const QRect available = screen ? screen->availableGeometry() : QRect(QPoint(), size());
    move(placement(m_anchor, m_cursor, available, size()));
}

void MenuBarPopover::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    // Grown or shrunk while shown (audio started or ended): still beside
    // the icon, and above it when the tray is at the bottom.
    if (isVisible()) {
        place();
    }
}

QPoint MenuBarPopover::placement(const QRect& anchor, const QPoint& cursor, const QRect& available,
                                 const QSize& size) {
    const bool anchored = anchor.isValid();
    const int centreX = anchored ? anchor.center().x() : cursor.x();
    const int below = anchored ? anchor.bottom() + 1 : cursor.y();
    const int above = (anchored ? anchor.top() : cursor.y()) - size.height();
    int x = centreX - size.width() / 2;
    int y = below;
    if (y + size.height() > available.bottom() + 1 && above >= available.top()) {
        y = above; // the tray sits at the bottom of the screen
    }
    x = qBound(available.left(), x, qMax(available.left(), available.right() + 1 - size.width()));
    y = qBound(available.top(), y, qMax(available.top(), available.bottom() + 1 - size.height()));
    return {x, y};
}

void MenuBarPopover::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    emit closed();
}

void MenuBarPopover::paintEvent(QPaintEvent*) {
    // In the colours of the content, which follow the chosen appearance.
    const QPalette& colors = m_view->palette();
    QPainter painter(this);
    painter.fillRect(rect(), colors.window());
    painter.setPen(colors.color(QPalette::Mid));
    painter.drawRect(rect().adjusted(0, 0, -1, -1));
}
