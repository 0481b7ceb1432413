#pragma once

#include <QColor>
#include <QList>
#include <QString>
#include <utility>

class ClampedLabel;
class QFrame;
class QHBoxLayout;
class QLabel;
class QToolButton;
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
// A flat disclosure button ("Show Notes" with a chevron).
void styleDisclosure(QToolButton* button, QWidget* colorSource);
void setDisclosure(QToolButton* button, bool expanded, const QString& expandedText,
                   const QString& collapsedText, QWidget* colorSource);
// The centred symbol, title and hint of an empty list.
QWidget* emptyState(const QString& symbolName, const QString& title, const QString& hint,
                    QWidget* colorSource);

} // namespace ListPieces
