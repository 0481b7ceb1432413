/*
 * Draws and animates the small widgets of the floating player, and supplies the colour, font,
 * track and icon helpers they share. Icons are SVG files in the Qt resource system, recoloured
 * into one tint and kept in QPixmapCache under a key made of symbol, size, colour and pixel ratio.
 * PaletteSymbol, SymbolView, WarningBanner and drawSymbol all reach the icons through
 * symbolPixmap. The resources must be registered before any icon path is read, which hasSymbol and
 * symbolPixmap do first. The two bar views ease their shown heights from a snapshot toward a
 * target with a QVariantAnimation, and the timer-driven views tick only between show and hide.
 */
#include "ui/player/FloatingPlayerAuxiliaryViews.h"

#include <QApplication>
#include <QEvent>
#include <QFile>
#include <QHBoxLayout>
#include <QImage>
#include <QLinearGradient>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPixmapCache>
#include <QSvgRenderer>

#include <algorithm>
#include <cmath>
#include <numbers>

// The icons live in a static library: register them before first use.
static void initResources() {
    // A function-local static is initialised once, so Q_INIT_RESOURCE runs on the first call only
    // and later calls do nothing.
    static const bool done = [] {
        Q_INIT_RESOURCE(lectoria);
        return true;
    }();
    Q_UNUSED(done);
}

namespace {

// Every dot becomes a dash, so "play.circle.fill" maps to ":/icons/play-circle-fill.svg".
QString symbolPath(const QString& symbol) {
    QString name = symbol;
    name.replace(QLatin1Char('.'), QLatin1Char('-'));
    return QStringLiteral(":/icons/") + name + QStringLiteral(".svg");
}

void fillRoundedRect(QPainter& painter, const QRectF& rect, qreal radius, const QBrush& brush) {
    QPainterPath path;
    path.addRoundedRect(rect, radius, radius);
    painter.fillPath(path, brush);
}

// Runs `animation` from 0 to 1 over `ms` with an ease-in-out curve; each
// step calls `step` with the progress.
void setUpEasing(QVariantAnimation& animation, int ms, std::function<void(double)> step) {
    animation.setStartValue(0.0);
    animation.setEndValue(1.0);
    animation.setDuration(ms);
    animation.setEasingCurve(QEasingCurve::InOutQuad);
    // The lambda owns `step`; the connection ends when the animation is destroyed, and callers
    // pass animations that are members of the same view they capture.
    QObject::connect(&animation, &QVariantAnimation::valueChanged,
                     [step = std::move(step)](const QVariant& value) { step(value.toDouble()); });
}

template <typename Container>
void interpolate(Container& shown, const Container& from, const Container& to, double t) {
    // Stops at the shortest of the three containers, so extra entries in `shown` keep their
    // values; e.g. from 4 to 20 at t 0.5 gives 12.
    for (std::size_t i = 0; i < shown.size() && i < from.size() && i < to.size(); ++i) {
        shown[i] = from[i] + (to[i] - from[i]) * t;
    }
}

} // namespace

QColor systemColor(SystemColor color, bool dark) {
    // Each variant reads as text at 4.5:1 on the grounds of its scheme (the
    // window, fields, cards, and a faint tint of itself): light enough in
    // dark, dark enough in light.
    switch (color) {
    case SystemColor::red:
        return dark ? QColor(0xFF, 0x98, 0x90) : QColor(0xB6, 0x0A, 0x00);
    case SystemColor::orange:
        return dark ? QColor(0xFF, 0x9F, 0x0A) : QColor(0x8A, 0x50, 0x00);
    case SystemColor::green:
        return dark ? QColor(0x30, 0xD1, 0x58) : QColor(0x1D, 0x6D, 0x31);
    case SystemColor::cyan:
        return dark ? QColor(0x64, 0xD2, 0xFF) : QColor(0x11, 0x65, 0x8C);
    case SystemColor::blue:
        return dark ? QColor(0x8A, 0xC7, 0xFF) : QColor(0x00, 0x50, 0xA8);
    case SystemColor::purple:
        return dark ? QColor(0xD5, 0x9C, 0xFF) : QColor(0x8D, 0x25, 0xC2);
    }
    // Reached only when `color` holds a value outside the six named enumerators, for example one
    // made by a cast.
    return Qt::gray;
}

QFont textFont(TextStyle style) {
    // Starts from the application font so the family follows the system; sizes are set in pixels,
    // not points.
    QFont font = QApplication::font();
    switch (style) {
    case TextStyle::headline:
        font.setPixelSize(13);
        font.setWeight(QFont::DemiBold);
        break;
    case TextStyle::body:
        font.setPixelSize(13);
        break;
    case TextStyle::bodyBold:
        font.setPixelSize(13);
        font.setWeight(QFont::Bold);
        break;
    case TextStyle::caption2:
        font.setPixelSize(10);
        break;
    }
    return font;
}

void styleLabel(QLabel* label, TextStyle style, const QColor& color) {
    // Titles, questions and answers come from outside: shown as written.
    label->setTextFormat(Qt::PlainText);
    label->setFont(textFont(style));
    // Copying the palette and changing one role lets every other role keep following the parent.
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, color);
    label->setPalette(palette);
    // Inside a button a label would take the button's text colour.
    label->setForegroundRole(QPalette::WindowText);
}

QRectF trackRect(const QWidget* widget, int overhang) {
    constexpr double height = 4.0;
    // Clamped at 0 when the widget is narrower than twice the overhang; e.g. a 200×20 widget with
    // overhang 8 gives a track at (8, 8), 184 wide and 4 high.
    const double width = std::max(0, widget->width() - 2 * overhang);
    return {double(overhang), (widget->height() - height) / 2.0, width, height};
}

double trackFraction(const QRectF& track, double x) {
    // A zero-width track yields 0 instead of dividing by zero, and a NaN x also yields 0; e.g.
    // left 8, width 184, x 100 gives 0.5.
    const double fraction = track.width() > 0 ? (x - track.left()) / track.width() : 0.0;
    return std::isnan(fraction) ? 0.0 : std::clamp(fraction, 0.0, 1.0);
}

void paintTrack(QPainter& painter, const QRectF& track) {
    // Alpha 51 of 255 is the 20 % white.
    fillRoundedRect(painter, track, 2.0, QColor(255, 255, 255, 51));
}

void paintTrackFill(QPainter& painter, const QRectF& track, double fraction) {
    // The clamp keeps the fill inside the track even when `fraction` lies outside 0…1.
    const double filled = std::clamp(track.width() * fraction, 0.0, track.width());
    fillRoundedRect(painter, QRectF(track.left(), track.top(), filled, track.height()), 2.0,
                    Qt::white);
}

bool isDarkScheme(const QWidget* widget) {
    // A window colour with lightness under 128 of 255 counts as dark.
    return widget->palette().color(QPalette::Window).lightness() < 128;
}

bool hasSymbol(const QString& symbol) {
    // Without registering first, the resource path would not exist yet and every symbol would read
    // as missing.
    initResources();
    return QFile::exists(symbolPath(symbol));
}

PaletteSymbol::PaletteSymbol(const QString& name, qreal points, ColorOf colorOf, QWidget* parent)
    : QLabel(parent)
    , m_name(name)
    , m_points(points)
    , m_colorOf(colorOf) {
    setObjectName(name);
    // Points are truncated to whole pixels, so 12.6 gives a 12×12 label.
    setFixedSize(static_cast<int>(points), static_cast<int>(points));
    setAlignment(Qt::AlignCenter);
    paint();
}

void PaletteSymbol::changeEvent(QEvent* event) {
    QLabel::changeEvent(event);
    // The colour comes from m_colorOf reading the palette, so a scheme change needs a fresh
    // pixmap.
    if (event->type() == QEvent::PaletteChange) {
        paint();
    }
}

void PaletteSymbol::paint() {
    // With no icon under this name the label keeps whatever pixmap it had, which is none right
    // after construction.
    if (hasSymbol(m_name)) {
        setPixmap(symbolPixmap(m_name, m_points, color(), devicePixelRatioF()));
    }
}

QPixmap symbolPixmap(const QString& symbol, qreal points, const QColor& color,
                     qreal devicePixelRatio) {
    initResources();
    // All four inputs are in the key, so the same symbol in another colour or pixel ratio is
    // rendered and cached separately; a miss, including one after eviction, renders again.
    const QString key = QStringLiteral("symbol/%1/%2/%3/%4")
                            .arg(symbol)
                            .arg(points)
                            .arg(color.name(QColor::HexArgb))
                            .arg(devicePixelRatio);
    QPixmap cached;
    if (QPixmapCache::find(key, &cached)) {
        return cached;
    }
    // Physical size is points times pixel ratio, rounded and at least 1; e.g. 12 points at ratio 2
    // gives 24×24 pixels.
    const int pixels = std::max(1, static_cast<int>(std::lround(points * devicePixelRatio)));
    // A non-premultiplied format lets the loop below store plain qRgba values directly.
    QImage image(pixels, pixels, QImage::Format_ARGB32);
    image.fill(Qt::transparent);
    QSvgRenderer renderer(symbolPath(symbol));
    // An unreadable or missing SVG leaves the image transparent, so the result is a fully clear
    // pixmap of the right size.
    if (renderer.isValid()) {
        QPainter painter(&image);
        renderer.render(&painter);
    }
    // Dark and opaque becomes the colour; light or clear becomes clear.
    for (int y = 0; y < image.height(); ++y) {
        auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
        for (int x = 0; x < image.width(); ++x) {
            const QRgb pixel = line[x];
            // Opaque black gives coverage 255, opaque white 0, and black at alpha 128 gives 128;
            // the colour's own alpha then scales it, so coverage 255 in a colour of alpha 128 ends
            // at 128.
            const int coverage = qAlpha(pixel) * (255 - qGray(pixel)) / 255;
            line[x] =
                qRgba(color.red(), color.green(), color.blue(), coverage * color.alpha() / 255);
        }
    }
    QPixmap pixmap = QPixmap::fromImage(image);
    // With the ratio set, a 24-pixel image at ratio 2 lays out as 12 points, matching `points`.
    pixmap.setDevicePixelRatio(devicePixelRatio);
    QPixmapCache::insert(key, pixmap);
    return pixmap;
}

void drawSymbol(QPainter& painter, const QRectF& frame, const QString& symbol, qreal points,
                const QColor& color) {
    // A painter with no device falls back to ratio 1.
    const qreal ratio = painter.device() ? painter.device()->devicePixelRatioF() : 1.0;
    const QPixmap pixmap = symbolPixmap(symbol, points, color, ratio);
    // The pixmap's logical size equals `points`, so offsetting by half of it centres the symbol on
    // the frame.
    painter.drawPixmap(frame.center() - QPointF(points / 2, points / 2), pixmap);
}

// ---- SymbolView

SymbolView::SymbolView(const QString& symbol, qreal points, QWidget* parent)
    : QWidget(parent)
    , m_symbol(symbol)
    , m_points(points) {
    // Clicks pass through to the widget underneath.
    setAttribute(Qt::WA_TransparentForMouseEvents);
    // Rounded up so a fractional size such as 12.5 still fits whole in 13×13.
    const int side = static_cast<int>(std::ceil(points));
    setFixedSize(side, side);
}

void SymbolView::setSymbol(const QString& symbol) {
    // Each setter repaints only when the value actually changes.
    if (symbol != m_symbol) {
        m_symbol = symbol;
        update();
    }
}

void SymbolView::setColor(const QColor& color) {
    if (color != m_color) {
        m_color = color;
        update();
    }
}

void SymbolView::setOpacity(qreal opacity) {
    if (opacity != m_opacity) {
        m_opacity = opacity;
        update();
    }
}

void SymbolView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    // Opacity lives on the painter and is not part of the cache key, so a pulse reuses the same
    // cached pixmap.
    painter.setOpacity(m_opacity);
    drawSymbol(painter, QRectF(rect()), m_symbol, m_points, m_color);
}

// ---- DragGesture

DragGesture::DragGesture(qreal minimumDistance, Anchor anchor, Changed changed, QObject* parent)
    : QObject(parent)
    , m_minimumDistance(minimumDistance)
    , m_anchor(std::move(anchor))
    , m_changed(std::move(changed)) {}

void DragGesture::attach(QWidget* widget) {
    widget->installEventFilter(this);
}

bool DragGesture::eventFilter(QObject* watched, QEvent* event) {
    switch (event->type()) {
    // A left press is consumed so the watched widget does not act on it, and it records the global
    // position and anchor that later moves are measured from; other buttons pass through.
    case QEvent::MouseButtonPress: {
        auto* mouse = static_cast<QMouseEvent*>(event);
        if (mouse->button() != Qt::LeftButton) {
            return false;
        }
        m_pressed = true;
        m_active = false;
        m_pressGlobal = mouse->globalPosition();
        m_anchorAtPress = m_anchor();
        return true;
    }
    case QEvent::MouseMove: {
        // Moves with no press of ours, such as hovering, pass through untouched.
        if (!m_pressed) {
            return false;
        }
        auto* mouse = static_cast<QMouseEvent*>(event);
        const QPointF moved = mouse->globalPosition() - m_pressGlobal;
        // Until the pointer has travelled the minimum distance, moves are swallowed and nothing is
        // reported; once active, the threshold is no longer checked even if the pointer comes
        // back.
        if (!m_active && std::hypot(moved.x(), moved.y()) < m_minimumDistance) {
            return true;
        }
        m_active = true;
        // The widget travels with the window: what the window has already
        // followed is not part of the translation any more.
        const QPointF translation = moved - (m_anchor() - m_anchorAtPress);
        m_changed(QSizeF(translation.x(), translation.y()));
        return true;
    }
    case QEvent::MouseButtonRelease:
        // Only the release of the left button that started a drag ends it; any other release
        // passes through.
        if (!m_pressed || static_cast<QMouseEvent*>(event)->button() != Qt::LeftButton) {
            return false;
        }
        m_pressed = false;
        m_active = false;
        return true;
    default:
        // Every other event goes to the base filter, which lets it through.
        return QObject::eventFilter(watched, event);
    }
}

// ---- AudioAmplitudeView

namespace {
constexpr double amplitudeBarWidth = 4.0;
constexpr double amplitudeSpacing = 3.0;
} // namespace

AudioAmplitudeView::AudioAmplitudeView(QWidget* parent)
    : QWidget(parent) {
    setAttribute(Qt::WA_TransparentForMouseEvents);
    // Starting at the level-0 heights means the bars are drawn before any amplitude arrives.
    m_shown = barHeights(m_amplitude);
    m_from = m_shown;
    setUpEasing(m_animation, 100, [this](double t) {
        // The target is recomputed from the current amplitude on every step, so it always matches
        // the latest level.
        interpolate(m_shown, m_from, barHeights(m_amplitude), t);
        update();
    });
}

void AudioAmplitudeView::setAmplitude(float amplitude) {
    // An exact repeat of the level returns early instead of restarting the 100 ms ease.
    if (amplitude == m_amplitude) {
        return;
    }
    m_amplitude = amplitude;
    // Snapshotting what is on screen lets a new level arriving mid-ease carry on from the current
    // heights instead of jumping; stop then start rewinds the progress to 0.
    m_from = m_shown;
    m_animation.stop();
    m_animation.start();
}

std::array<double, AudioAmplitudeView::barCount> AudioAmplitudeView::barHeights(float amplitude) {
    std::array<double, barCount> heights{};
    const double a = static_cast<double>(amplitude);
    for (int i = 0; i < barCount; ++i) {
        // The raw value spans −12…20, so the floor of 4 applies often; e.g. amplitude 0 gives bar
        // 0 at 4 and bar 2 at about 13.0.
        const double h = std::sin(a * 3.0 + i * 0.3) * 16.0 + 4.0;
        heights[static_cast<std::size_t>(i)] = std::max(std::min(h, 20.0), 4.0);
    }
    return heights;
}

void AudioAmplitudeView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // Five bars of 4 with four gaps of 3 make a 32-wide row, centred in the widget.
    const double rowWidth = barCount * amplitudeBarWidth + (barCount - 1) * amplitudeSpacing;
    double x = (width() - rowWidth) / 2.0;
    // Looked up on every paint, so a scheme change shows on the next repaint.
    const QColor red = systemColor(SystemColor::red, isDarkScheme(this));
    for (double h : m_shown) {
        fillRoundedRect(painter, QRectF(x, (height() - h) / 2.0, amplitudeBarWidth, h), 2.0, red);
        x += amplitudeBarWidth + amplitudeSpacing;
    }
}

// ---- DragHandleView

DragHandleView::DragHandleView(QWidget* parent)
    : QWidget(parent) {
    // 12 high: 4 empty above, the 4-high bar, and 4 empty below; alpha 77 is about 30 % white.
    setFixedSize(40, 4 + 4 + 4);
}

void DragHandleView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    fillRoundedRect(painter, QRectF(0, 4, 40, 4), 2.0, QColor(255, 255, 255, 77));
}

// ---- ResizeHandleView

ResizeHandleView::ResizeHandleView(QWidget* parent)
    : QWidget(parent) {
    setFixedSize(16, 16);
}

void ResizeHandleView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    for (int i = 0; i < 3; ++i) {
        // Offsets −3, 0 and 3 place three parallel 45° strokes along the diagonal through the
        // centre; alpha 102 is 40 % white.
        const double offset = 3.0 * i - 3.0;
        painter.save();
        painter.translate(8.0 + offset, 8.0 + offset);
        painter.rotate(45.0);
        painter.fillRect(QRectF(-0.75, -6.0, 1.5, 12.0), QColor(255, 255, 255, 102));
        painter.restore();
    }
}

// ---- VisualEffectBlur

VisualEffectBlur::VisualEffectBlur(Material material, BlendingMode blendingMode, QWidget* parent)
    : QWidget(parent)
    , m_material(material)
    , m_blendingMode(blendingMode) {
    setAttribute(Qt::WA_TransparentForMouseEvents);
}

void VisualEffectBlur::setMaterial(Material material) {
    m_material = material;
    update();
}

void VisualEffectBlur::setBlendingMode(BlendingMode blendingMode) {
    m_blendingMode = blendingMode;
    update();
}

void VisualEffectBlur::setOverlay(const QColor& overlay) {
    m_overlay = overlay;
    update();
}

void VisualEffectBlur::setCornerRadius(qreal radius) {
    m_cornerRadius = radius;
    update();
}

void VisualEffectBlur::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath shape;
    // The rounded shape bounds both fills; the default transparent overlay adds nothing on top of
    // the grey.
    shape.addRoundedRect(QRectF(rect()), m_cornerRadius, m_cornerRadius);
    // The heads-up display material: a dark, slightly see-through grey.
    painter.fillPath(shape, QColor(38, 38, 42, 235));
    painter.fillPath(shape, m_overlay);
}

// ---- SoundWaveLoadingView

namespace {
constexpr double waveBarWidth = 8.0;
constexpr double waveSpacing = 4.0;
constexpr double fourPi = 4.0 * std::numbers::pi;
} // namespace

SoundWaveLoadingView::SoundWaveLoadingView(QWidget* parent)
    : QWidget(parent) {
    setAttribute(Qt::WA_TransparentForMouseEvents);
    m_timer.setInterval(tickMs);
    connect(&m_timer, &QTimer::timeout, this, &SoundWaveLoadingView::advance);
    // m_from and m_to start equal to the shown heights, so an early animation step cannot jump.
    m_shown = barHeights(m_phase, m_barCount);
    m_from = m_to = m_shown;
    // The 300 ms ease outlasts the 50 ms tick, so each tick restarts it from the heights on screen
    // and the bars keep gliding toward a target that keeps moving.
    setUpEasing(m_animation, 300, [this](double t) {
        interpolate(m_shown, m_from, m_to, t);
        update();
    });
}

void SoundWaveLoadingView::advance() {
    m_phase += phaseStep;
    // Checked after the increment, so the phase resets on the tick that first passes 4π, about the
    // 84th, roughly every 4.2 s.
    if (m_phase > fourPi) {
        m_phase = 0.0;
    }
    animateTo(barHeights(m_phase, m_barCount));
}

void SoundWaveLoadingView::reset() {
    m_phase = 0.0;
    m_animation.stop();
    // Sets all three height sets at once with the animation stopped, so the view shows phase 0
    // immediately with no ease.
    m_shown = m_from = m_to = barHeights(m_phase, m_barCount);
    update();
}

void SoundWaveLoadingView::animateTo(const std::vector<double>& heights) {
    m_from = m_shown;
    m_to = heights;
    m_animation.stop();
    m_animation.start();
}

std::vector<double> SoundWaveLoadingView::barHeights(double phase, int barCount) {
    std::vector<double> heights;
    const double centre = barCount / 2.0;
    for (int i = 0; i < barCount; ++i) {
        // Bars farther from the centre are damped by up to 30 %; with 7 bars the centre is 3.5, so
        // bar 0 has distance 1 and bar 3 about 0.14.
        const double distance = std::abs(i - centre) / centre;
        const double wave = (std::sin(i * 0.5 + 2.0 * phase) + 1.0) * 0.5;
        // Heights span 20…80 for the middle bar but only reach 62 at the edges; e.g. bar 0 at
        // phase 0 is 0.7 × 30 + 20 = 41.
        heights.push_back((1.0 - 0.3 * distance) * (wave * 60.0) + 20.0);
    }
    return heights;
}

void SoundWaveLoadingView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const auto count = static_cast<double>(m_shown.size());
    // Seven bars of 8 with six gaps of 4 make an 80-wide row; the max keeps an empty row from
    // going negative.
    const double rowWidth = count * waveBarWidth + std::max(0.0, count - 1) * waveSpacing;
    double x = (width() - rowWidth) / 2.0;
    const bool dark = isDarkScheme(this);
    for (double h : m_shown) {
        const QRectF bar(x, (height() - h) / 2.0, waveBarWidth, h);
        // The gradient runs from the bar's bottom to its top: cyan at the bottom, blue in the
        // middle, purple at the top.
        QLinearGradient gradient(bar.bottomLeft(), bar.topLeft());
        gradient.setColorAt(0.0, systemColor(SystemColor::cyan, dark));
        gradient.setColorAt(0.5, systemColor(SystemColor::blue, dark));
        gradient.setColorAt(1.0, systemColor(SystemColor::purple, dark));
        fillRoundedRect(painter, bar, 3.0, gradient);
        x += waveBarWidth + waveSpacing;
    }
}

void SoundWaveLoadingView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // The phase is not reset on show, so a view shown again resumes where it stopped unless reset
    // is called.
    m_timer.start();
}

void SoundWaveLoadingView::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    // Hiding also halts any ease in progress, so nothing keeps repainting off screen.
    m_timer.stop();
    m_animation.stop();
}

// ---- WarningBanner

WarningBanner::WarningBanner(const QFont& font, QWidget* parent)
    : QFrame(parent)
    , m_symbol(new QLabel)
    , m_text(new QLabel) {
    // Auto-fill paints the Window role, which applyColors sets to the orange tint.
    setAutoFillBackground(true);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(12, 8, 12, 8);
    row->setSpacing(8);
    row->addWidget(m_symbol, 0, Qt::AlignVCenter);
    m_text->setTextFormat(Qt::PlainText);
    m_text->setWordWrap(true);
    m_text->setFont(font);
    m_text->setTextInteractionFlags(Qt::TextSelectableByMouse);
    row->addWidget(m_text, 1);
    hide();
    applyColors();
}

void WarningBanner::setMessage(const std::optional<QString>& message) {
    // Only an absent message hides the banner; an empty string still shows it, with no text.
    m_text->setText(message.value_or(QString()));
    setVisible(message.has_value());
}

void WarningBanner::changeEvent(QEvent* event) {
    QFrame::changeEvent(event);
    if (event->type() == QEvent::PaletteChange) {
        applyColors();
    }
}

void WarningBanner::applyColors() {
    // The banner's own ground is the tint: the scheme shows in its text.
    const bool dark = palette().color(QPalette::WindowText).lightness() >= 128;
    const QColor orange = systemColor(SystemColor::orange, dark);
    m_symbol->setPixmap(symbolPixmap(QStringLiteral("exclamationmark.triangle.fill"), 12, orange,
                                     devicePixelRatioF()));
    QColor tint = orange;
    // The ground is the scheme's orange at 10 % opacity.
    tint.setAlphaF(0.1f);
    // Only the ground is the banner's own: the rest follows the window.
    QPalette own = palette();
    own.setColor(QPalette::Window, tint);
    // setPalette sends another PaletteChange that calls applyColors again; the comparison keeps
    // that second pass from setting the palette once more.
    if (own != palette()) {
        setPalette(own);
    }
    QPalette words = m_text->palette();
    words.setColor(QPalette::WindowText, orange);
    m_text->setPalette(words);
}

// ---- ProgressIndicator

namespace {
constexpr int spokes = 8;
} // namespace

ProgressIndicator::ProgressIndicator(QWidget* parent)
    : QWidget(parent) {
    setAttribute(Qt::WA_TransparentForMouseEvents);
    // The small indicator at 80 %.
    setFixedSize(13, 13);
    m_timer.setInterval(80);
    connect(&m_timer, &QTimer::timeout, this, [this] {
        // The step cycles through 0…7 every 80 ms, so one full turn takes 640 ms.
        m_step = (m_step + 1) % spokes;
        update();
    });
}

void ProgressIndicator::setColor(const QColor& color) {
    m_color = color;
    update();
}

void ProgressIndicator::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.translate(width() / 2.0, height() / 2.0);
    // For the 13×13 size the radius is 6.5.
    const double radius = std::min(width(), height()) / 2.0;
    for (int i = 0; i < spokes; ++i) {
        // The newest spoke is the brightest; older ones fade.
        const int age = (m_step - i + spokes) % spokes;
        QColor color = m_color;
        color.setAlphaF(m_color.alphaF() * (1.0 - age * 0.1));
        // The stroke width is 0.28 of the radius, and each spoke runs from 45 % to 85 % of it.
        QPen pen(color, radius * 0.28, Qt::SolidLine, Qt::RoundCap);
        painter.setPen(pen);
        painter.save();
        painter.rotate(i * 360.0 / spokes);
        painter.drawLine(QPointF(0, -radius * 0.45), QPointF(0, -radius * 0.85));
        painter.restore();
    }
}

void ProgressIndicator::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // The indicator spins only while shown; hideEvent stops the timer.
    m_timer.start();
}

void ProgressIndicator::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    m_timer.stop();
}
