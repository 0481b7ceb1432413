#pragma once

#include <QAbstractButton>
#include <QColor>
#include <QFont>
#include <QString>

#include <functional>
#include <optional>

class QPainter;

// The measures and text styles of the tray popover's rows.
namespace PopoverStyle {

inline constexpr int rowInsetX = 12;
inline constexpr int rowInsetY = 10;
inline constexpr int rowSpacing = 12;
inline constexpr int iconWidth = 20;
inline constexpr qreal iconPoints = 17;
inline constexpr int subtitleSpacing = 2;
inline constexpr int trailingSymbolPoints = 10;
// Where a row's text starts; the dividers between rows start there too.
inline constexpr int textIndent = rowInsetX + iconWidth + rowSpacing;

enum class Text { headline, body, caption, title2 };
QFont font(Text style);
// Symbols of the rows: the palette's highlight colour.
QColor accentColor(const QWidget* widget);
// Subtitles and captions: the palette's secondary text.
QColor secondaryColor(const QWidget* widget);
// How a row shows that it is held down, under its content.
void paintPressed(QPainter& painter, const QAbstractButton* button);

} // namespace PopoverStyle

// One row of the tray popover: a symbol in the accent colour, a title with an
// optional smaller subtitle under it, and a trailing symbol at the far end.
// The whole row is the button; the pointer turns into a hand over it.
class MenuButton : public QAbstractButton {
    Q_OBJECT
public:
    inline static const QString defaultTrailingSymbol = QStringLiteral("chevron.right");

    MenuButton(const QString& icon, const QString& title, const std::optional<QString>& subtitle,
               std::function<void()> action, QWidget* parent = nullptr);

    QString icon() const { return m_icon; }
    QString title() const { return m_title; }
    std::optional<QString> subtitle() const { return m_subtitle; }
    QString trailingSymbol() const { return m_trailingSymbol; }

    void setSubtitle(const std::optional<QString>& subtitle);
    void setTrailingSymbol(const QString& symbol);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString m_icon;
    QString m_title;
    std::optional<QString> m_subtitle;
    QString m_trailingSymbol = defaultTrailingSymbol;
};
