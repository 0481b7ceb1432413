/*
 * Builds the tray popover's content as one column: a header, a player section (progress, times,
 * transport buttons, speed), quick-action rows, three setting pickers with a Preferences row, and
 * Quit. The player section and its divider show only while audio plays or can be played again.
 * `refresh` re-reads AppState and AudioPlayerManager in full whenever any of their watched signals
 * fires, while the default speed is read from Preferences on its own signal and again each time
 * the view is shown. User picks go out to AppState, Preferences or the player, not into the view's
 * own state. SegmentedPicker, LinearProgressBar and PlainSymbolButton are small painted widgets
 * used only by this view's player section.
 */
#include "ui/tray/MenuBarPopoverView.h"

#include "core/Log.h"
#include "core/TimeFormat.h"
#include "models/AppState.h"
#include "platform/Desktop.h"
#include "platform/Preferences.h"
#include "services/pipeline/GenerationPipeline.h"
#include "services/playback/AudioPlayerManager.h"
#include "ui/desktop/Appearance.h"
#include "ui/player/FloatingPlayerAuxiliaryViews.h"
#include "ui/player/FloatingPlayerControls.h"
#include "ui/settings/SettingsWindowController.h"
#include "ui/tray/MenuButton.h"

#include <QApplication>
#include <QComboBox>
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <utility>

using namespace PopoverStyle;

namespace {

// The insets of the player section.
constexpr int sectionInset = 14;
// Horizontal space on each side of a segment's widest caption, counted twice in `widestText`.
constexpr int segmentPadding = 3;
// The pixel size `fittingFont` stops shrinking at, and the size `minimumSizeHint` measures with.
constexpr int smallestSegmentPixels = 7;
// A PlainSymbolButton is `ceil(points) + 4` pixels square, so these give 26 and 40 pixel buttons.
constexpr qreal skipSymbolPoints = 22;
constexpr qreal playPauseSymbolPoints = 36;

// Takes the colour by value, so the caller's colour keeps its alpha; `alpha` runs from 0 to 1.
QColor withAlpha(QColor color, float alpha) {
    color.setAlphaF(alpha);
    return color;
}

// A hairline across the popover, or from a row's text onward.
class Divider : public QWidget {
public:
    // `indent` leaves that many pixels at the left unpainted, so a divider can start where a row's
    // text starts.
    explicit Divider(int indent = 0)
        : m_indent(indent) {
        setObjectName(QStringLiteral("divider"));
        setFixedHeight(1);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        // Drawn in 15% of the text colour, so the line follows the light or dark palette.
        painter.fillRect(rect().adjusted(m_indent, 0, 0, 0),
                         withAlpha(palette().color(QPalette::WindowText), 0.15f));
    }

private:
    int m_indent;
};

// The Quit row: a power symbol and its caption in red, no hand pointer.
class QuitButton : public QAbstractButton {
public:
    QuitButton() {
        setText(QStringLiteral("Quit Lectoria"));
        setFocusPolicy(Qt::NoFocus);
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    }

    // Width is both insets, the icon, an 8-pixel gap and the caption; height is the taller of text
    // and icon plus both insets.
    QSize sizeHint() const override {
        const QFontMetrics metrics(PopoverStyle::font(Text::body));
        return {2 * rowInsetX + iconWidth + 8 + metrics.horizontalAdvance(text()),
                2 * rowInsetY + std::max(metrics.height(), iconWidth)};
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        PopoverStyle::paintPressed(painter, this);
        // The red is the dark or light variant, chosen from this widget's own scheme.
        const QColor red = systemColor(SystemColor::red, isDarkScheme(this));
        const QRect area = rect().adjusted(rowInsetX, rowInsetY, -rowInsetX, -rowInsetY);
        // The icon takes a column of `iconWidth` at the left; the caption starts 8 pixels after
        // it, matching `sizeHint`.
        drawSymbol(painter, QRectF(area.left(), area.top(), iconWidth, area.height()),
                   QStringLiteral("power"), 15, red);
        painter.setFont(PopoverStyle::font(Text::body));
        painter.setPen(red);
        painter.drawText(area.adjusted(iconWidth + 8, 0, 0, 0), Qt::AlignLeft | Qt::AlignVCenter,
                         text());
    }
};

// Plain text, so a caption is never read as rich text.
QLabel* captionLabel(const QString& text) {
    auto* label = new QLabel(text);
    label->setTextFormat(Qt::PlainText);
    label->setFont(PopoverStyle::font(Text::caption));
    return label;
}

// Zeroes the layout's margins and spacing, so a caller that wants margins must set them after this
// call, as the section builders do.
QWidget* stacked(QBoxLayout* layout, const QString& name) {
    auto* widget = new QWidget;
    widget->setObjectName(name);
    widget->setLayout(layout);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    return widget;
}

// A value missing from the cases gives the case count, one past the last index, which
// SegmentedPicker turns into no selection.
template <typename E> int caseIndex(E value) {
    const auto& cases = allCases<E>();
    return static_cast<int>(std::find(cases.begin(), cases.end(), value) - cases.begin());
}

// No bounds check: every caller tests `isCaseIndex` first.
template <typename E> E caseAt(int index) {
    return allCases<E>()[static_cast<size_t>(index)];
}

template <typename E> bool isCaseIndex(int index) {
    return index >= 0 && index < static_cast<int>(allCases<E>().size());
}

// Capitalises only the first character of the raw value; an empty raw value gives an empty title.
QString voiceTitle(TTSVoice voice) {
    const QString raw = rawValue(voice);
    return raw.left(1).toUpper() + raw.mid(1);
}

QString appearanceTitle(AppearanceMode mode) {
    switch (mode) {
    case AppearanceMode::light:
        return QStringLiteral("Light");
    case AppearanceMode::dark:
        return QStringLiteral("Dark");
    case AppearanceMode::system:
        return QStringLiteral("System");
    }
    // Reached only for a value outside the three declared cases.
    return {};
}

// The titles of every case of E, in declared order.
template <typename E, typename Title> QStringList caseTitles(Title title) {
    QStringList titles;
    // Same order as `caseIndex` and `caseAt`, so a combo box index and a case index always match.
    for (const E value : allCases<E>()) {
        titles << title(value);
    }
    return titles;
}

// A menu of every case of E; `chosen` runs with the case the user picks.
template <typename E, typename Title, typename Chosen>
QComboBox* casePicker(const QString& name, Title title, QObject* context, Chosen chosen) {
    auto* picker = new QComboBox;
    picker->setObjectName(name);
    picker->setAccessibleName(name);
    picker->addItems(caseTitles<E>(title));
    picker->setFont(PopoverStyle::font(Text::body));
    picker->setSizeAdjustPolicy(QComboBox::AdjustToContents);
    picker->setFocusPolicy(Qt::NoFocus);
    // `activated` fires only on a user's pick, not on `setCurrentIndex`, so `refresh` syncing the
    // picker never calls `chosen`.
    QObject::connect(picker, &QComboBox::activated, context, [chosen](int index) {
        if (isCaseIndex<E>(index)) {
            chosen(caseAt<E>(index));
        }
    });
    return picker;
}

} // namespace

// ---- SegmentedPicker

SegmentedPicker::SegmentedPicker(const QStringList& items, int rows, QWidget* parent)
    : QWidget(parent)
    , m_items(items)
    , m_rows(std::clamp(rows, 1, std::max(1, static_cast<int>(items.size())))) {
    // The row count was clamped to between 1 and the item count, with at least 1 row even when
    // there are no items; eleven items on 2 rows stay 2 rows.
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

void SegmentedPicker::setCurrentIndex(int index) {
    // Any out-of-range index, such as the case count that `caseIndex` returns for a missing value,
    // means no segment is highlighted.
    if (index < 0 || index >= m_items.size()) {
        index = -1;
    }
    // Repaints only when the index really changes.
    if (index != m_current) {
        m_current = index;
        update();
    }
}

int SegmentedPicker::perRow() const {
    // Ceiling division: 11 items on 2 rows give 6 per row, the last row holding the rest.
    return static_cast<int>((m_items.size() + m_rows - 1) / m_rows);
}

QRect SegmentedPicker::segmentRect(int index) const {
    if (index < 0 || index >= m_items.size()) {
        return {};
    }
    // Every row spans the whole width; its segments share it equally.
    const int columns = perRow();
    const int row = index / columns;
    const int column = index % columns;
    const int inRow = std::min(columns, static_cast<int>(m_items.size()) - row * columns);
    const int left = width() * column / inRow;
    const int right = width() * (column + 1) / inRow;
    // Rows split the height the same way as segments split the width.
    const int top = height() * row / m_rows;
    const int bottom = height() * (row + 1) / m_rows;
    return {left, top, right - left, bottom - top};
}

int SegmentedPicker::widestText(const QFont& font) const {
    const QFontMetrics metrics(font);
    int widest = 0;
    for (const QString& item : m_items) {
        widest = std::max(widest, metrics.horizontalAdvance(item));
    }
    // The widest caption plus the padding on both sides.
    return widest + 2 * segmentPadding;
}

// The narrowest segment is in the fullest row (width / perRow). The caption font loses one pixel
// at a time until every caption fits it or the size reaches 7; with no items the loop shrinks
// straight to 7.
QFont SegmentedPicker::fittingFont() const {
    QFont fitting = PopoverStyle::font(Text::caption);
    const int narrowest = m_items.isEmpty() ? 0 : width() / perRow();
    while (fitting.pixelSize() > smallestSegmentPixels && widestText(fitting) > narrowest) {
        fitting.setPixelSize(fitting.pixelSize() - 1);
    }
    return fitting;
}

QSize SegmentedPicker::sizeHint() const {
    const QFont caption = PopoverStyle::font(Text::caption);
    // Width lets every segment of a full row hold the widest caption at caption size; each row is
    // one line plus 8 pixels high.
    return {perRow() * widestText(caption), m_rows * (QFontMetrics(caption).height() + 8)};
}

QSize SegmentedPicker::minimumSizeHint() const {
    QFont smallest = PopoverStyle::font(Text::caption);
    smallest.setPixelSize(smallestSegmentPixels);
    // Measured at the smallest size, so a layout can squeeze the picker as far as `fittingFont`
    // can shrink, but no further.
    return {perRow() * widestText(smallest), sizeHint().height()};
}

// Returns −1 when the point lies in no segment's rectangle.
int SegmentedPicker::segmentAt(const QPoint& point) const {
    for (int i = 0; i < m_items.size(); ++i) {
        if (segmentRect(i).contains(point)) {
            return i;
        }
    }
    return -1;
}

void SegmentedPicker::mousePressEvent(QMouseEvent* event) {
    // Only a left press remembers a segment; any other button clears it, so its release does
    // nothing.
    m_pressed = event->button() == Qt::LeftButton ? segmentAt(event->position().toPoint()) : -1;
}

void SegmentedPicker::mouseReleaseEvent(QMouseEvent* event) {
    // The pressed segment is cleared on every release, whether or not it becomes a click.
    const int pressed = std::exchange(m_pressed, -1);
    // A click counts only when the left button is released over the same segment it was pressed
    // on; dragging off cancels it.
    if (event->button() != Qt::LeftButton || pressed < 0 ||
        segmentAt(event->position().toPoint()) != pressed) {
        return;
    }
    // The index is set before `activated`, so a handler already sees the new choice.
    setCurrentIndex(pressed);
    emit activated(pressed);
}

void SegmentedPicker::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QColor text = palette().color(QPalette::WindowText);
    QPainterPath outline;
    outline.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 5, 5);
    // Track at 6% and outline at 20% of the text colour; the half-pixel inset keeps the 1-pixel
    // outline inside the widget.
    painter.fillPath(outline, withAlpha(text, 0.06f));
    painter.setPen(QPen(withAlpha(text, 0.2f), 1));
    painter.drawPath(outline);

    // Hairlines between rows and between segments.
    painter.setPen(QPen(withAlpha(text, 0.15f), 1));
    for (int row = 1; row < m_rows; ++row) {
        // Same row boundary as `segmentRect`, moved half a pixel so the 1-pixel line stays sharp.
        const qreal y = height() * row / m_rows + 0.5;
        painter.drawLine(QPointF(1, y), QPointF(width() - 1, y));
    }
    for (int i = 0; i < m_items.size(); ++i) {
        const QRect segment = segmentRect(i);
        // No line before the first segment of a row, whose left edge is 0.
        if (segment.left() > 0) {
            const qreal x = segment.left() + 0.5;
            // Separators stop 4 pixels from the top and 3 from the bottom of their row.
            painter.drawLine(QPointF(x, segment.top() + 4), QPointF(x, segment.bottom() - 3));
        }
    }

    // One font for every segment, so the captions match in size even where some would fit larger.
    painter.setFont(fittingFont());
    for (int i = 0; i < m_items.size(); ++i) {
        const QRect segment = segmentRect(i);
        if (i == m_current) {
            QPainterPath selected;
            selected.addRoundedRect(QRectF(segment).adjusted(1.5, 1.5, -1.5, -1.5), 4, 4);
            // The chosen segment is filled with the palette highlight and its caption drawn in the
            // highlighted text colour.
            painter.fillPath(selected, palette().color(QPalette::Highlight));
            painter.setPen(palette().color(QPalette::HighlightedText));
        } else {
            painter.setPen(text);
        }
        painter.drawText(segment, Qt::AlignCenter, m_items[i]);
    }
}

// ---- LinearProgressBar

LinearProgressBar::LinearProgressBar(QWidget* parent)
    : QWidget(parent) {
    // Four pixels high; with the radius at half the height, both ends are round.
    setFixedHeight(4);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

void LinearProgressBar::setValue(double value) {
    // NaN or infinity becomes 0, then the value is held to 0–1, so the fill never runs past the
    // track.
    if (!std::isfinite(value)) {
        value = 0.0;
    }
    value = std::clamp(value, 0.0, 1.0);
    // Repaints only on a real change.
    if (value != m_value) {
        m_value = value;
        update();
    }
}

void LinearProgressBar::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF track(rect());
    const qreal radius = track.height() / 2;
    QPainterPath whole;
    whole.addRoundedRect(track, radius, radius);
    painter.fillPath(whole, withAlpha(palette().color(QPalette::WindowText), 0.12f));
    QPainterPath filled;
    // The fill is the track's width times the value: 0.25 on a 272-pixel track fills 68 pixels; 0
    // leaves only the track.
    filled.addRoundedRect(
        QRectF(track.left(), track.top(), track.width() * m_value, track.height()), radius, radius);
    painter.fillPath(filled, accentColor(this));
}

// ---- PlainSymbolButton

PlainSymbolButton::PlainSymbolButton(const QString& symbol, qreal points, QWidget* parent)
    : QAbstractButton(parent)
    , m_symbol(symbol)
    , m_points(points) {
    setFocusPolicy(Qt::NoFocus);
    // The size is fixed from the points at construction; `setSymbol` changes the symbol but never
    // the size.
    setFixedSize(sizeHint());
}

void PlainSymbolButton::setSymbol(const QString& symbol) {
    if (symbol != m_symbol) {
        m_symbol = symbol;
        update();
    }
}

QSize PlainSymbolButton::sizeHint() const {
    // Example: 22 points → 26 × 26; 36 points → 40 × 40.
    const int side = static_cast<int>(std::ceil(m_points)) + 4;
    return {side, side};
}

void PlainSymbolButton::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    // Drawn at 60% opacity while pressed.
    painter.setOpacity(isDown() ? 0.6 : 1.0);
    drawSymbol(painter, QRectF(rect()), m_symbol, m_points, palette().color(QPalette::WindowText));
}

// ---- MenuBarPopoverView

MenuBarPopoverView::MenuBarPopoverView(QWidget* parent)
    : QWidget(parent)
    , m_appState(&AppState::shared()) {
    setObjectName(QStringLiteral("MenuBarPopoverView"));
    setAutoFillBackground(true);
    setBackgroundRole(QPalette::Window);

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    // Every section is built before any is added, and `m_quit` last, which `applyColors` relies
    // on.
    m_header = makeHeaderSection();
    m_playerSection = makePlayerSection();
    // Kept as a member, unlike the other dividers, so it hides and shows with the player section.
    m_playerDivider = new Divider;
    m_quickActions = makeQuickActionsSection();
    m_settings = makeSettingsSection();
    m_quit = makeQuitSection();
    column->addWidget(m_header);
    column->addWidget(new Divider);
    column->addWidget(m_playerSection);
    column->addWidget(m_playerDivider);
    column->addWidget(m_quickActions);
    column->addWidget(new Divider);
    column->addWidget(m_settings);
    column->addWidget(new Divider);
    column->addWidget(m_quit);
    // Extra height, such as the 400-pixel minimum the popover sets, collects below Quit.
    column->addStretch(1);

    // Each of these signals re-runs the whole `refresh`, whatever the change.
    for (auto changed : {&AppState::isPlayingChanged, &AppState::playbackProgressChanged,
                         &AppState::currentTimeChanged, &AppState::totalTimeChanged,
                         &AppState::currentSpeedChanged, &AppState::selectedVoiceChanged,
                         &AppState::appearanceModeChanged, &AppState::showFloatingPlayerChanged}) {
        connect(m_appState, changed, this, &MenuBarPopoverView::refresh);
    }
    for (auto changed :
         {&AudioPlayerManager::hasPlayerChanged, &AudioPlayerManager::currentURLChanged}) {
        connect(&AudioPlayerManager::shared(), changed, this, &MenuBarPopoverView::refresh);
    }
    // Fills every control once before any signal arrives.
    refresh();
    // The General tab sets it too: the picker follows at once.
    connect(&Preferences::shared(), &Preferences::defaultSpeedChanged, this,
            &MenuBarPopoverView::refreshDefaultSpeed);
    refreshDefaultSpeed();
    Appearance::follow(this);
    // Colours the labels and icons once now, without waiting for a palette change.
    applyColors();
}

QWidget* MenuBarPopoverView::makeHeaderSection() {
    auto* row = new QHBoxLayout;
    auto* title = new QLabel(QStringLiteral("Lectoria"));
    title->setFont(PopoverStyle::font(Text::headline));
    row->addWidget(title);
    row->addStretch(1);
    // Margins and spacing are set after `stacked`, which zeroes them.
    QWidget* section = stacked(row, QStringLiteral("headerSection"));
    row->setSpacing(8);
    row->setContentsMargins(12, 8, 12, 8);
    return section;
}

QWidget* MenuBarPopoverView::makePlayerSection() {
    auto* column = new QVBoxLayout;
    QWidget* section = stacked(column, QStringLiteral("playerSection"));
    // The player section's insets are set after `stacked` for the same reason.
    column->setContentsMargins(sectionInset, sectionInset, sectionInset, sectionInset);
    column->setSpacing(12);

    // Progress and the two times.
    auto* progress = new QVBoxLayout;
    progress->setSpacing(4);
    m_progress = new LinearProgressBar;
    progress->addWidget(m_progress);
    auto* times = new QHBoxLayout;
    m_currentTime = captionLabel(QStringLiteral("0:00"));
    m_totalTime = captionLabel(QStringLiteral("0:00"));
    times->addWidget(m_currentTime);
    times->addStretch(1);
    times->addWidget(m_totalTime);
    progress->addLayout(times);
    column->addLayout(progress);

    // Transport.
    auto* transport = new QHBoxLayout;
    transport->setSpacing(20);
    m_skipBack = new PlainSymbolButton(QStringLiteral("gobackward.15"), skipSymbolPoints);
    m_skipBack->setToolTip(QStringLiteral("Skip back 15 seconds"));
    m_playPause = new PlainSymbolButton(QStringLiteral("pause.circle.fill"), playPauseSymbolPoints);
    m_playPause->setToolTip(QStringLiteral("Play or pause"));
    m_skipForward = new PlainSymbolButton(QStringLiteral("goforward.15"), skipSymbolPoints);
    m_skipForward->setToolTip(QStringLiteral("Skip forward 15 seconds"));
    // The Stop button takes the skip buttons' size, smaller than Play/Pause.
    m_stop = new PlainSymbolButton(QStringLiteral("stop.circle"), skipSymbolPoints);
    m_stop->setToolTip(QStringLiteral("Stop"));
    // The stretches on both sides centre the four buttons.
    transport->addStretch(1);
    for (QWidget* button : {m_skipBack, m_playPause, m_skipForward, m_stop}) {
        transport->addWidget(button, 0, Qt::AlignVCenter);
    }
    transport->addStretch(1);
    column->addLayout(transport);
    // The popover's skip forward is 15 s, where the floating player's is 30.
    connect(m_skipBack, &QAbstractButton::clicked, this,
            [] { FloatingPlayerControls::skip(-15.0); });
    connect(m_skipForward, &QAbstractButton::clicked, this,
            [] { FloatingPlayerControls::skip(15.0); });
    connect(m_playPause, &QAbstractButton::clicked, this,
            [] { AudioPlayerManager::shared().togglePlayPause(); });
    // Stop goes to the generation pipeline's `stopAll`, not to the player.
    connect(m_stop, &QAbstractButton::clicked, this,
            [] { GenerationPipeline::shared().stopAll(); });

    // Speed of what plays now.
    auto* speed = new QHBoxLayout;
    m_speedCaption = captionLabel(QStringLiteral("Speed:"));
    speed->addWidget(m_speedCaption);
    // Eleven choices side by side would not be legible in 300 points.
    m_speedPicker = new SegmentedPicker(
        caseTitles<PlaybackSpeed>([](PlaybackSpeed speed) { return displayName(speed); }), 2);
    m_speedPicker->setAccessibleName(QStringLiteral("Speed"));
    speed->addWidget(m_speedPicker, 1);
    column->addLayout(speed);
    // Only a choice made here goes to the player: a change that a hot key
    // or the floating player made has been applied there already.
    connect(m_speedPicker, &SegmentedPicker::activated, this, [this](int index) {
        if (!isCaseIndex<PlaybackSpeed>(index)) {
            return;
        }
        const PlaybackSpeed chosen = caseAt<PlaybackSpeed>(index);
        // Picking the speed that already plays sends nothing to the player.
        if (chosen == m_appState->currentSpeed()) {
            return;
        }
        // The case's raw value goes to the player as a float.
        AudioPlayerManager::shared().setSpeed(static_cast<float>(rawValue(chosen)));
    });
    return section;
}

QWidget* MenuBarPopoverView::makeQuickActionsSection() {
    auto* column = new QVBoxLayout;
    QWidget* section = stacked(column, QStringLiteral("quickActionsSection"));
    m_audioPlayerRow =
        new MenuButton(QStringLiteral("play.rectangle.fill"), QStringLiteral("Audio Player"),
                       QStringLiteral("Show player"), [this] { toggleFloatingPlayer(); });
    m_libraryRow = new MenuButton(QStringLiteral("bookmark.fill"), QStringLiteral("Library"),
                                  QStringLiteral("View saved audio"), [this] { openLibrary(); });
    m_podcastsRow =
        new MenuButton(QStringLiteral("mic.fill"), QStringLiteral("Podcasts"),
                       QStringLiteral("Generated podcasts"), [this] { openPodcasts(); });
    column->addWidget(m_audioPlayerRow);
    // The one divider in this section lies between the Audio Player row and Library.
    column->addWidget(new Divider(textIndent));
    column->addWidget(m_libraryRow);
    column->addWidget(m_podcastsRow);
    return section;
}

// Names the row's widget after the title; the icon joins `m_pickerIcons` so `applyColors` tints it
// with the accent colour.
QWidget* MenuBarPopoverView::pickerRow(SymbolView* icon, const QString& title, QComboBox* picker) {
    auto* row = new QHBoxLayout;
    QWidget* widget = stacked(row, title + QStringLiteral(" row"));
    row->setContentsMargins(rowInsetX, rowInsetY, rowInsetX, rowInsetY);
    row->setSpacing(rowSpacing);
    icon->setFixedWidth(iconWidth);
    m_pickerIcons << icon;
    row->addWidget(icon, 0, Qt::AlignVCenter);
    // The picker's own label, as a menu button with a label shows it.
    auto* label = new QLabel(title);
    label->setTextFormat(Qt::PlainText);
    label->setFont(PopoverStyle::font(Text::body));
    auto* picked = new QHBoxLayout;
    picked->setSpacing(8);
    picked->addWidget(label);
    picked->addWidget(picker);
    picked->addStretch(1);
    row->addLayout(picked, 1);
    return widget;
}

QWidget* MenuBarPopoverView::makeSettingsSection() {
    auto* column = new QVBoxLayout;
    QWidget* section = stacked(column, QStringLiteral("settingsSection"));

    m_voicePicker =
        casePicker<TTSVoice>(QStringLiteral("Voice"), voiceTitle, this, [this](TTSVoice voice) {
            // For the next generations of this session only: the stored choice stays.
            m_appState->setSelectedVoice(voice);
        });
    m_defaultSpeedPicker = casePicker<PlaybackSpeed>(
        QStringLiteral("Default Speed"), [](PlaybackSpeed speed) { return displayName(speed); },
        this,
        [this](PlaybackSpeed speed) {
            // The rate of the next audio; what plays now keeps its own.
            Preferences::shared().setDefaultSpeed(rawValue(speed));
        });
    m_appearancePicker = casePicker<AppearanceMode>(
        QStringLiteral("Appearance"), appearanceTitle, this,
        [this](AppearanceMode mode) { m_appState->setAppearanceMode(mode); });

    // Starts with the System symbol; `refresh` sets the symbol of the mode in force.
    m_appearanceIcon = new SymbolView(appearanceSymbol(AppearanceMode::system), iconPoints);
    m_preferencesRow =
        new MenuButton(QStringLiteral("gearshape.fill"), QStringLiteral("Preferences"),
                       std::nullopt, [this] { openGeneralSettings(); });

    column->addWidget(pickerRow(new SymbolView(QStringLiteral("person.wave.2.fill"), iconPoints),
                                QStringLiteral("Voice"), m_voicePicker));
    column->addWidget(new Divider(textIndent));
    column->addWidget(pickerRow(new SymbolView(QStringLiteral("speedometer"), iconPoints),
                                QStringLiteral("Default Speed"), m_defaultSpeedPicker));
    column->addWidget(new Divider(textIndent));
    column->addWidget(
        pickerRow(m_appearanceIcon, QStringLiteral("Appearance"), m_appearancePicker));
    column->addWidget(new Divider(textIndent));
    column->addWidget(m_preferencesRow);
    return section;
}

QWidget* MenuBarPopoverView::makeQuitSection() {
    auto* column = new QVBoxLayout;
    QWidget* section = stacked(column, QStringLiteral("quitSection"));
    m_quitButton = new QuitButton;
    // The delegate stops playback on the way out.
    connect(m_quitButton, &QAbstractButton::clicked, this, [] { Desktop::current().terminate(); });
    column->addWidget(m_quitButton);
    return section;
}

// The symbol shown beside the Appearance picker for each mode; an unlisted value gives an empty
// name.
QString MenuBarPopoverView::appearanceSymbol(AppearanceMode mode) {
    switch (mode) {
    case AppearanceMode::light:
        return QStringLiteral("sun.max.fill");
    case AppearanceMode::dark:
        return QStringLiteral("moon.fill");
    case AppearanceMode::system:
        return QStringLiteral("computermouse.fill");
    }
    return {};
}

void MenuBarPopoverView::refresh() {
    const AppState& state = *m_appState;
    const bool playing = state.isPlaying();
    // Paused, finished or stopped audio keeps its controls, so it can be
    // played again here, and the rows below stay where they were.
    const bool loaded = playing || AudioPlayerManager::shared().canPlay();
    // The section and its divider hide together, so no double divider is left.
    m_playerSection->setVisible(loaded);
    m_playerDivider->setVisible(loaded);

    m_progress->setValue(state.playbackProgress());
    m_currentTime->setText(formatTime(state.currentTime()));
    m_totalTime->setText(formatTime(state.totalTime()));
    // Shows Pause while playing and Play otherwise, as the button toggles between them.
    m_playPause->setSymbol(playing ? QStringLiteral("pause.circle.fill")
                                   : QStringLiteral("play.circle.fill"));
    // A speed that is no case gives an index past the end, which the picker shows as no selection.
    m_speedPicker->setCurrentIndex(caseIndex(state.currentSpeed()));

    // The Audio Player row offers the opposite of the floating player's current visibility.
    const bool shown = state.showFloatingPlayer();
    m_audioPlayerRow->setSubtitle(shown ? QStringLiteral("Hide player")
                                        : QStringLiteral("Show player"));
    m_audioPlayerRow->setTrailingSymbol(shown ? QStringLiteral("eye.slash")
                                              : QStringLiteral("eye"));

    // `setCurrentIndex` does not emit `activated`, so syncing these pickers never writes back to
    // AppState.
    m_voicePicker->setCurrentIndex(caseIndex(state.selectedVoice()));
    m_appearancePicker->setCurrentIndex(caseIndex(state.appearanceMode()));
    m_appearanceIcon->setSymbol(appearanceSymbol(state.appearanceMode()));
}

void MenuBarPopoverView::refreshDefaultSpeed() {
    // The rate the player starts at; one that is no case selects nothing.
    const auto speed = fromRawValue<PlaybackSpeed>(Preferences::shared().defaultSpeed());
    // No matching case means no default speed item is chosen.
    m_defaultSpeedPicker->setCurrentIndex(speed ? caseIndex(*speed) : -1);
}

void MenuBarPopoverView::applyColors() {
    // `m_quit` is made last, so once it exists every label and icon used below exists too.
    if (!m_quit) {
        return; // still being built
    }
    for (QLabel* label : {m_currentTime, m_totalTime, m_speedCaption}) {
        QPalette colors = label->palette();
        // Times and the speed caption take the secondary colour of this widget's scheme.
        colors.setColor(QPalette::WindowText, secondaryColor(this));
        label->setPalette(colors);
    }
    for (SymbolView* icon : m_pickerIcons) {
        icon->setColor(accentColor(this));
    }
}

void MenuBarPopoverView::changeEvent(QEvent* event) {
    // A palette change, such as switching between light and dark, recolours the labels and icons.
    if (event->type() == QEvent::PaletteChange) {
        applyColors();
    }
    QWidget::changeEvent(event);
}

void MenuBarPopoverView::showEvent(QShowEvent* event) {
    // Read again as it opens, as the player reads it for each file.
    refreshDefaultSpeed();
    QWidget::showEvent(event);
}

void MenuBarPopoverView::toggleFloatingPlayer() {
    // Flips the floating player's requested visibility.
    Log::info(Log::Area::desktop, QStringLiteral("🎵 Audio Player button clicked"));
    const bool show = !m_appState->showFloatingPlayer();
    // Hiding it is closing it: a run still making the audio ends.
    if (!show) {
        GenerationPipeline::shared().closePlayer();
    }
    // Asks AppState for the floating player to show now or to hide.
    AppState::shared().askFloatingPlayer(show ? PlayerRequest::showNow : PlayerRequest::hide);
}

void MenuBarPopoverView::openLibrary() {
    // Opens the settings window on the Library tab, then closes the popover.
    SettingsWindowController::shared().open(SettingsTab::library);
    closeHostingPopup();
}

void MenuBarPopoverView::openPodcasts() {
    SettingsWindowController::shared().open(SettingsTab::podcasts);
    closeHostingPopup();
}

void MenuBarPopoverView::openGeneralSettings() {
    SettingsWindowController::shared().open(SettingsTab::general);
    closeHostingPopup();
}

// Closes the top-level window only when this view sits inside one and that window is a Qt::Popup;
// shown on its own, the view stays open.
void MenuBarPopoverView::closeHostingPopup() {
    QWidget* host = window();
    if (host != this && host->windowType() == Qt::Popup) {
        host->close();
    }
}
