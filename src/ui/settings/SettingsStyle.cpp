/*
 * Shared builders for the settings pages. Fonts start from the body text font and change only its
 * pixel size and weight. scrollingPage wraps a page in a frameless vertical scroll area and hands
 * back the column that content goes into. Card draws its own rounded panel and exposes its header
 * and body layouts. ColoredSymbol and Card both ask isDarkScheme at use, so each repaint or
 * recolour follows the current scheme. Widgets made here without a parent belong to whatever
 * layout or widget they are added to.
 */
#include "ui/settings/SettingsStyle.h"

#include <QCheckBox>
#include <QEvent>
#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>
#include <QScrollArea>
#include <QVBoxLayout>

namespace SettingsStyle {

// Example: headline is the body family at 14 px, demi-bold; caption2 is the smallest at 10 px.
QFont font(Text style) {
    QFont font = textFont(TextStyle::body);
    switch (style) {
    case Text::headline:
        font.setPixelSize(14);
        font.setWeight(QFont::DemiBold);
        break;
    case Text::subheadline:
        font.setPixelSize(12);
        break;
    case Text::body:
        font.setPixelSize(13);
        break;
    case Text::caption:
        font.setPixelSize(11);
        break;
    case Text::caption2:
        font.setPixelSize(10);
        break;
    case Text::title3:
        font.setPixelSize(15);
        font.setWeight(QFont::DemiBold);
        break;
    }
    return font;
}

// Because the content is resizable and the horizontal bar is always off, the content is laid out
// at the viewport's width and only scrolls vertically.
QScrollArea* scrollingPage(QWidget* page, QVBoxLayout** column) {
    auto* area = new QScrollArea(page);
    area->setWidgetResizable(true);
    area->setFrameShape(QFrame::NoFrame);
    area->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    area->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    auto* content = new QWidget;
    // Both the content and the viewport use the window role, so the scrolled area looks like the
    // page behind it.
    content->setBackgroundRole(QPalette::Window);
    area->viewport()->setBackgroundRole(QPalette::Window);
    *column = new QVBoxLayout(content);
    (*column)->setSpacing(pageSpacing);
    (*column)->setContentsMargins(pageMargin, pageMargin, pageMargin, pageMargin);
    area->setWidget(content);
    // The outer layout has no margins, so the scroll area fills the whole page and the page margin
    // lives inside the content.
    auto* outer = new QVBoxLayout(page);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->addWidget(area);
    return area;
}

QLabel* label(const QString& text, Text style, bool secondary) {
    auto* result = new QLabel(text);
    result->setFont(font(style));
    // Plain text, so a title is never read as rich text.
    result->setTextFormat(Qt::PlainText);
    if (secondary) {
        result->setForegroundRole(QPalette::PlaceholderText);
    }
    return result;
}

ColoredSymbol::ColoredSymbol(const QString& symbol, qreal points, SystemColor color,
                             QWidget* parent)
    : SymbolView(symbol, points, parent)
    , m_color(color) {
    recolor();
}

void ColoredSymbol::setSystemColor(SystemColor color) {
    m_color = color;
    recolor();
}

// A switch of scheme arrives as a palette change, which recolours the symbol before the base class
// handles the event.
void ColoredSymbol::changeEvent(QEvent* event) {
    if (event->type() == QEvent::PaletteChange) {
        recolor();
    }
    SymbolView::changeEvent(event);
}

// systemColor is given the dark or light scheme, so the same named colour gets that scheme's
// variant.
void ColoredSymbol::recolor() {
    setColor(systemColor(m_color, isDarkScheme(this)));
}

Card::Card(const QString& title, const QString& symbol, SystemColor color, QWidget* parent)
    : QFrame(parent) {
    auto* column = new QVBoxLayout(this);
    column->setSpacing(cardSpacing);
    column->setContentsMargins(cardMargin, cardMargin, cardMargin, cardMargin);
    m_header = new QHBoxLayout;
    m_header->setSpacing(8);
    m_symbol = new ColoredSymbol(symbol, 16, color);
    m_title = label(title, Text::headline);
    m_header->addWidget(m_symbol);
    m_header->addWidget(m_title);
    m_header->addStretch(1);
    column->addLayout(m_header);
    column->addWidget(divider());
    m_body = new QVBoxLayout;
    m_body->setSpacing(12);
    column->addLayout(m_body);
}

// The rectangle is inset by half a point so the 1-point edge falls on whole pixels. Fill and edge
// are the window text colour at low alpha, 6 % in the dark scheme and 4 % in the light one, with a
// 12 % edge.
void Card::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath panel;
    panel.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 8, 8);
    QColor fill = palette().color(QPalette::WindowText);
    fill.setAlphaF(isDarkScheme(this) ? 0.06f : 0.04f);
    painter.fillPath(panel, fill);
    QColor edge = palette().color(QPalette::WindowText);
    edge.setAlphaF(0.12f);
    painter.setPen(QPen(edge, 1));
    painter.drawPath(panel);
}

QFrame* divider() {
    auto* line = new QFrame;
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Plain);
    line->setForegroundRole(QPalette::Mid);
    return line;
}

// The check box has no text of its own, so it takes the title and description as its accessible
// name and description, and the title label is its buddy. The text column has stretch 1, which
// pushes the check box to the trailing edge.
SwitchRow::SwitchRow(const QString& title, const QString& description, QWidget* parent)
    : QWidget(parent)
    , m_toggle(new QCheckBox) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(12);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(4);
    QLabel* name = label(title, Text::body);
    QLabel* detail = label(description, Text::caption, true);
    detail->setWordWrap(true);
    texts->addWidget(name);
    texts->addWidget(detail);
    row->addLayout(texts, 1);
    m_toggle->setAccessibleName(title);
    m_toggle->setAccessibleDescription(description);
    name->setBuddy(m_toggle);
    row->addWidget(m_toggle, 0, Qt::AlignVCenter);
}

} // namespace SettingsStyle
