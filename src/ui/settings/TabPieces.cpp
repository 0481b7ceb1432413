/*
 * Builds the fonts, colours and small widgets that the settings tabs share. Fonts are scaled from
 * the application font by style. Colours come from a widget's palette or from the system colour
 * set. The label helpers set text format, font and colour in one call. ClampedLabel keeps the
 * whole text and, on each new text or resize, lays it out at the current width. It shows at most
 * its line count, eliding the last line.
 */
#include "ui/settings/TabPieces.h"

#include "ui/player/FloatingPlayerAuxiliaryViews.h"

#include <QApplication>
#include <QFrame>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QTextDocument>
#include <QTextLayout>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace TabPieces {

QFont font(Style style, bool bold) {
    QFont result = QApplication::font();
    const qreal base = result.pointSizeF() > 0 ? result.pointSizeF() : 10.0;
    switch (style) {
    case Style::largeTitle:
        result.setPointSizeF(base * 2.1);
        break;
    case Style::title2:
        result.setPointSizeF(base * 1.6);
        break;
    case Style::headline:
        result.setPointSizeF(base * 1.1);
        result.setWeight(QFont::DemiBold);
        break;
    case Style::subheadline:
        result.setPointSizeF(base * 0.95);
        break;
    case Style::body:
        break;
    case Style::caption:
        result.setPointSizeF(base * 0.85);
        break;
    case Style::caption2:
        result.setPointSizeF(base * 0.8);
        break;
    }
    if (bold) {
        result.setWeight(QFont::Bold);
    }
    return result;
}

// Each channel is a weighted mean of text and background, and the result is opaque. For example,
// black text on white at weight 0.7 gives 255 × 0.3 = 76.5, rounded to 77, so (77, 77, 77). A
// placeholder colour whose alpha is above 0.7 raises the weight.
QColor secondaryColor(const QWidget* widget) {
    const QColor color = widget->palette().color(QPalette::WindowText);
    const QColor window = widget->palette().color(QPalette::Window);
    // Part of the way to the background: clearly second, yet as strong as
    // the palette's secondary text, which dark keeps readable on the cards.
    const double weight =
        std::max(0.7, double(widget->palette().color(QPalette::PlaceholderText).alphaF()));
    const auto mix = [weight](int text, int ground) {
        return static_cast<int>(std::lround(text * weight + ground * (1.0 - weight)));
    };
    return QColor(mix(color.red(), window.red()), mix(color.green(), window.green()),
                  mix(color.blue(), window.blue()));
}

// The colour is the system blue, in its dark or light variant as isDarkScheme decides, not the
// palette's Highlight role.
QColor accentColor(const QWidget* widget) {
    return systemColor(SystemColor::blue, isDarkScheme(widget));
}

// The colour is taken by value, and its alpha is replaced rather than multiplied.
QColor faded(QColor color, double opacity) {
    color.setAlphaF(static_cast<float>(opacity));
    return color;
}

// The pixmap is drawn at the parent's device pixel ratio, or the application's when there is no
// parent. The label gets a fixed size of points truncated to an int, for example 16.7 gives 16.
// This holds whether or not the symbol exists, so rows keep their spacing.
QLabel* symbol(const QString& name, qreal points, const QColor& color, QWidget* parent) {
    auto* label = new QLabel(parent);
    label->setObjectName(name);
    if (hasSymbol(name)) {
        const qreal ratio = parent ? parent->devicePixelRatioF() : qApp->devicePixelRatio();
        QPixmap pixmap = symbolPixmap(name, points, color, ratio);
        pixmap.setDevicePixelRatio(ratio);
        label->setPixmap(pixmap);
    }
    label->setFixedSize(static_cast<int>(points), static_cast<int>(points));
    label->setAlignment(Qt::AlignCenter);
    return label;
}

QLabel* text(const QString& content, Style style, const QColor& color, bool bold, QWidget* parent) {
    auto* label = new QLabel(content, parent);
    // Titles, summaries and notes come from outside: shown as written.
    label->setTextFormat(Qt::PlainText);
    label->setFont(font(style, bold));
    // An invalid colour, the default {}, leaves the label's palette as it inherits it.
    if (color.isValid()) {
        QPalette palette = label->palette();
        palette.setColor(QPalette::WindowText, color);
        label->setPalette(palette);
    }
    return label;
}

QLabel* secondaryText(const QString& content, Style style, QWidget* parent) {
    auto* label = text(content, style, {}, false, parent);
    // A role, not a colour, so that it follows a change of scheme.
    label->setForegroundRole(QPalette::PlaceholderText);
    return label;
}

QWidget* headline(const QString& symbolName, const QString& title, const QColor& color) {
    auto* row = new QWidget;
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(6);
    // The symbol needs a concrete colour, so with none given it takes the row's window text colour
    // at creation. The title gets the invalid colour and so follows its palette.
    const QColor tint = color.isValid() ? color : row->palette().color(QPalette::WindowText);
    layout->addWidget(symbol(symbolName, 16, tint));
    layout->addWidget(text(title, Style::headline, color));
    layout->addStretch();
    return row;
}

// layout is an out-parameter. It is set to the new box's layout for the caller to fill.
QGroupBox* card(QVBoxLayout*& layout, int spacing) {
    auto* box = new QGroupBox;
    layout = new QVBoxLayout(box);
    layout->setSpacing(spacing);
    return box;
}

QWidget* divider() {
    auto* line = new QFrame;
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Sunken);
    return line;
}

} // namespace TabPieces

namespace TabPieces {

QWidget* captionWithSymbol(const QString& symbolName, QLabel*& caption) {
    auto* row = new QWidget;
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(4);
    // The symbol is given secondaryColor as its colour function. The caption starts empty and is
    // handed back through the reference for the caller to fill.
    layout->addWidget(new PaletteSymbol(symbolName, 12, &secondaryColor));
    caption = secondaryText(QString(), Style::caption);
    layout->addWidget(caption);
    return row;
}

} // namespace TabPieces

QString plainToolTip(const QString& text) {
    // Empty text gives an empty string, so no tool tip shows. Other text is escaped into rich text
    // that displays it literally.
    return text.isEmpty() ? QString() : Qt::convertFromPlainText(text, Qt::WhiteSpaceNormal);
}

ClampedLabel::ClampedLabel(int lines, QWidget* parent)
    : QLabel(parent)
    , m_lines(lines) {
    setTextFormat(Qt::PlainText);
    // Wrapping stays off because clamp inserts its own line breaks. The Ignored horizontal policy
    // lets layouts make the label narrower than its text.
    setWordWrap(false);
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
    setAlignment(Qt::AlignLeft | Qt::AlignTop);
}

void ClampedLabel::setFullText(const QString& text) {
    // The whole text is stored first, because clamp reads m_fullText and text() holds only the cut
    // copy.
    m_fullText = text;
    setToolTip(plainToolTip(text));
    clamp();
}

QSize ClampedLabel::sizeHint() const {
    const QFontMetrics metrics(font());
    // The height counts the lines in the shown text, capped at m_lines and at least 1. For
    // example, shown text "a\nb" gives 2 × lineSpacing. The width is that of the first 60
    // characters of the full text.
    const int lines =
        std::max<qsizetype>(1, std::min<qsizetype>(m_lines, text().count(QLatin1Char('\n')) + 1));
    return {metrics.horizontalAdvance(m_fullText.left(60)),
            metrics.lineSpacing() * static_cast<int>(lines)};
}

QSize ClampedLabel::minimumSizeHint() const {
    // The small minimum width lets layouts squeeze the label; clamp then re-elides it at the new
    // width.
    return {10, sizeHint().height()};
}

void ClampedLabel::resizeEvent(QResizeEvent* event) {
    QLabel::resizeEvent(event);
    // The text is cut again after each resize, since where lines break depends on the width.
    clamp();
}

void ClampedLabel::clamp() {
    const QFontMetrics metrics(font());
    // The width used is never under 40, even before the label has a real size.
    const int width = std::max(40, contentsRect().width());
    QTextLayout layout(m_fullText, font());
    layout.beginLayout();
    QStringList lines;
    while (true) {
        QTextLine line = layout.createLine();
        if (!line.isValid()) {
            break;
        }
        line.setLineWidth(width);
        // At m_lines − 1 kept lines, the whole remaining text is elided into one final line. With
        // m_lines 2, the second line holds everything after the first break, ending in "…" if it
        // is too wide. When m_lines is 0 or less, this never matches and every line is kept.
        if (lines.size() == m_lines - 1) {
            const QString rest = m_fullText.mid(line.textStart());
            lines << metrics.elidedText(rest, Qt::ElideRight, width);
            break;
        }
        lines << m_fullText.mid(line.textStart(), line.textLength()).trimmed();
    }
    layout.endLayout();
    const QString shown = lines.join(QLatin1Char('\n'));
    // Setting the text only when it differs keeps a resize that changes nothing from requesting
    // another geometry update. updateGeometry lets the layout see a new line count.
    if (shown != text()) {
        setText(shown);
        updateGeometry();
    }
}
