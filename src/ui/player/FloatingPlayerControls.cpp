/*
 * Builds the floating player's panel as one column: a title that drags the window, transport
 * buttons, a position bar, a speed slider and four action buttons, plus the small widgets that
 * draw them. User input flows one way: the transport, position and speed handlers call the shared
 * AudioPlayerManager directly, and the action buttons call FloatingPlayerActions. Display flows
 * the other way: every AppState signal it watches, and the player's URL and load-failure signals,
 * call refresh(), which rereads all values and resets every face. The widgets' setters skip
 * unchanged values, so a full refresh on each signal only repaints what changed.
 */
#include "ui/player/FloatingPlayerControls.h"

#include "core/TimeFormat.h"
#include "core/coding/EnumCases.h"
#include "models/AppState.h"
#include "services/playback/AudioPlayerManager.h"
#include "services/questions/QuestionControl.h"
#include "ui/player/FloatingPlayerActions.h"
#include "ui/player/FloatingPlayerAuxiliaryViews.h"
#include "ui/player/SnapSlider.h"

#include <QEvent>
#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QLabel>
#include <QLocale>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QTextLayout>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace {

const QColor whiteColor = Qt::white;

// Works on a copy and returns it with only the alpha replaced; opacity is a fraction from 0 to 1,
// as setAlphaF takes it.
QColor withOpacity(QColor color, double opacity) {
    color.setAlphaF(static_cast<float>(opacity));
    return color;
}

// The widget inside a container that pads it left and right.
QWidget* padded(QWidget* content, int horizontal) {
    // The container has no parent until the caller adds it to a layout. Only left and right
    // margins are set, so its height is the content's.
    auto* container = new QWidget;
    auto* layout = new QHBoxLayout(container);
    layout->setContentsMargins(horizontal, 0, horizontal, 0);
    layout->setSpacing(0);
    layout->addWidget(content);
    return container;
}

// These labels let mouse events through to the widget beneath them, so a press on a caption acts
// on what it sits over.
QLabel* label(const QString& text, TextStyle style, const QColor& color) {
    auto* result = new QLabel(text);
    styleLabel(result, style, color);
    result->setAttribute(Qt::WA_TransparentForMouseEvents);
    return result;
}

// Point size of every ActionButton's symbol. sizeHint rounds it up, to 15, as the smallest content
// height a button allows.
constexpr qreal actionSymbolPoints = 15.0;
// The action buttons' colours, faint enough over the dark panel that their
// white captions read at 4.5:1.
constexpr double fillOpacity = 0.4;

// A one-line caption that ends in "…" where its button is too narrow.
class ElidedLabel : public QLabel {
public:
    // A zero minimum width lets the row squeeze the caption to nothing; paintEvent then elides
    // whatever width is left. The height stays QLabel's.
    QSize minimumSizeHint() const override { return {0, QLabel::minimumSizeHint().height()}; }

protected:
    // Replaces QLabel's painting so the text is cut to the contents width, centred. For example,
    // "Downloading..." in an area narrower than the full text draws as a leading part plus "…".
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setPen(palette().color(foregroundRole()));
        const QRect area = contentsRect();
        painter.drawText(area, Qt::AlignCenter,
                         fontMetrics().elidedText(text(), Qt::ElideRight, area.width()));
    }
};

} // namespace

// ---- SymbolButton

SymbolButton::SymbolButton(const QString& symbol, qreal points, const QSize& frame,
                           const QColor& color, QWidget* parent)
    : QAbstractButton(parent)
    , m_symbol(symbol)
    , m_points(points)
    , m_frame(frame)
    , m_color(color) {
    // The size is fixed to the frame, which matches sizeHint, so layouts never stretch the
    // symbol's box.
    setFixedSize(frame);
    setCursor(Qt::ArrowCursor);
    // Clicks never take keyboard focus away from other widgets, so shortcuts such as Space keep
    // working.
    setFocusPolicy(Qt::NoFocus);
}

// refresh sets the symbol on every state signal; comparing first keeps unchanged buttons from
// repainting.
void SymbolButton::setSymbol(const QString& symbol) {
    if (symbol != m_symbol) {
        m_symbol = symbol;
        update();
    }
}

void SymbolButton::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    // A plain button dims while it is held down.
    painter.setOpacity(isDown() ? 0.6 : 1.0);
    drawSymbol(painter, QRectF(rect()), m_symbol, m_points, m_color);
}

// ---- ActionButton

ActionButton::ActionButton(const Style& style, QWidget* parent)
    : QAbstractButton(parent)
    , m_style(style)
    , m_row(new QHBoxLayout(this))
    , m_icon(new SymbolView(QString(), actionSymbolPoints))
    , m_spinner(new ProgressIndicator)
    , m_meterSlot(new QWidget)
    , m_meter(new AudioAmplitudeView(this))
    , m_caption(new ElidedLabel) {
    setFocusPolicy(Qt::NoFocus);
    // Expanding width lets two buttons share a row equally. The fixed height comes from sizeHint.
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    m_row->setContentsMargins(8, style.verticalPadding, 8, style.verticalPadding);
    m_row->setSpacing(style.spacing);
    // Stretches on both sides centre the icon, spinner, meter slot and caption as a group inside
    // the button.
    m_row->addStretch(1);
    m_row->addWidget(m_icon, 0, Qt::AlignVCenter);
    m_row->addWidget(m_spinner, 0, Qt::AlignVCenter);
    m_row->addWidget(m_meterSlot, 0, Qt::AlignVCenter);
    m_row->addWidget(m_caption, 0, Qt::AlignVCenter);
    m_row->addStretch(1);

    styleLabel(m_caption, style.bold ? TextStyle::bodyBold : TextStyle::body, whiteColor);
    m_caption->setAttribute(Qt::WA_TransparentForMouseEvents);
    // The spinner starts hidden; setBusy shows exactly one of it and the icon.
    m_spinner->hide();
    // The bars may reach 20 points, beyond their 60 × 16 frame: the meter
    // stands over its slot, centred on it, in the button's padding.
    m_meterSlot->setFixedSize(60, 16);
    m_meterSlot->setAttribute(Qt::WA_TransparentForMouseEvents);
    // The filter watches the slot's moves and resizes, so the floating meter follows wherever the
    // layout puts the slot.
    m_meterSlot->installEventFilter(this);
    m_meterSlot->hide();
    // The meter is a direct child of the button and is not in the row, so it can extend past its
    // slot. It stays hidden until setMeterShown.
    m_meter->hide();

    // One pulse cycle runs opacity 1.0 to 0.35 at the midpoint and back to 1.0 over 1000 ms,
    // eased, looping without end (-1). Each value is applied to the icon.
    m_pulse.setStartValue(1.0);
    m_pulse.setKeyValueAt(0.5, 0.35);
    m_pulse.setEndValue(1.0);
    m_pulse.setDuration(1000);
    m_pulse.setLoopCount(-1);
    m_pulse.setEasingCurve(QEasingCurve::InOutSine);
    connect(&m_pulse, &QVariantAnimation::valueChanged, this,
            [this](const QVariant& value) { m_icon->setOpacity(value.toDouble()); });
}

QString ActionButton::symbol() const {
    return m_icon->symbol();
}

QString ActionButton::caption() const {
    return m_caption->text();
}

void ActionButton::setSymbol(const QString& symbol) {
    m_icon->setSymbol(symbol);
}

// When nothing changes, it returns early. Otherwise the icon and spinner swap, so only one of them
// takes room in the row.
void ActionButton::setBusy(bool busy) {
    if (busy == m_busy) {
        return;
    }
    m_busy = busy;
    m_icon->setVisible(!busy);
    m_spinner->setVisible(busy);
}

// The slot takes the meter's room in the row and the meter draws over it. placeMeter runs now, and
// the event filter runs it again once the layout moves the slot.
void ActionButton::setMeterShown(bool shown) {
    if (shown == m_meterShown) {
        return;
    }
    m_meterShown = shown;
    m_meterSlot->setVisible(shown);
    m_meter->setVisible(shown);
    placeMeter();
}

void ActionButton::setAmplitude(float amplitude) {
    m_meter->setAmplitude(amplitude);
}

// It starts only when the animation is not running, so repeated refreshes don't restart the cycle.
// Stopping leaves the last faded value, so full opacity is restored by hand.
void ActionButton::setPulsing(bool pulsing) {
    if (pulsing && m_pulse.state() != QAbstractAnimation::Running) {
        m_pulse.start();
    } else if (!pulsing && m_pulse.state() == QAbstractAnimation::Running) {
        m_pulse.stop();
        m_icon->setOpacity(1.0);
    }
}

// Skips equal text so an unchanged caption causes no relayout.
void ActionButton::setCaption(const QString& caption) {
    if (caption != m_caption->text()) {
        m_caption->setText(caption);
    }
}

void ActionButton::setBackground(const QColor& color) {
    if (color != m_background) {
        m_background = color;
        update();
    }
}

// The height is the largest of the caption's height, 15 for the symbol and 16 for a shown meter,
// plus both paddings. For a caption 17 high in the strong style (padding 7): max(17, 15, 16) + 14
// = 31.
QSize ActionButton::sizeHint() const {
    const int content =
        std::max({m_caption->sizeHint().height(), static_cast<int>(std::ceil(actionSymbolPoints)),
                  m_meterShown ? m_meterSlot->height() : 0});
    return {m_row->sizeHint().width(), content + 2 * m_style.verticalPadding};
}

// The row's minimum width leaves out the caption, whose minimum is 0, so the button narrows by
// eliding. The height never goes below sizeHint.
QSize ActionButton::minimumSizeHint() const {
    return {m_row->minimumSize().width(), sizeHint().height()};
}

// Only the rounded background is painted here; the child widgets draw the symbol and caption over
// it. While held down, the fill is darker(115).
void ActionButton::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath shape;
    shape.addRoundedRect(QRectF(rect()), m_style.cornerRadius, m_style.cornerRadius);
    painter.fillPath(shape, isDown() ? m_background.darker(115) : m_background);
}

// When disabled, the whole button, children included, is drawn through a 0.5 opacity effect.
// Re-enabling removes the effect, and Qt deletes it.
void ActionButton::changeEvent(QEvent* event) {
    if (event->type() == QEvent::EnabledChange) {
        if (isEnabled()) {
            setGraphicsEffect(nullptr);
        } else {
            auto* dimmed = new QGraphicsOpacityEffect(this);
            dimmed->setOpacity(0.5);
            setGraphicsEffect(dimmed);
        }
    }
    QAbstractButton::changeEvent(event);
}

// Only the slot's Move and Resize events matter here. Every event still goes on to the base class.
bool ActionButton::eventFilter(QObject* watched, QEvent* event) {
    if (watched == m_meterSlot &&
        (event->type() == QEvent::Move || event->type() == QEvent::Resize)) {
        placeMeter();
    }
    return QAbstractButton::eventFilter(watched, event);
}

// The slot's rect and the meter share the button's coordinates. Growing it by 2 px up and down
// gives the meter 60 × 20, and raise keeps the bars above the caption and padding.
void ActionButton::placeMeter() {
    const QRect slot = m_meterSlot->geometry();
    m_meter->setGeometry(slot.adjusted(0, -2, 0, 2));
    m_meter->raise();
}

// ---- ClampedText

ClampedText::ClampedText(int maxLines, QWidget* parent)
    : QWidget(parent)
    , m_maxLines(maxLines) {
    // With height-for-width set, parent layouts ask heightForWidth, so the block grows to two
    // lines when the title wraps.
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
}

// updateGeometry makes the layout ask for a new height, because the line count may change with the
// text.
void ClampedText::setText(const QString& text) {
    if (text == m_text) {
        return;
    }
    m_text = text;
    updateGeometry();
    update();
}

// QTextLayout wraps the text to the given width, breaking inside a word only when it can't fit,
// and records where each line starts and how long it is. Empty text or a width of 0 or less gives
// no lines.
QList<ClampedText::Line> ClampedText::lines(int width) const {
    QList<Line> result;
    if (m_text.isEmpty() || width <= 0) {
        return result;
    }
    QTextLayout layout(m_text, font());
    QTextOption option(Qt::AlignHCenter);
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    layout.beginLayout();
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        line.setLineWidth(width);
        result.append({line.textStart(), line.textLength()});
    }
    layout.endLayout();
    return result;
}

// The count uses the current contents width, the widget's width less its margins.
int ClampedText::shownLineCount() const {
    const QRect area = contentsRect();
    return static_cast<int>(std::min<qsizetype>(lines(area.width()).size(), m_maxLines));
}

// The height is the clamped line count × lineSpacing plus the vertical margins. For the title
// (margins 20, 4, 20, 0) at width 280, lines wrap at 240; three wrapped lines clamp to 2, giving 2
// × lineSpacing + 4.
int ClampedText::heightForWidth(int width) const {
    const QMargins margins = contentsMargins();
    const auto count =
        std::min<qsizetype>(lines(width - margins.left() - margins.right()).size(), m_maxLines);
    return static_cast<int>(count) * fontMetrics().lineSpacing() + margins.top() + margins.bottom();
}

// The width is at least 100 so the height has a sensible width to wrap at before the widget is
// laid out.
QSize ClampedText::sizeHint() const {
    const int width = std::max(100, this->width());
    return {width, heightForWidth(width)};
}

// The pen is WindowText, which the controls set to white on the title's palette.
void ClampedText::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setPen(palette().color(QPalette::WindowText));
    const QRect area = contentsRect();
    const QList<Line> all = lines(area.width());
    const QFontMetrics metrics = fontMetrics();
    const auto shown = std::min<qsizetype>(all.size(), m_maxLines);
    int y = area.top();
    for (qsizetype i = 0; i < shown; ++i) {
        // Each line's slice is trimmed so the spaces left at a wrap point don't shift the
        // centring.
        QString text = m_text.mid(all[i].start, all[i].length).trimmed();
        if (i == shown - 1 && all.size() > shown) {
            // The rest of the text, cut with an ellipsis.
            text = metrics.elidedText(m_text.mid(all[i].start).simplified(), Qt::ElideRight,
                                      area.width());
        }
        // Each line gets a band one lineSpacing tall, so lines stack exactly as heightForWidth
        // counted them.
        painter.drawText(QRect(area.left(), y, area.width(), metrics.lineSpacing()),
                         Qt::AlignHCenter | Qt::AlignVCenter, text);
        y += metrics.lineSpacing();
    }
}

// ---- PositionBar

namespace {
// The knob is 16 across; its radius, 8, equals PositionBar::overhang, so the knob fits at either
// end of the track.
constexpr double knobSize = 16.0;
} // namespace

PositionBar::PositionBar(QWidget* parent)
    : QWidget(parent) {
    // 24 px of height leaves room for the 16 px knob over the thin track.
    setFixedHeight(24);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

void PositionBar::setProgress(double progress) {
    if (progress != m_progress) {
        m_progress = progress;
        update();
    }
}

QRectF PositionBar::trackRect() const {
    return ::trackRect(this, overhang);
}

// Only a fraction is emitted. The receiver (seekToFraction in the controls) does the seeking and
// clamping.
void PositionBar::seekAt(double x) {
    emit seekRequested(trackFraction(trackRect(), x));
}

// Other buttons go to the base class. A left press seeks at once, then mouseMoveEvent keeps
// seeking while it is held.
void PositionBar::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) {
        QWidget::mousePressEvent(event);
        return;
    }
    m_pressed = true;
    seekAt(event->position().x());
}

// Moves only seek between a left press and its release.
void PositionBar::mouseMoveEvent(QMouseEvent* event) {
    if (m_pressed) {
        seekAt(event->position().x());
    }
}

// Only a left release ends the drag, so releasing another button mid-drag keeps it going.
void PositionBar::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton) {
        m_pressed = false;
    }
}

void PositionBar::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF track = trackRect();
    // A progress that is not a number draws as none.
    const double progress = std::isfinite(m_progress) ? std::clamp(m_progress, 0.0, 1.0) : 0.0;
    paintTrack(painter, track);
    paintTrackFill(painter, track, progress);
    painter.setPen(Qt::NoPen);
    painter.setBrush(whiteColor);
    // The knob's centre sits at track.left + width × progress, halfway down the widget. At 0 it
    // overhangs the track's left end by its radius.
    painter.drawEllipse(QPointF(track.left() + track.width() * progress, height() / 2.0),
                        knobSize / 2, knobSize / 2);
}

// ---- FloatingPlayerControls

FloatingPlayerControls::FloatingPlayerControls(FloatingPlayerActions& actions,
                                               DragGesture& windowDrag, QWidget* parent)
    : QWidget(parent) {
    // Dense enough that every control shows at the default 280 × 380 without
    // scrolling.
    auto* column = new QVBoxLayout(this);
    // No outer margins: each row sets its own 20 px side padding.
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(8);

    // 1. Title: the whole block moves the window.
    m_title = new ClampedText(2);
    m_title->setFont(textFont(TextStyle::headline));
    QPalette titlePalette = m_title->palette();
    titlePalette.setColor(QPalette::WindowText, whiteColor);
    m_title->setPalette(titlePalette);
    // The side margins match the other rows' 20 px, and the top 4 px keeps the title off the
    // panel's edge.
    m_title->setContentsMargins(20, 4, 20, 0);
    // windowDrag takes presses on the title and moves the window with them.
    windowDrag.attach(m_title);
    column->addWidget(m_title);

    // 2. Transport.
    m_skipBack = new SymbolButton(QStringLiteral("gobackward.15"), 24, {52, 40}, whiteColor);
    m_skipBack->setToolTip(QStringLiteral("Skip back 15 seconds"));
    m_playPause = new SymbolButton(QStringLiteral("play.circle.fill"), 36, {52, 40}, whiteColor);
    m_playPause->setToolTip(QStringLiteral("Play/Pause (Space)"));
    m_skipForward = new SymbolButton(QStringLiteral("goforward.30"), 24, {52, 40}, whiteColor);
    m_skipForward->setToolTip(QStringLiteral("Skip forward 30 seconds"));
    auto* transport = new QWidget;
    auto* transportRow = new QHBoxLayout(transport);
    transportRow->setContentsMargins(20, 0, 20, 0);
    transportRow->setSpacing(16);
    transportRow->addStretch(1);
    transportRow->addWidget(m_skipBack);
    transportRow->addWidget(m_playPause);
    transportRow->addWidget(m_skipForward);
    transportRow->addStretch(1);
    column->addWidget(transport);
    // The lambdas call the static skip, so the buttons need no state from this widget.
    connect(m_skipBack, &QAbstractButton::clicked, this, [] { skip(-15.0); });
    connect(m_playPause, &QAbstractButton::clicked, this,
            [] { AudioPlayerManager::shared().togglePlayPause(); });
    connect(m_skipForward, &QAbstractButton::clicked, this, [] { skip(30.0); });

    // 3. Position: the times on either side of the caption, the bar below.
    auto* position = new QWidget;
    auto* positionColumn = new QVBoxLayout(position);
    // The bar is wider than its track by the overhang on each side, so these margins are 20 − 8 =
    // 12, which keeps the track's ends 20 px in, like other rows.
    positionColumn->setContentsMargins(20 - PositionBar::overhang, 0, 20 - PositionBar::overhang,
                                       0);
    positionColumn->setSpacing(0);
    m_currentTime = label(QString(), TextStyle::caption2, withOpacity(whiteColor, 0.7));
    m_totalTime = label(QString(), TextStyle::caption2, withOpacity(whiteColor, 0.7));
    auto* times = new QHBoxLayout;
    // The times row adds the overhang back, so the labels also sit 20 px in, over the track's
    // ends.
    times->setContentsMargins(PositionBar::overhang, 0, PositionBar::overhang, 0);
    // Equal stretch on the two time labels, and none on the middle caption, keeps "Position"
    // centred whatever the times' widths.
    times->addWidget(m_currentTime, 1, Qt::AlignLeft);
    times->addWidget(
        label(QStringLiteral("Position"), TextStyle::caption2, withOpacity(whiteColor, 0.6)), 0,
        Qt::AlignHCenter);
    times->addWidget(m_totalTime, 1, Qt::AlignRight);
    positionColumn->addLayout(times);
    m_position = new PositionBar;
    positionColumn->addWidget(m_position);
    column->addWidget(position);
    connect(m_position, &PositionBar::seekRequested, this, &FloatingPlayerControls::seekToFraction);

    // 4. Speed.
    auto* speed = new QWidget;
    auto* speedColumn = new QVBoxLayout(speed);
    // Same inset as the position row, using the slider's own overhang.
    speedColumn->setContentsMargins(20 - SnapSlider::overhang, 0, 20 - SnapSlider::overhang, 0);
    speedColumn->setSpacing(0);
    m_speedCaption = label(QString(), TextStyle::caption2, withOpacity(whiteColor, 0.6));
    speedColumn->addWidget(m_speedCaption, 0, Qt::AlignHCenter);
    QList<double> rates;
    // The slider's stops are the raw rates of every PlaybackSpeed case, in allCases order. It
    // starts at the current speed and labels stops with speedText.
    for (PlaybackSpeed case_ : allCases<PlaybackSpeed>()) {
        rates.append(rawValue(case_));
    }
    m_speedSlider = new SnapSlider(rawValue(AppState::shared().currentSpeed()), rates, speedText);
    speedColumn->addWidget(m_speedSlider);
    column->addWidget(speed);
    connect(m_speedSlider, &SnapSlider::valueChosen, this, &FloatingPlayerControls::applySpeed);

    // 5.–7. Actions.
    const ActionButton::Style plain{6, false, 6, 8};
    const ActionButton::Style strong{8, true, 7, 10};
    m_download = new ActionButton(plain);
    m_download->setToolTip(QStringLiteral("Download MP3 file"));
    m_save = new ActionButton(plain);
    m_save->setToolTip(QStringLiteral("Save audio to library"));
    auto* pair = new QWidget;
    auto* pairRow = new QHBoxLayout(pair);
    pairRow->setContentsMargins(20, 0, 20, 0);
    pairRow->setSpacing(8);
    // Equal stretch splits the row between Download and Save.
    pairRow->addWidget(m_download, 1);
    pairRow->addWidget(m_save, 1);
    column->addWidget(pair);
    m_question = new ActionButton(strong);
    m_question->setToolTip(QStringLiteral("Ask a question about what you're listening to (?)"));
    column->addWidget(padded(m_question, 20));
    m_podcast = new ActionButton(strong);
    m_podcast->setToolTip(QStringLiteral("Generate an AI podcast from this content"));
    column->addWidget(padded(m_podcast, 20));
    // The actions object handles these clicks; the buttons' faces change only through refresh.
    connect(m_download, &QAbstractButton::clicked, &actions,
            &FloatingPlayerActions::handleDownloadButton);
    connect(m_save, &QAbstractButton::clicked, &actions,
            &FloatingPlayerActions::handleSaveForLaterButton);
    connect(m_question, &QAbstractButton::clicked, &actions,
            &FloatingPlayerActions::handleQuestionButton);
    connect(m_podcast, &QAbstractButton::clicked, &actions,
            &FloatingPlayerActions::handleGeneratePodcastButton);

    AppState& state = AppState::shared();
    // Each listed AppState signal triggers a full refresh, not a targeted update.
    for (auto signal :
         {&AppState::currentPlayingTitleChanged, &AppState::isPlayingChanged,
          &AppState::playbackProgressChanged, &AppState::currentTimeChanged,
          &AppState::totalTimeChanged, &AppState::currentSpeedChanged,
          &AppState::isDownloadingChanged, &AppState::isSavingAudioChanged,
          &AppState::currentPlayingContextChanged, &AppState::isListeningForQuestionChanged,
          &AppState::isReadyToSendQuestionChanged, &AppState::isAnsweringQuestionChanged,
          &AppState::questionAudioAmplitudeChanged, &AppState::isGeneratingPodcastChanged,
          &AppState::podcastGenerationProgressChanged}) {
        connect(&state, signal, this, &FloatingPlayerControls::refresh);
    }
    // The file (what there is to download or save) is the player's alone.
    AudioPlayerManager& player = AudioPlayerManager::shared();
    // Download and Save depend on the player's URL, so its changes and load failures refresh too.
    connect(&player, &AudioPlayerManager::currentURLChanged, this,
            &FloatingPlayerControls::refresh);
    connect(&player, &AudioPlayerManager::loadFailed, this, &FloatingPlayerControls::refresh);
    // This first refresh makes every face match the current state before any signal arrives.
    refresh();
}

// The shortest form that reads back exactly, so 1 gives "1" and then "1.0x", and 1.25 gives
// "1.25x". Non-finite values and exponent forms get no ".0".
QString FloatingPlayerControls::speedText(double value) {
    QString text = QString::number(value, 'g', QLocale::FloatingPointShortest);
    if (std::isfinite(value) && !text.contains(QLatin1Char('.')) &&
        !text.contains(QLatin1Char('e'))) {
        text += QStringLiteral(".0");
    }
    return text + QLatin1Char('x');
}

// The value must equal one case's raw rate exactly; any other value returns without touching the
// player.
void FloatingPlayerControls::applySpeed(double value) {
    for (PlaybackSpeed speed : allCases<PlaybackSpeed>()) {
        if (rawValue(speed) == value) {
            AudioPlayerManager::shared().setSpeed(static_cast<float>(value));
            return;
        }
    }
}

// Without a player, nothing happens. The target is clamped at 0 only, so from 10 s a skip of −15
// seeks to 0.
void FloatingPlayerControls::skip(double seconds) {
    AudioPlayerManager& player = AudioPlayerManager::shared();
    if (!player.hasPlayer()) {
        return;
    }
    // From where playback is now: a second press before the next tick
    // skips again.
    player.seek(std::max(player.position() + seconds, 0.0));
}

void FloatingPlayerControls::seekToFraction(double fraction) {
    AudioPlayerManager& player = AudioPlayerManager::shared();
    if (!player.hasPlayer()) {
        return;
    }
    // A NaN fraction seeks to the start.
    if (std::isnan(fraction)) {
        fraction = 0.0;
    }
    // The target comes from AppState's total time but is clamped to [0, player.duration()]. With
    // fraction 0.5, a total of 300 and a duration of 290, this seeks to 150.
    const double target = fraction * AppState::shared().totalTime();
    player.seek(std::max(std::min(target, player.duration()), 0.0));
}

// A palette change can switch between dark and light, and refresh recomputes every button colour
// with the new scheme.
void FloatingPlayerControls::changeEvent(QEvent* event) {
    if (event->type() == QEvent::PaletteChange) {
        refresh();
    }
    QWidget::changeEvent(event);
}

// Every value is read fresh from AppState and the player each time; this widget keeps nothing
// between calls.
void FloatingPlayerControls::refresh() {
    const AppState& state = AppState::shared();
    const AudioPlayerManager& player = AudioPlayerManager::shared();
    const bool dark = isDarkScheme(this);

    m_title->setText(state.currentPlayingTitle());
    // An empty title hides the block, and the column closes up around it.
    m_title->setVisible(!state.currentPlayingTitle().isEmpty());

    m_playPause->setSymbol(state.isPlaying() ? QStringLiteral("pause.circle.fill")
                                             : QStringLiteral("play.circle.fill"));
    m_position->setProgress(state.playbackProgress());
    m_currentTime->setText(formatTime(state.currentTime()));
    m_totalTime->setText(formatTime(state.totalTime()));
    m_speedCaption->setText(QStringLiteral("Speed: ") + displayName(state.currentSpeed()));
    m_speedSlider->setValue(rawValue(state.currentSpeed()));

    // Download and save: a file to act on, and not already at work.
    const bool hasAudio = !player.currentURL().isEmpty() || state.isPlaying();
    // Download and Save share one rule: enabled when there is audio and no transfer is running. A
    // running transfer shows the outline symbol and its busy caption, otherwise the ".fill"
    // symbol. The colour is the same either way, at fillOpacity.
    const auto transferFace = [&](ActionButton* button, bool busy, const QString& symbol,
                                  const QString& caption, const QString& busyCaption,
                                  SystemColor color) {
        button->setEnabled(hasAudio && !busy);
        button->setSymbol(busy ? symbol : symbol + QStringLiteral(".fill"));
        button->setCaption(busy ? busyCaption : caption);
        button->setBackground(withOpacity(systemColor(color, dark), fillOpacity));
    };
    transferFace(m_download, state.isDownloading(), QStringLiteral("arrow.down.circle"),
                 QStringLiteral("Download"), QStringLiteral("Downloading..."), SystemColor::cyan);
    transferFace(m_save, state.isSavingAudio(), QStringLiteral("bookmark.circle"),
                 QStringLiteral("Save"), QStringLiteral("Saving..."), SystemColor::orange);

    // Question.
    const bool listening = state.isListeningForQuestion();
    const bool ready = state.isReadyToSendQuestion();
    // The answering spinner replaces the symbol only when neither listening nor ready, so it never
    // hides the waveform.
    const bool answering = !listening && !ready && state.isAnsweringQuestion();
    // QuestionControl decides whether asking is possible; refresh only mirrors it.
    m_question->setEnabled(QuestionControl::isAvailable(state));
    m_question->setSymbol(listening ? QStringLiteral("waveform")
                                    : QStringLiteral("questionmark.circle.fill"));
    // While listening, the waveform pulses and the level meter shows. The amplitude is passed on
    // every refresh, even while the meter is hidden.
    m_question->setPulsing(listening);
    m_question->setMeterShown(listening);
    m_question->setAmplitude(state.questionAudioAmplitude());
    m_question->setBusy(answering);
    m_question->setCaption(FloatingPlayerActions::questionButtonText(state));
    m_question->setBackground(withOpacity(
        systemColor(FloatingPlayerActions::questionButtonColor(state), dark), fillOpacity));

    // Podcast.
    const bool generating = state.isGeneratingPodcast();
    // Podcast needs a non-empty playing context and is disabled while generating. Its colour is
    // purple while generating and green otherwise.
    m_podcast->setEnabled(!state.currentPlayingContext().isEmpty() && !generating);
    m_podcast->setSymbol(QStringLiteral("mic.fill"));
    m_podcast->setBusy(generating);
    m_podcast->setCaption(FloatingPlayerActions::podcastButtonText(state));
    m_podcast->setBackground(withOpacity(
        systemColor(generating ? SystemColor::purple : SystemColor::green, dark), fillOpacity));
}
