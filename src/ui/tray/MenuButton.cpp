/*
 * Implements the tray popover's shared style helpers and the MenuButton row. The helpers turn a
 * text style into a font, take the accent and secondary colours from the widget's palette, and
 * paint a faint ground while a button is held down. A MenuButton's sizeHint and paintEvent use the
 * same PopoverStyle measures, so the two must change together. The setters repaint only when a
 * value really changes.
 */
#include "ui/tray/MenuButton.h"

#include "ui/player/FloatingPlayerAuxiliaryViews.h"

#include <QFontMetrics>
#include <QPainter>

#include <algorithm>

namespace PopoverStyle {

// Caption maps to caption2, and title2 is the body font forced to 17 pixels, so it does not scale
// with the body text size.
QFont font(Text style) {
    switch (style) {
    case Text::headline:
        return textFont(TextStyle::headline);
    case Text::body:
        return textFont(TextStyle::body);
    case Text::caption:
        return textFont(TextStyle::caption2);
    case Text::title2: {
        QFont title = textFont(TextStyle::body);
        title.setPixelSize(17);
        return title;
    }
    }
    // The switch returns for each of the four enumerators, so this line is reached only for a
    // value outside the enum.
    return textFont(TextStyle::body);
}

QColor accentColor(const QWidget* widget) {
    return widget->palette().color(QPalette::Highlight);
}

QColor secondaryColor(const QWidget* widget) {
    return widget->palette().color(QPalette::PlaceholderText);
}

void paintPressed(QPainter& painter, const QAbstractButton* button) {
    // A faint ground, not dimmed text: what is held down stays readable.
    if (button->isDown()) {
        // The tint is the window text colour at 6% opacity, drawn before the content so it sits
        // underneath it.
        QColor ground = button->palette().color(QPalette::WindowText);
        ground.setAlphaF(0.06f);
        painter.fillRect(button->rect(), ground);
    }
}

} // namespace PopoverStyle

MenuButton::MenuButton(const QString& icon, const QString& title,
                       const std::optional<QString>& subtitle, std::function<void()> action,
                       QWidget* parent)
    : QAbstractButton(parent)
    , m_icon(icon)
    , m_title(title)
    , m_subtitle(subtitle) {
    setText(title); // for assistive technology
    setCursor(Qt::PointingHandCursor);
    // Clicking a row never takes keyboard focus, and Tab skips the rows.
    setFocusPolicy(Qt::NoFocus);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    // An empty std::function leaves clicked with no handler. The action is moved into the lambda,
    // so the connection owns it.
    if (action) {
        connect(this, &QAbstractButton::clicked, this, [action = std::move(action)] { action(); });
    }
}

void MenuButton::setSubtitle(const std::optional<QString>& subtitle) {
    // Setting an equal value returns here, with no relayout and no repaint.
    if (subtitle == m_subtitle) {
        return;
    }
    // updateGeometry runs only when a subtitle appears or disappears. That adds or removes one
    // caption line plus subtitleSpacing in sizeHint's height.
    const bool lines = subtitle.has_value() != m_subtitle.has_value();
    m_subtitle = subtitle;
    if (lines) {
        updateGeometry();
    }
    update();
}

void MenuButton::setTrailingSymbol(const QString& symbol) {
    if (symbol != m_trailingSymbol) {
        m_trailingSymbol = symbol;
        update();
    }
}

// The width is textIndent (44) + text + rowSpacing (12) + trailing symbol (10) + rowInsetX (12),
// which is the text width plus 78. The height is the text block plus 2 × rowInsetY (20).
QSize MenuButton::sizeHint() const {
    const QFontMetrics title(PopoverStyle::font(PopoverStyle::Text::body));
    const QFontMetrics caption(PopoverStyle::font(PopoverStyle::Text::caption));
    int height = title.height();
    int textWidth = title.horizontalAdvance(m_title);
    if (m_subtitle) {
        height += PopoverStyle::subtitleSpacing + caption.height();
        textWidth = std::max(textWidth, caption.horizontalAdvance(*m_subtitle));
    }
    const int width = PopoverStyle::textIndent + textWidth + PopoverStyle::rowSpacing +
                      PopoverStyle::trailingSymbolPoints + PopoverStyle::rowInsetX;
    return {width, height + 2 * PopoverStyle::rowInsetY};
}

void MenuButton::paintEvent(QPaintEvent*) {
    using namespace PopoverStyle;
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    paintPressed(painter, this);
    const QRect area = rect().adjusted(rowInsetX, rowInsetY, -rowInsetX, -rowInsetY);

    drawSymbol(painter, QRectF(area.left(), area.top(), iconWidth, area.height()), m_icon,
               iconPoints, accentColor(this));

    const QFont titleFont = PopoverStyle::font(Text::body);
    const QFont captionFont = PopoverStyle::font(Text::caption);
    const QFontMetrics titleMetrics(titleFont);
    const QFontMetrics captionMetrics(captionFont);
    // QRect::right() is inclusive, hence the +1. For a row 300 wide, the area runs from 12 to 287,
    // so trailingLeft = 288 − 10 = 278.
    const int trailingLeft = area.right() + 1 - trailingSymbolPoints;
    // Continuing that example: 278 − 12 − 44 = 222. The value is clamped to 0 when the row is
    // narrower than its parts.
    const int textWidth = std::max(0, trailingLeft - rowSpacing - textIndent);
    int textHeight = titleMetrics.height();
    if (m_subtitle) {
        textHeight += subtitleSpacing + captionMetrics.height();
    }
    // The title and optional subtitle form one block, centred vertically in the inset area. The
    // text x is textIndent, measured from the widget's left edge.
    int y = area.top() + (area.height() - textHeight) / 2;
    painter.setFont(titleFont);
    painter.setPen(palette().color(QPalette::WindowText));
    painter.drawText(QRect(textIndent, y, textWidth, titleMetrics.height()),
                     Qt::AlignLeft | Qt::AlignVCenter,
                     titleMetrics.elidedText(m_title, Qt::ElideRight, textWidth));
    if (m_subtitle) {
        y += titleMetrics.height() + subtitleSpacing;
        painter.setFont(captionFont);
        painter.setPen(secondaryColor(this));
        painter.drawText(QRect(textIndent, y, textWidth, captionMetrics.height()),
                         Qt::AlignLeft | Qt::AlignVCenter,
                         captionMetrics.elidedText(*m_subtitle, Qt::ElideRight, textWidth));
    }

    drawSymbol(painter, QRectF(trailingLeft, area.top(), trailingSymbolPoints, area.height()),
               m_trailingSymbol, trailingSymbolPoints, secondaryColor(this));
}
