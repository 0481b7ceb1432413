/*
 * Builds the pieces that library list rows share: symbol buttons that redraw from their palette, a
 * play button that follows the shared player, a disclosure toggle, layout helpers for a row's
 * header, the page for an empty list, and the failure alert. IconButton keeps the symbol name,
 * point size and colour function, and every change of symbol, tooltip or palette goes through
 * paint. PlayButton builds on it: the player's signals drive refresh, which swaps symbol and
 * tooltip only when this row's playing state flips. The free functions return widgets or layouts
 * without a parent, which the caller places into a row.
 */
#include "ui/settings/library/ListPieces.h"

#include "platform/Desktop.h"
#include "services/playback/AudioPlayerManager.h"
#include "ui/player/FloatingPlayerAuxiliaryViews.h"
#include "ui/settings/TabPieces.h"

#include <QEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QToolButton>
#include <QVBoxLayout>

using namespace TabPieces;

namespace ListPieces {

IconButton::IconButton(const QString& symbolName, int points, ColorOf colorOf,
                       const QString& toolTip, QWidget* parent)
    : QToolButton(parent)
    , m_points(points)
    , m_colorOf(colorOf) {
    setObjectName(toolTip);
    setAutoRaise(true);
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::StrongFocus);
    setIconSize(QSize(points, points));
    // setSymbol does the first paint, so the icon, or the fallback text, is there before the
    // button is ever shown.
    setSymbol(symbolName, toolTip);
}

void IconButton::setSymbol(const QString& symbolName, const QString& toolTip) {
    // The symbol, tooltip and accessible name change together, so the name read out always matches
    // what the button shows.
    m_symbol = symbolName;
    setToolTip(toolTip);
    setAccessibleName(toolTip);
    paint();
}

void IconButton::changeEvent(QEvent* event) {
    QToolButton::changeEvent(event);
    // The colour function reads the widget's palette, so a new palette needs a fresh pixmap; other
    // change events leave the icon as it is.
    if (event->type() == QEvent::PaletteChange) {
        paint();
    }
}

void IconButton::paint() {
    // With no symbol of that name the tooltip becomes the button's text, so the button is still
    // labelled; each branch clears the other form so icon and text never show together.
    if (hasSymbol(m_symbol)) {
        setIcon(QIcon(symbolPixmap(m_symbol, m_points, color(), 2.0)));
        setText(QString());
    } else {
        setIcon(QIcon());
        setText(toolTip());
    }
}

PlayButton::PlayButton(const QString& playToolTip, const QString& stopToolTip,
                       std::function<void()> play, QWidget* parent)
    : IconButton(QStringLiteral("play.circle.fill"), 32, &accentColor, playToolTip, parent)
    , m_playToolTip(playToolTip)
    , m_stopToolTip(stopToolTip)
    , m_play(std::move(play)) {
    AudioPlayerManager& player = AudioPlayerManager::shared();
    // A change of playing state or of the current file can each start or end this row's playback,
    // so both lead to refresh.
    connect(&player, &AudioPlayerManager::isPlayingChanged, this, &PlayButton::refresh);
    connect(&player, &AudioPlayerManager::currentURLChanged, this, &PlayButton::refresh);
    // A press acts on the state last drawn: with the stop symbol up it stops whatever plays,
    // otherwise it calls the row's play callback.
    connect(this, &QToolButton::clicked, this, [this] {
        if (m_playing) {
            AudioPlayerManager::shared().stop(false);
        } else {
            m_play();
        }
    });
}

void PlayButton::setFile(const QUrl& file) {
    m_file = file;
    refresh();
}

void PlayButton::refresh() {
    const AudioPlayerManager& player = AudioPlayerManager::shared();
    // A row counts as playing only when the player plays and its current URL equals this row's
    // file; an empty file never matches. Example: the player plays b.mp3 and the row holds a.mp3,
    // so playing is false and the play symbol stays.
    const bool playing = player.isPlaying() && !m_file.isEmpty() && player.currentURL() == m_file;
    // Returning early skips resetting symbol and tooltip when a signal brings no change for this
    // row.
    if (playing == m_playing) {
        return;
    }
    m_playing = playing;
    setSymbol(playing ? QStringLiteral("stop.circle.fill") : QStringLiteral("play.circle.fill"),
              playing ? m_stopToolTip : m_playToolTip);
}

IconButton* deleteButton(const QString& toolTip) {
    // The colour is asked of the widget at each paint, so the red follows a switch between light
    // and dark schemes.
    return new IconButton(
        QStringLiteral("trash"), 16,
        [](const QWidget* widget) { return systemColor(SystemColor::red, isDarkScheme(widget)); },
        toolTip);
}

void paintRowBackground(QWidget* row) {
    QPainter painter(row);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath path;
    path.addRoundedRect(QRectF(row->rect()), 12, 12);
    painter.fillPath(path, faded(secondaryColor(row), 0.1));
}

QWidget* detailsColumn(ClampedLabel* title, const QList<std::pair<QString, QLabel**>>& captions) {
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
        line->addWidget(captionWithSymbol(symbolName, *label));
    }
    line->addStretch();
    layout->addLayout(line);
    return column;
}

QHBoxLayout* headerLine(const QString& symbolName, QWidget* details, QToolButton* play,
                        QToolButton* remove) {
    auto* line = new QHBoxLayout;
    line->setSpacing(12);
    // Symbol and details are top-aligned so a title that wraps grows downward without moving the
    // icon; only the details get a stretch factor, so the buttons keep their size at the right.
    line->addWidget(new PaletteSymbol(symbolName, 40, &accentColor), 0, Qt::AlignTop);
    line->addWidget(details, 1, Qt::AlignTop);
    auto* buttons = new QVBoxLayout;
    buttons->setSpacing(8);
    // Play sits above delete, both centred in a column of their own.
    buttons->addWidget(play, 0, Qt::AlignHCenter);
    buttons->addWidget(remove, 0, Qt::AlignHCenter);
    line->addLayout(buttons);
    return line;
}

DisclosureButton::DisclosureButton(QWidget* parent)
    : QToolButton(parent) {
    setObjectName(QStringLiteral("Disclosure"));
    setAutoRaise(true);
    setFont(TabPieces::font(Style::caption));
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::StrongFocus);
    setAttribute(Qt::WA_Hover);
}

void DisclosureButton::setExpanded(bool expanded, const QString& expandedText,
                                   const QString& collapsedText) {
    m_expanded = expanded;
    // The texts come with each call, so one button class serves both notes and summary toggles.
    setText(expanded ? expandedText : collapsedText);
    // sizeHint depends on the text, so the layout must be told the size may have changed.
    updateGeometry();
    update();
}

QSize DisclosureButton::sizeHint() const {
    const QFontMetrics metrics(font());
    // The width adds a left pad, the chevron's 10, a gap, the text's advance and a right pad,
    // matching paintEvent, which draws the chevron from x 4 and the text from 18. Example: text 60
    // wide gives 4 + 10 + 4 + 60 + 6 = 84.
    return {4 + 10 + 4 + metrics.horizontalAdvance(text()) + 6, metrics.height() + 6};
}

void DisclosureButton::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // WA_Hover, set in the constructor, makes the button repaint as the mouse enters and leaves,
    // so underMouse is current here.
    const bool active = isDown() || underMouse();
    if (active) {
        QPainterPath ground;
        ground.addRoundedRect(QRectF(rect()), 4, 4);
        // Held down gets a slightly stronger ground than hovered.
        painter.fillPath(ground,
                         faded(palette().color(QPalette::WindowText), isDown() ? 0.14 : 0.08));
    }
    // Read from the palette as it is drawn: it follows a change of scheme.
    const QColor color = active ? palette().color(QPalette::WindowText) : secondaryColor(this);
    const QString chevron =
        m_expanded ? QStringLiteral("chevron.down") : QStringLiteral("chevron.right");
    // Without that symbol only the text is drawn, still starting at x 18.
    if (hasSymbol(chevron)) {
        drawSymbol(painter, QRectF(4, 0, 10, height()), chevron, 10, color);
    }
    painter.setPen(color);
    painter.setFont(font());
    painter.drawText(rect().adjusted(18, 0, -4, 0), Qt::AlignLeft | Qt::AlignVCenter, text());
    if (hasFocus()) {
        painter.setPen(QPen(palette().color(QPalette::Highlight), 1.5));
        painter.setBrush(Qt::NoBrush);
        // The ring is inset by half the pen width so the whole 1.5 stroke stays inside the button.
        painter.drawRoundedRect(QRectF(rect()).adjusted(0.75, 0.75, -0.75, -0.75), 4, 4);
    }
}

QWidget* emptyState(const QString& symbolName, const QString& title, const QString& hint) {
    auto* page = new QWidget;
    page->setObjectName(QStringLiteral("EmptyState"));
    auto* layout = new QVBoxLayout(page);
    layout->setSpacing(20);
    layout->addStretch();
    layout->addWidget(new PaletteSymbol(symbolName, 64, &secondaryColor), 0, Qt::AlignHCenter);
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
    // The height is measured at the same width of 300, so the wrapped hint is never cut off.
    explanation->setMinimumHeight(explanation->heightForWidth(300));
    layout->addWidget(explanation, 0, Qt::AlignHCenter);
    layout->addStretch();
    return page;
}

void showFailure(const QString& title, const QString& reason, const QString& kept) {
    Alert alert;
    alert.style = Alert::Style::warning;
    alert.messageText = title;
    // A period is added only when the reason lacks closing punctuation. Example: "Disk full"
    // becomes "Disk full.", then a blank line and the kept text, while "Disk full!" stays as it
    // is.
    const bool ended = reason.endsWith(u'.') || reason.endsWith(u'!') || reason.endsWith(u'?');
    alert.informativeText =
        reason + (ended ? QString() : QStringLiteral(".")) + QStringLiteral("\n\n") + kept;
    // One OK button only dismisses; no answer is read back.
    alert.buttons = {QStringLiteral("OK")};
    Desktop::current().openAlert(alert);
}

} // namespace ListPieces
