#include "ui/settings/library/ListPieces.h"

#include "ui/player/FloatingPlayerAuxiliaryViews.h"
#include "ui/settings/TabPieces.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QToolButton>
#include <QVBoxLayout>

using namespace TabPieces;

namespace ListPieces {

QToolButton* iconButton(const QString& symbolName, int points, const QColor& color,
                        const QString& toolTip) {
    auto* button = new QToolButton;
    button->setObjectName(toolTip);
    button->setAutoRaise(true);
    button->setToolTip(toolTip);
    button->setAccessibleName(toolTip);
    button->setCursor(Qt::PointingHandCursor);
    button->setFocusPolicy(Qt::StrongFocus);
    if (hasSymbol(symbolName)) {
        button->setIcon(QIcon(symbolPixmap(symbolName, points, color, 2.0)));
        button->setIconSize(QSize(points, points));
    } else {
        button->setText(toolTip);
    }
    return button;
}

void paintRowBackground(QWidget* row) {
    QPainter painter(row);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath path;
    path.addRoundedRect(QRectF(row->rect()), 12, 12);
    painter.fillPath(path, faded(secondaryColor(row), 0.1));
}

QWidget* detailsColumn(ClampedLabel* title, const QList<std::pair<QString, QLabel**>>& captions,
                       QWidget* colorSource) {
    auto* column = new QWidget;
    auto* layout = new QVBoxLayout(column);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(4);
    title->setFont(font(Style::headline));
    title->setObjectName(QStringLiteral("Title"));
    layout->addWidget(title);
    auto* line = new QHBoxLayout;
    line->setSpacing(12);
    for (const auto& [symbolName, label] : captions) {
        line->addWidget(captionWithSymbol(symbolName, *label, colorSource));
    }
    line->addStretch();
    layout->addLayout(line);
    return column;
}

QHBoxLayout* headerLine(const QString& symbolName, QWidget* details, QToolButton* play,
                        QToolButton* remove, QWidget* colorSource) {
    auto* line = new QHBoxLayout;
    line->setSpacing(12);
    line->addWidget(symbol(symbolName, 40, accentColor(colorSource)), 0, Qt::AlignTop);
    line->addWidget(details, 1, Qt::AlignTop);
    auto* buttons = new QVBoxLayout;
    buttons->setSpacing(8);
    buttons->addWidget(play, 0, Qt::AlignHCenter);
    buttons->addWidget(remove, 0, Qt::AlignHCenter);
    line->addLayout(buttons);
    return line;
}

void styleDisclosure(QToolButton* button, QWidget* colorSource) {
    button->setAutoRaise(true);
    button->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    button->setFont(font(Style::caption));
    button->setCursor(Qt::PointingHandCursor);
    QPalette palette = button->palette();
    palette.setColor(QPalette::ButtonText, secondaryColor(colorSource));
    button->setPalette(palette);
    button->setIconSize(QSize(10, 10));
}

void setDisclosure(QToolButton* button, bool expanded, const QString& expandedText,
                   const QString& collapsedText, QWidget* colorSource) {
    const QString chevron =
        expanded ? QStringLiteral("chevron.down") : QStringLiteral("chevron.right");
    button->setText(expanded ? expandedText : collapsedText);
    button->setObjectName(QStringLiteral("Disclosure"));
    if (hasSymbol(chevron)) {
        button->setIcon(QIcon(symbolPixmap(chevron, 10, secondaryColor(colorSource), 2.0)));
    }
}

QWidget* emptyState(const QString& symbolName, const QString& title, const QString& hint,
                    QWidget* colorSource) {
    auto* page = new QWidget;
    page->setObjectName(QStringLiteral("EmptyState"));
    auto* layout = new QVBoxLayout(page);
    layout->setSpacing(20);
    layout->addStretch();
    layout->addWidget(symbol(symbolName, 64, secondaryColor(colorSource)), 0, Qt::AlignHCenter);
    auto* heading = text(title, Style::title2);
    QFont semibold = heading->font();
    semibold.setWeight(QFont::DemiBold);
    heading->setFont(semibold);
    heading->setAlignment(Qt::AlignCenter);
    layout->addWidget(heading);
    auto* explanation = secondaryText(hint, Style::body);
    explanation->setObjectName(QStringLiteral("EmptyHint"));
    explanation->setWordWrap(true);
    explanation->setAlignment(Qt::AlignCenter);
    // A wrapping label given only a maximum shrinks to a sliver when centred.
    explanation->setFixedWidth(300);
    explanation->setMinimumHeight(explanation->heightForWidth(300));
    layout->addWidget(explanation, 0, Qt::AlignHCenter);
    layout->addStretch();
    return page;
}

} // namespace ListPieces
