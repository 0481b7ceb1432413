#pragma once

#include <QObject>
#include <QPoint>
#include <QRect>
#include <QSize>
#include <QSizeF>

#include <memory>

class FloatingPlayerView;
class QParallelAnimationGroup;
class QScreen;
class QWidget;
class Singletons;

// Where the floating player goes, in screen coordinates (origin top left,
// y downward). Pure functions, so the rules can be checked without a screen.
namespace FloatingPlayerGeometry {

// Narrow enough to stay out of the way, wide enough for every control beside
// the scroll bar of a short panel (the transport row needs 228).
inline constexpr int minimumWidth = 240;
inline constexpr int maximumWidth = 500;
inline constexpr int minimumHeight = 180;
inline constexpr int maximumHeight = 600;
// How far the window may stand out beyond the right and top edges.
inline constexpr int edgeAllowance = 20;
inline constexpr int onboardingGap = 20;

// Centred in the available area; a window larger than the area keeps its
// top left corner inside.
QPoint centred(const QRect& available, const QSize& size);

// 20 points right of the onboarding window, centred on it vertically. Where
// that leaves the screen, 20 points to its left; where neither fits, as far
// right as the screen allows. Always inside `available` (top left first).
QPoint besideOnboarding(const QRect& onboarding, const QSize& size, const QRect& available);

// The frame moved by a drag offset (x right, y down): not beyond the left
// and bottom edges, at most 20 points beyond the right and top ones. A
// window too large for that keeps its left and top edges on the screen.
QPoint moved(const QRect& frame, const QSizeF& offset, const QRect& available);

// The size changed by `delta`, within 240–500 × 180–600.
QSize resized(const QSize& size, const QSizeF& delta);

// What a change of showFloatingPlayer or keepFloatingPlayerOpen asks for.
enum class Decision {
    show,
    keepVisible, // hidden is asked for, but audio plays: leave the window
    none,
    hide, // when the window is on screen
};
Decision decide(bool showFloatingPlayer, bool keepFloatingPlayerOpen, bool isPlaying);

} // namespace FloatingPlayerGeometry

// Owns the small always-on-top window of the floating player and decides
// when it shows, from what is asked of it (AppState::askFloatingPlayer):
// shows it, hides it with a short fade and slide, moves and resizes it for the view's gestures, and
// while audio plays takes Space (pause) and Escape (stop) in every window of
// the application. The window exists from the first use to the end.
class FloatingPlayerWindowController : public QObject {
    Q_OBJECT
    // The window's opacity, faded by hide().
    Q_PROPERTY(qreal windowAlpha READ windowAlpha WRITE setWindowAlpha)
public:
    // The levels the window is raised to, as recorded in the log. On X11
    // both mean "stays on top"; show() raises it above other such windows.
    inline static constexpr int floatingLevel = 3;
    inline static constexpr int popUpMenuLevel = 101;
    inline static constexpr int hideDurationMs = 200;
    inline static constexpr int hideDrop = 50;

    static FloatingPlayerWindowController& shared();
    ~FloatingPlayerWindowController() override;

    QWidget* window() const { return m_window.get(); }
    FloatingPlayerView* view() const { return m_view; }
    int windowLevel() const { return m_level; }
    qreal windowAlpha() const { return m_alpha; }
    void setWindowAlpha(qreal alpha);
    bool isHiding() const;

    // Puts the window on screen in its default place, in front, active. A
    // hide still under way is cancelled.
    void show();
    // Fades the window out and takes it off the screen; nothing when it is
    // not on screen.
    void hide();
    // For a drag of the view (offset in the view's coordinates).
    void moveWindow(const QSizeF& offset);
    // For a drag of the grip: keeps the top edge and stores the new size in
    // AppState::floatingPlayerSize.
    void resizeWindow(const QSizeF& delta);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    friend class Singletons;
    FloatingPlayerWindowController();

    void setupWindow();
    void observeAppState();
    void setupLocalKeyEventMonitor();
    void positionWindow(QWidget* window);
    void scheduleEvaluation();
    void evaluateAppState();
    // The screen the user works on: the one under the pointer, else the
    // primary one.
    static QScreen* mainScreen();

    std::unique_ptr<QWidget> m_window;
    FloatingPlayerView* m_view = nullptr;
    QParallelAnimationGroup* m_hideAnimation = nullptr;
    int m_level = floatingLevel;
    qreal m_alpha = 1.0;
    bool m_lastShow = false;
    bool m_lastKeepOpen = false;
    bool m_evaluationPending = false;
};
