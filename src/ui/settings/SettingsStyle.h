#pragma once

#include "ui/player/FloatingPlayerAuxiliaryViews.h"

#include <QFrame>
#include <QLabel>
#include <QString>

class QAbstractButton;
class QCheckBox;
class QHBoxLayout;
class QScrollArea;
class QVBoxLayout;

// The building blocks the settings pages share: a scrolling column, titled
// cards, captions and switches. Colours come from the window's palette, so
// they follow the appearance.
namespace SettingsStyle {

inline constexpr int pageSpacing = 24;
inline constexpr int pageMargin = 20;
inline constexpr int cardSpacing = 16;
inline constexpr int cardMargin = 16;

enum class Text { headline, subheadline, body, caption, caption2, title3 };
QFont font(Text style);

// The page's vertical scroll area around `content`, whose column it returns
// (24 apart, the default margin all round).
QScrollArea* scrollingPage(QWidget* page, QVBoxLayout** column);

// Text in a style; secondary text is drawn in the palette's placeholder
// colour, which both schemes keep readable.
QLabel* label(const QString& text, Text style, bool secondary = false);

// A symbol that keeps its named colour in either scheme.
class ColoredSymbol : public SymbolView {
    Q_OBJECT
public:
    ColoredSymbol(const QString& symbol, qreal points, SystemColor color,
                  QWidget* parent = nullptr);
    void setSystemColor(SystemColor color);

protected:
    void changeEvent(QEvent* event) override;

private:
    void recolor();
    SystemColor m_color;
};

// A group box without a title of its own: a rounded panel holding a column
// that starts with a header (symbol and name in the headline style) and a
// divider. `body` is where the section's content goes.
class Card : public QFrame {
    Q_OBJECT
public:
    Card(const QString& title, const QString& symbol, SystemColor color, QWidget* parent = nullptr);

    QVBoxLayout* body() const { return m_body; }
    ColoredSymbol* headerSymbol() const { return m_symbol; }
    QLabel* headerTitle() const { return m_title; }
    QHBoxLayout* header() const { return m_header; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QVBoxLayout* m_body;
    QHBoxLayout* m_header;
    ColoredSymbol* m_symbol;
    QLabel* m_title;
};

// A thin line across a card.
QFrame* divider();

// A switch with its label: the title over a secondary description, and the
// switch at the trailing end. The check box is the keyboard's stop.
class SwitchRow : public QWidget {
    Q_OBJECT
public:
    SwitchRow(const QString& title, const QString& description, QWidget* parent = nullptr);
    QCheckBox* toggle() const { return m_toggle; }

private:
    QCheckBox* m_toggle;
};

} // namespace SettingsStyle
