#pragma once

#include <QColor>
#include <QFont>
#include <QFrame>
#include <QLabel>
#include <QPainter>
#include <QPixmap>
#include <QPointF>
#include <QSizeF>
#include <QTimer>
#include <QVariantAnimation>
#include <QWidget>

#include <array>
#include <functional>
#include <optional>
#include <vector>

// Small pieces the floating player is built from: its symbols and colours,
// the window drag gesture, and five little views (amplitude meter, drag and
// resize handles, backdrop, loading animation).

// The named colours of the player, in their light and dark variants.
enum class SystemColor { red, orange, green, cyan, blue, purple };
QColor systemColor(SystemColor color, bool dark);
// Whether the widget draws in a dark colour scheme (from its palette).
bool isDarkScheme(const QWidget* widget);

// The text styles of the player, in points (pixels at scale 1).
enum class TextStyle { headline, body, bodyBold, caption2 };
QFont textFont(TextStyle style);
// A label in the style and colour, for the dark panel.
void styleLabel(QLabel* label, TextStyle style, const QColor& color);

// The thin track of a slider or position bar: 4 points high, centred in the
// widget, which is wider than the track by `overhang` on each side so that a
// thumb at either end is drawn whole.
QRectF trackRect(const QWidget* widget, int overhang);
// The fraction of the track under x, within 0…1.
double trackFraction(const QRectF& track, double x);
// The track, white at 20 %; and its filled part, white, up to `fraction`.
void paintTrack(QPainter& painter, const QRectF& track);
void paintTrackFill(QPainter& painter, const QRectF& track, double fraction);

// One of our own icons (resources/icons), named as the symbol it stands for
// ("play.circle.fill"), `points` high and wide, in one colour: what is black
// in the picture takes the colour, what is white or empty stays clear.
QPixmap symbolPixmap(const QString& symbol, qreal points, const QColor& color,
                     qreal devicePixelRatio = 1.0);
// Whether our resources hold an icon for the symbol.
bool hasSymbol(const QString& symbol);
// Draws the symbol centred in `frame`, sharp on the painter's device.
void drawSymbol(QPainter& painter, const QRectF& frame, const QString& symbol, qreal points,
                const QColor& color);

// One symbol in a colour taken from the label's own palette, drawn again when
// the palette changes (another scheme), so it never keeps the colours of the
// scheme it was made in.
class PaletteSymbol : public QLabel {
    Q_OBJECT
public:
    using ColorOf = QColor (*)(const QWidget* widget);

    PaletteSymbol(const QString& name, qreal points, ColorOf colorOf, QWidget* parent = nullptr);
    // The colour it is drawn in now.
    QColor color() const { return m_colorOf(this); }

protected:
    void changeEvent(QEvent* event) override;

private:
    void paint();

    QString m_name;
    qreal m_points;
    ColorOf m_colorOf;
};

// One symbol, drawn centred in the widget; it can fade (a pulse).
class SymbolView : public QWidget {
    Q_OBJECT
public:
    SymbolView(const QString& symbol, qreal points, QWidget* parent = nullptr);

    QString symbol() const { return m_symbol; }
    void setSymbol(const QString& symbol);
    void setColor(const QColor& color);
    void setOpacity(qreal opacity);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString m_symbol;
    qreal m_points;
    QColor m_color = Qt::white;
    qreal m_opacity = 1.0;
};

// A press-and-drag on a widget that moves or resizes its window. Reports the
// drag's translation in the widget's own coordinates (x right, y down) on
// every pointer move once the pointer has gone `minimumDistance` from where
// it was pressed; a shorter drag reports nothing, and the release reports
// nothing. `anchor` tells where the widget now stands relative to where the
// drag began (the window's position for a move, its size for a resize), so a
// translation counts only what the window has not yet followed.
class DragGesture : public QObject {
    Q_OBJECT
public:
    using Anchor = std::function<QPointF()>;
    using Changed = std::function<void(const QSizeF& translation)>;

    DragGesture(qreal minimumDistance, Anchor anchor, Changed changed, QObject* parent = nullptr);

    // Listens to presses on the widget (and its children that pass them on).
    void attach(QWidget* widget);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    qreal m_minimumDistance;
    Anchor m_anchor;
    Changed m_changed;
    bool m_pressed = false;
    bool m_active = false;
    QPointF m_pressGlobal;
    QPointF m_anchorAtPress;
};

// The microphone level while a question is recorded: five red bars.
class AudioAmplitudeView : public QWidget {
    Q_OBJECT
public:
    inline static constexpr int barCount = 5;

    explicit AudioAmplitudeView(QWidget* parent = nullptr);

    float amplitude() const { return m_amplitude; }
    void setAmplitude(float amplitude);

    // Bar i is max(min(sin(a × 3 + i × 0.3) × 16 + 4, 20), 4) points high.
    static std::array<double, barCount> barHeights(float amplitude);
    // What is drawn now (the bars ease toward a new level in 0.1 s).
    std::array<double, barCount> shownHeights() const { return m_shown; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    float m_amplitude = 0.0f;
    std::array<double, barCount> m_from{};
    std::array<double, barCount> m_shown{};
    QVariantAnimation m_animation;
};

// The grab bar of the player's header.
class DragHandleView : public QWidget {
    Q_OBJECT
public:
    explicit DragHandleView(QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent* event) override;
};

// The grip in the player's bottom trailing corner.
class ResizeHandleView : public QWidget {
    Q_OBJECT
public:
    explicit ResizeHandleView(QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent* event) override;
};

// The player's backdrop. X11 offers no blur of what lies behind a window, so
// the material is drawn as the translucent dark grey it looks like; a
// compositor shows the desktop through it.
class VisualEffectBlur : public QWidget {
    Q_OBJECT
public:
    enum class Material { hudWindow = 13 };
    enum class BlendingMode { behindWindow = 0, withinWindow = 1 };

    VisualEffectBlur(Material material, BlendingMode blendingMode, QWidget* parent = nullptr);

    Material material() const { return m_material; }
    BlendingMode blendingMode() const { return m_blendingMode; }
    void setMaterial(Material material);
    void setBlendingMode(BlendingMode blendingMode);

    // Drawn over the material; and the rounding of the whole backdrop.
    void setOverlay(const QColor& overlay);
    void setCornerRadius(qreal radius);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    Material m_material;
    BlendingMode m_blendingMode;
    QColor m_overlay = Qt::transparent;
    qreal m_cornerRadius = 0.0;
};

// Seven bars that rise and fall in a travelling wave while audio is being
// prepared. The phase advances 0.15 every 0.05 s while the view is shown and
// starts again from 0 once it passes 4π.
class SoundWaveLoadingView : public QWidget {
    Q_OBJECT
public:
    inline static constexpr int tickMs = 50;
    inline static constexpr double phaseStep = 0.15;

    explicit SoundWaveLoadingView(QWidget* parent = nullptr);

    double phase() const { return m_phase; }
    int barCount() const { return m_barCount; }
    bool isAnimating() const { return m_timer.isActive(); }

    // One timer tick.
    void advance();
    // Back to phase 0, as a newly shown view.
    void reset();

    static std::vector<double> barHeights(double phase, int barCount);

protected:
    void paintEvent(QPaintEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    void animateTo(const std::vector<double>& heights);

    double m_phase = 0.0;
    int m_barCount = 7;
    QTimer m_timer;
    std::vector<double> m_from;
    std::vector<double> m_to;
    std::vector<double> m_shown;
    QVariantAnimation m_animation;
};

// A warning on a faint orange ground: the triangle and the text in the
// orange of the widget's scheme. Hidden while it has no message.
class WarningBanner : public QFrame {
    Q_OBJECT
public:
    explicit WarningBanner(const QFont& font, QWidget* parent = nullptr);

    void setMessage(const std::optional<QString>& message);
    QLabel* text() const { return m_text; }

protected:
    void changeEvent(QEvent* event) override;

private:
    void applyColors();

    QLabel* m_symbol;
    QLabel* m_text;
};

// The small circular activity indicator, spinning while shown.
class ProgressIndicator : public QWidget {
    Q_OBJECT
public:
    explicit ProgressIndicator(QWidget* parent = nullptr);

    void setColor(const QColor& color);

protected:
    void paintEvent(QPaintEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    QColor m_color = Qt::white;
    int m_step = 0;
    QTimer m_timer;
};
