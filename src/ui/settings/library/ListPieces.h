#pragma once

#include <QColor>
#include <QList>
#include <QString>
#include <QToolButton>
#include <utility>

class ClampedLabel;
class QFrame;
class QHBoxLayout;
class QLabel;
class QWidget;

// Pieces the Library and Podcasts rows share.
namespace ListPieces {

// A frameless button showing only the symbol, with a tooltip.
QToolButton* iconButton(const QString& symbolName, int points, const QColor& color,
                        const QString& toolTip);
// The row's rounded, faintly tinted background.
void paintRowBackground(QWidget* row);
// The title over a line of captions, each with its symbol; fills `labels`.
QWidget* detailsColumn(ClampedLabel* title, const QList<std::pair<QString, QLabel**>>& captions,
                       QWidget* colorSource);
// The symbol, the details, room, then the play and delete buttons.
QHBoxLayout* headerLine(const QString& symbolName, QWidget* details, QToolButton* play,
                        QToolButton* remove, QWidget* colorSource);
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
QWidget* emptyState(const QString& symbolName, const QString& title, const QString& hint,
                    QWidget* colorSource);

} // namespace ListPieces
