#pragma once

#include <QColor>
#include <QFont>
#include <QLabel>
#include <QString>
#include <QWidget>

class QGroupBox;
class QVBoxLayout;

// Pieces the Dashboard, Usage, Library and Podcasts tabs share: text
// styles, the secondary colour, symbols and the boxed cards.
namespace TabPieces {

enum class Style { largeTitle, title2, headline, subheadline, body, caption, caption2 };
QFont font(Style style, bool bold = false);

// The window text at the strength of secondary text.
QColor secondaryColor(const QWidget* widget);
// The widget's accent (highlight) colour.
QColor accentColor(const QWidget* widget);
// `color` at `opacity` over nothing.
QColor faded(QColor color, double opacity);

// A label showing one of our symbols; empty when there is no such symbol.
QLabel* symbol(const QString& name, qreal points, const QColor& color, QWidget* parent = nullptr);
// A text label in the style and colour (an invalid colour keeps the palette's).
QLabel* text(const QString& content, Style style, const QColor& color = {}, bool bold = false,
             QWidget* parent = nullptr);
// A text label in the secondary colour of whatever palette it gets.
QLabel* secondaryText(const QString& content, Style style, QWidget* parent = nullptr);
// A card's title: its symbol and text in the headline style.
QWidget* headline(const QString& symbolName, const QString& title, const QColor& color = {});
// A plain untitled box whose layout the caller fills.
QGroupBox* card(QVBoxLayout*& layout, int spacing);
// A thin horizontal line.
QWidget* divider();

// A row of a small symbol and a caption, in the secondary colour.
QWidget* captionWithSymbol(const QString& symbolName, QLabel*& caption);

} // namespace TabPieces

// A wrapping label cut to at most `lines` lines, ending in "…" when cut; the
// whole text stays in text() and the tooltip.
// A tool tip that shows `text` as written: tool tips take what looks like
// markup for markup.
QString plainToolTip(const QString& text);

class ClampedLabel : public QLabel {
    Q_OBJECT
public:
    explicit ClampedLabel(int lines, QWidget* parent = nullptr);
    void setFullText(const QString& text);
    const QString& fullText() const { return m_fullText; }
    bool hasHeightForWidth() const override { return false; }
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void clamp();

    int m_lines;
    QString m_fullText;
};
