#pragma once

#include "ui/player/FloatingPlayerAuxiliaryViews.h"

#include <QColor>
#include <QList>
#include <QString>
#include <QToolButton>
#include <QUrl>

#include <functional>
#include <utility>

class ClampedLabel;
class QFrame;
class QHBoxLayout;
class QLabel;
class QWidget;

// Pieces the Library and Podcasts rows share.
namespace ListPieces {

// A frameless button showing only a symbol, with a tooltip, in a colour
// taken from its palette: drawn again when the palette changes.
class IconButton : public QToolButton {
    Q_OBJECT
public:
    using ColorOf = PaletteSymbol::ColorOf;

    IconButton(const QString& symbolName, int points, ColorOf colorOf, const QString& toolTip,
               QWidget* parent = nullptr);

    const QString& symbolName() const { return m_symbol; }
    QColor color() const { return m_colorOf(this); }
    void setSymbol(const QString& symbolName, const QString& toolTip);

protected:
    void changeEvent(QEvent* event) override;

private:
    void paint();

    QString m_symbol;
    int m_points;
    ColorOf m_colorOf;
};

// A row's play button: the play symbol, or while the row's file plays, the
// stop symbol, and a press stops it. `play` starts the file.
class PlayButton : public IconButton {
    Q_OBJECT
public:
    PlayButton(const QString& playToolTip, const QString& stopToolTip, std::function<void()> play,
               QWidget* parent = nullptr);

    void setFile(const QUrl& file);

private:
    void refresh();

    QString m_playToolTip;
    QString m_stopToolTip;
    std::function<void()> m_play;
    QUrl m_file;
    bool m_playing = false;
};

// The delete button of a row.
IconButton* deleteButton(const QString& toolTip);
// The row's rounded, faintly tinted background.
void paintRowBackground(QWidget* row);
// The title over a line of captions, each with its symbol; fills `labels`.
QWidget* detailsColumn(ClampedLabel* title, const QList<std::pair<QString, QLabel**>>& captions);
// The symbol, the details, room, then the play and delete buttons.
QHBoxLayout* headerLine(const QString& symbolName, QWidget* details, QToolButton* play,
                        QToolButton* remove);
// A flat disclosure button ("Show Notes" with a chevron), in the secondary
// colour of the palette it has now; hovered or held down, in the text colour
// on a faint ground.
class DisclosureButton : public QToolButton {
    Q_OBJECT
public:
    explicit DisclosureButton(QWidget* parent = nullptr);

    bool isExpanded() const { return m_expanded; }
    void setExpanded(bool expanded, const QString& expandedText, const QString& collapsedText);
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    bool m_expanded = false;
};
// The centred symbol, title and hint of an empty list.
QWidget* emptyState(const QString& symbolName, const QString& title, const QString& hint);
// Tells the user, above the window in front and without waiting, that a
// change of the library failed: why, then what is kept.
void showFailure(const QString& title, const QString& reason, const QString& kept);

} // namespace ListPieces
