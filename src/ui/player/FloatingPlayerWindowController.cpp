/*
 * Owns the floating player window, a frameless, always-on-top tool window wrapping one
 * FloatingPlayerView, built once when the singleton is constructed. FloatingPlayerGeometry holds
 * the pure arithmetic for placing, dragging and resizing it and for choosing between showing and
 * hiding. Changes to AppState's show and keep-open flags are gathered by scheduleEvaluation into
 * one deferred evaluateAppState, which acts only when a flag differs from the last one it saw.
 * floatingPlayerAsked bypasses that step for immediate requests. show cancels any running hide;
 * hide fades and drops the window and then hides it. An application-wide event filter turns Space
 * and Escape into pause, play and stop.
 */
#include "ui/player/FloatingPlayerWindowController.h"

#include "core/Log.h"
#include "core/MainThread.h"
#include "core/Singletons.h"
#include "models/AppState.h"
#include "platform/WindowHints.h"
#include "services/pipeline/GenerationPipeline.h"
#include "services/playback/AudioPlayerManager.h"
#include "ui/onboarding/OnboardingWindow.h"
#include "ui/player/FloatingPlayerView.h"

#include <QApplication>
#include <QCursor>
#include <QEasingCurve>
#include <QKeyEvent>
#include <QParallelAnimationGroup>
#include <QPropertyAnimation>
#include <QScreen>
#include <QVBoxLayout>
#include <QWidget>
#include <QWindow>

#include <algorithm>
#include <cmath>

namespace FloatingPlayerGeometry {

namespace {

// Within [low, high]; the low end when the range is empty.
int clampLowFirst(int value, int low, int high) {
    // std::clamp needs low ≤ high. A window wider than the screen, say value 50 with range [0,
    // -80], gets 0 and so keeps its left edge visible.
    return high < low ? low : std::clamp(value, low, high);
}

int rounded(qreal value) {
    return static_cast<int>(std::lround(value));
}

} // namespace

// right() and bottom() are inclusive, hence the +1. Example: a 1920 × 1080 area at (0, 0) and a
// 400 × 300 window give (760, 390). A window 2000 wide gives x = -40, clamped to 0.
QPoint centred(const QRect& available, const QSize& size) {
    const int x = available.x() + (available.width() - size.width()) / 2;
    const int y = available.y() + (available.height() - size.height()) / 2;
    return {clampLowFirst(x, available.left(), available.right() + 1 - size.width()),
            clampLowFirst(y, available.top(), available.bottom() + 1 - size.height())};
}

// Tries the right side of the onboarding window first, then the left, each onboardingGap away. If
// neither fits, it clamps the right-hand position into the area; the vertical position is always
// clamped. With an empty area nothing is clamped and the right side is used.
QPoint besideOnboarding(const QRect& onboarding, const QSize& size, const QRect& available) {
    const int right = onboarding.x() + onboarding.width() + onboardingGap;
    const int left = onboarding.x() - onboardingGap - size.width();
    const int y = onboarding.y() + (onboarding.height() - size.height()) / 2;
    if (available.isEmpty()) {
        return {right, y};
    }
    const auto fits = [&](int x) {
        return x >= available.left() && x + size.width() <= available.right() + 1;
    };
    const int x =
        fits(right)  ? right
        : fits(left) ? left
                     : clampLowFirst(right, available.left(), available.right() + 1 - size.width());
    return {x, clampLowFirst(y, available.top(), available.bottom() + 1 - size.height())};
}

// The bounds are uneven: the window may pass the right edge and the top edge by edgeAllowance, but
// never the left or bottom edge. If the window is too tall for even that range, it sits at the
// area's top.
QPoint moved(const QRect& frame, const QSizeF& offset, const QRect& available) {
    const int x = frame.x() + rounded(offset.width());
    const int y = frame.y() + rounded(offset.height());
    const int highX = available.right() + 1 - frame.width() + edgeAllowance;
    const int lowY = available.top() - edgeAllowance;
    const int highY = available.bottom() + 1 - frame.height();
    return {clampLowFirst(x, available.left(), highX),
            highY < lowY ? available.top() : std::clamp(y, lowY, highY)};
}

// Each axis is rounded after adding the delta and then held between its minimum and maximum
// constants, so a large negative drag stops at the minimum size.
QSize resized(const QSize& size, const QSizeF& delta) {
    return {std::clamp(rounded(size.width() + delta.width()), minimumWidth, maximumWidth),
            std::clamp(rounded(size.height() + delta.height()), minimumHeight, maximumHeight)};
}

// Showing wins. When not asked to show, playing audio keeps the window as it is whatever keep-open
// says. Otherwise keep-open means no action, and only (false, false, false) hides.
Decision decide(bool showFloatingPlayer, bool keepFloatingPlayerOpen, bool isPlaying) {
    if (showFloatingPlayer) {
        return Decision::show;
    }
    if (isPlaying) {
        return Decision::keepVisible;
    }
    return keepFloatingPlayerOpen ? Decision::none : Decision::hide;
}

} // namespace FloatingPlayerGeometry

namespace {

using namespace FloatingPlayerGeometry;

QString number(qreal value) {
    // The shortest text that reads back to the same value, e.g. 0.5 gives "0.5".
    return QString::number(value, 'g', QLocale::FloatingPointShortest);
}

QString describe(const QPoint& point) {
    return QStringLiteral("(%1, %2)").arg(point.x()).arg(point.y());
}

QString describe(const QSize& size) {
    return QStringLiteral("%1 x %2").arg(size.width()).arg(size.height());
}

QString describe(const QRect& rect) {
    return describe(rect.topLeft()) + QLatin1Char(' ') + describe(rect.size());
}

// A line of 60 '=' that frames the show() log block.
const QString rule(60, QLatin1Char('='));

} // namespace

FloatingPlayerWindowController& FloatingPlayerWindowController::shared() {
    return Singletons::get<FloatingPlayerWindowController>();
}

FloatingPlayerWindowController::FloatingPlayerWindowController() {
    // The window must exist before the first evaluation, which observeAppState schedules.
    setupWindow();
    observeAppState();
    // What is asked at once is done at once; the rest waits for the next
    // look at the state.
    connect(&AppState::shared(), &AppState::floatingPlayerAsked, this,
            [this](PlayerRequest request) {
                if (request == PlayerRequest::showNow) {
                    show();
                } else if (request == PlayerRequest::closeNow) {
                    hide();
                }
            });
}

// qApp may already be gone when the singleton is destroyed. The hide animation drives the window's
// position, so it is stopped before the window is released.
FloatingPlayerWindowController::~FloatingPlayerWindowController() {
    if (qApp) {
        qApp->removeEventFilter(this);
    }
    if (m_hideAnimation) {
        m_hideAnimation->stop();
    }
    m_window.reset();
}

void FloatingPlayerWindowController::setWindowAlpha(qreal alpha) {
    // m_alpha is recorded even where opacity is not applied, so a later fade starts from it.
    m_alpha = alpha;
    // Platforms without window opacity (offscreen, minimal) only complain.
    const QString platform = QGuiApplication::platformName();
    if (m_window && platform != QLatin1String("offscreen") &&
        platform != QLatin1String("minimal")) {
        m_window->setWindowOpacity(alpha);
    }
}

bool FloatingPlayerWindowController::isHiding() const {
    return m_hideAnimation && m_hideAnimation->state() == QAbstractAnimation::Running;
}

void FloatingPlayerWindowController::setupWindow() {
    // Made without a parent; the window's layout reparents it.
    m_view = new FloatingPlayerView;
    const QSizeF size = AppState::shared().floatingPlayerSize();

    // A panel: no title bar or frame, above ordinary windows, off the
    // taskbar; the rounded corners show what lies behind.
    m_window = std::make_unique<QWidget>(nullptr, Qt::Tool | Qt::FramelessWindowHint |
                                                      Qt::WindowStaysOnTopHint);
    m_window->setObjectName(QStringLiteral("FloatingPlayerWindow"));
    m_window->setWindowTitle(QStringLiteral("Lectoria"));
    m_window->setAttribute(Qt::WA_TranslucentBackground);
    auto* layout = new QVBoxLayout(m_window.get());
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(m_view);
    // The initial size comes from AppState, rounded half away from zero.
    m_window->resize(static_cast<int>(std::lround(size.width())),
                     static_cast<int>(std::lround(size.height())));
    setWindowAlpha(1.0);
    // On every workspace, as a panel should be.
    m_window->winId();
    WindowHints::setSticky(m_window->windowHandle(), true);
    m_level = floatingLevel;
    Log::debug(Log::Area::player, QStringLiteral("🪟 Floating player window created at level: ") +
                                      QString::number(m_level));

    setupLocalKeyEventMonitor();
    positionWindow(m_window.get());

    // Animation 0 fades this object's windowAlpha property and animation 1 slides the window's
    // position. hide() reads them back by these indexes, so the insertion order must stay.
    m_hideAnimation = new QParallelAnimationGroup(this);
    auto* fade = new QPropertyAnimation(this, "windowAlpha", m_hideAnimation);
    auto* slide = new QPropertyAnimation(m_window.get(), "pos", m_hideAnimation);
    for (QPropertyAnimation* animation : {fade, slide}) {
        animation->setDuration(hideDurationMs);
        animation->setEasingCurve(QEasingCurve::InQuad);
        m_hideAnimation->addAnimation(animation);
    }
    // The window is left at alpha 0 and dropped by hideDrop; show() resets both by positioning it
    // and setting alpha to 1.0.
    connect(m_hideAnimation, &QAbstractAnimation::finished, this, [this] { m_window->hide(); });
}

void FloatingPlayerWindowController::setupLocalKeyEventMonitor() {
    qApp->installEventFilter(this);
}

bool FloatingPlayerWindowController::eventFilter(QObject* watched, QEvent* event) {
    const QEvent::Type type = event->type();
    // ShortcutOverride is handled too, because accepting it keeps a shortcut from taking the key
    // and lets the KeyPress arrive.
    if (type != QEvent::KeyPress && type != QEvent::ShortcutOverride) {
        return QObject::eventFilter(watched, event);
    }
    const bool playing = AppState::shared().isPlaying();
    auto* key = static_cast<QKeyEvent*>(event);
    // Exact match only, so Shift+Space or Ctrl+Escape is never taken.
    const bool plain = key->modifiers() == Qt::NoModifier;
    // While audio plays, Space pauses it and Escape stops it wherever the
    // focus is. Paused, finished or stopped audio is played by Space in the
    // player itself: elsewhere a space is typed text.
    const bool inPlayer = watched->isWidgetType() && m_window &&
                          static_cast<QWidget*>(watched)->window() == m_window.get();
    // Example: with paused audio and focus in a text field of another window, inPlayer is false
    // and the space is typed; with audio playing, the same press pauses it.
    const bool space = key->key() == Qt::Key_Space && plain &&
                       (playing || (inPlayer && AudioPlayerManager::shared().canPlay()));
    const bool escape = key->key() == Qt::Key_Escape && plain && playing;
    if (!space && !escape) {
        return false;
    }
    // Claim the key before any shortcut of the focused window sees it; the
    // press that follows is the one acted on.
    event->accept();
    if (type == QEvent::KeyPress) {
        if (space) {
            AudioPlayerManager::shared().togglePlayPause();
        } else {
            // Stop, as from a key or the popover: the runs end too.
            GenerationPipeline::shared().stopAll();
        }
    }
    // Returning true consumes both the override event and the press, so the focused widget never
    // sees the key.
    return true;
}

void FloatingPlayerWindowController::observeAppState() {
    // The log line is posted, so it appears after construction has finished.
    MainThread::post(this, [] {
        Log::debug(Log::Area::player, QStringLiteral("🔄 Setting up floating player observer"));
    });
    AppState& state = AppState::shared();
    // Only these two flags act; a change of isPlaying alone never does.
    connect(&state, &AppState::showFloatingPlayerChanged, this,
            &FloatingPlayerWindowController::scheduleEvaluation);
    connect(&state, &AppState::keepFloatingPlayerOpenChanged, this,
            &FloatingPlayerWindowController::scheduleEvaluation);
    // A flag already set before the window existed counts as a change.
    scheduleEvaluation();
}

void FloatingPlayerWindowController::scheduleEvaluation() {
    // Changes made together (both flags, or a flag and a direct call) are
    // looked at once, after the code that made them has finished.
    if (m_evaluationPending) {
        return;
    }
    m_evaluationPending = true;
    // The flag allows only one posted evaluation per batch; each further signal before it runs
    // returns early above.
    MainThread::post(this, [this] { evaluateAppState(); });
}

void FloatingPlayerWindowController::evaluateAppState() {
    // Cleared first, so a flag change caused during this evaluation schedules a new one.
    m_evaluationPending = false;
    const AppState& state = AppState::shared();
    const bool show = state.showFloatingPlayer();
    const bool keep = state.keepFloatingPlayerOpen();
    // Compares with the last values seen. Example: show flips to true and back to false before
    // this runs, so nothing changes and nothing happens.
    if (show == m_lastShow && keep == m_lastKeepOpen) {
        return;
    }
    m_lastShow = show;
    m_lastKeepOpen = keep;
    // With show false and audio playing, the flags are still recorded, so when playback later ends
    // the window stays until a flag changes again.
    switch (decide(show, keep, state.isPlaying())) {
    case Decision::show:
        Log::debug(Log::Area::player,
                   QStringLiteral(
                       "📱 FloatingPlayer state changed: showFloatingPlayer=true, calling show()"));
        this->show();
        break;
    case Decision::keepVisible:
        Log::info(Log::Area::player,
                  QStringLiteral("📱 FloatingPlayer: Keeping window visible (audio is playing)"));
        break;
    case Decision::none:
        break;
    case Decision::hide:
        if (m_window && m_window->isVisible()) {
            Log::debug(
                Log::Area::player,
                QStringLiteral(
                    "📱 FloatingPlayer state changed: showFloatingPlayer=false, calling hide()"));
            hide();
        }
        break;
    }
}

void FloatingPlayerWindowController::show() {
    if (!m_window) {
        Log::error(Log::Area::player, QStringLiteral("❌ SHOW: No window to show!"));
        return;
    }
    QWidget* window = m_window.get();
    Log::debug(Log::Area::player, rule);
    Log::debug(Log::Area::player,
               QStringLiteral("👁️ SHOW: Starting show() method (onboarding: ") +
                   Log::flag(AppState::shared().isOnboardingMode()) + QLatin1Char(')'));
    Log::debug(Log::Area::player, rule);
    Log::debug(Log::Area::player, QStringLiteral("📊 SHOW: Initial state:"));
    Log::debug(Log::Area::player,
               QStringLiteral("   - isVisible: ") + Log::flag(window->isVisible()));
    Log::debug(Log::Area::player, QStringLiteral("   - alphaValue: ") + number(m_alpha));
    Log::debug(Log::Area::player, QStringLiteral("   - level: ") + QString::number(m_level));
    Log::debug(Log::Area::player, QStringLiteral("   - frame: ") + describe(window->geometry()));
    Log::debug(Log::Area::player, QStringLiteral("   - isOnActiveSpace: ") + Log::flag(true));
    Log::debug(Log::Area::player,
               QStringLiteral("   - isExposed: ") +
                   Log::flag(window->windowHandle() && window->windowHandle()->isExposed()));

    // A hide under way would take the window away again.
    if (isHiding()) {
        // Stopped midway, the window is left partly faded and dropped; positioning and
        // setWindowAlpha(1.0) below undo both.
        m_hideAnimation->stop();
    }

    // On X11 a window is activated once it is mapped (step 4).
    Log::debug(Log::Area::player, QStringLiteral("🔥 SHOW: Step 1 - Activating app"));

    Log::debug(Log::Area::player, QStringLiteral("🔥 SHOW: Step 2 - Positioning window"));
    positionWindow(window);
    Log::debug(Log::Area::player,
               QStringLiteral("   - Frame after positioning: ") + describe(window->geometry()));

    Log::debug(Log::Area::player, QStringLiteral("🔥 SHOW: Step 3 - Setting window properties"));
    m_level = popUpMenuLevel;
    setWindowAlpha(1.0);
    Log::debug(Log::Area::player, QStringLiteral("   - level: ") + QString::number(m_level));
    Log::debug(Log::Area::player, QStringLiteral("   - alphaValue: ") + number(m_alpha));
    Log::debug(Log::Area::player, QStringLiteral("   - collectionBehavior: .canJoinAllSpaces"));

    Log::debug(Log::Area::player, QStringLiteral("🔥 SHOW: Step 4 - Making window visible"));
    window->show();
    window->raise();
    window->activateWindow();
    Log::debug(Log::Area::player,
               QStringLiteral("   - isVisible: ") + Log::flag(window->isVisible()));
    Log::debug(Log::Area::player,
               QStringLiteral("   - isKeyWindow: ") + Log::flag(window->isActiveWindow()));
    Log::debug(Log::Area::player,
               QStringLiteral("   - isMainWindow: ") + Log::flag(window->isActiveWindow()));

    Log::debug(Log::Area::player, QStringLiteral("🔥 SHOW: Step 5 - Final activation"));
    window->raise();
    window->activateWindow();

    Log::debug(Log::Area::player, rule);
    Log::debug(Log::Area::player, QStringLiteral("✅ SHOW: Completed show() method"));
    Log::debug(Log::Area::player, rule);
    Log::debug(Log::Area::player, QString());
}

void FloatingPlayerWindowController::hide() {
    if (!m_window || !m_window->isVisible() || isHiding()) {
        return;
    }
    const QPoint from = m_window->pos();
    // Index 0 is the fade and index 1 the slide, as added in setupWindow.
    auto* fade = static_cast<QPropertyAnimation*>(m_hideAnimation->animationAt(0));
    auto* slide = static_cast<QPropertyAnimation*>(m_hideAnimation->animationAt(1));
    // Start values are taken now, so a window faded or moved since then animates from where it is.
    fade->setStartValue(m_alpha);
    fade->setEndValue(0.0);
    slide->setStartValue(from);
    slide->setEndValue(from + QPoint(0, hideDrop));
    m_hideAnimation->start();
}

QScreen* FloatingPlayerWindowController::mainScreen() {
    // The screen under the cursor, then the primary one; with no screens the result is null, which
    // callers check.
    if (QScreen* screen = QGuiApplication::screenAt(QCursor::pos())) {
        return screen;
    }
    return QGuiApplication::primaryScreen();
}

void FloatingPlayerWindowController::positionWindow(QWidget* window) {
    const QSize size = window->size();
    QWidget* onboarding = OnboardingWindow::window();
    const bool beside = AppState::shared().isOnboardingMode() && onboarding;
    // Both windows stay on top; only as the onboarding window's own does the
    // player stay above it when that window is clicked.
    if (QWindow* handle = window->windowHandle()) {
        // Set or cleared on every call, so leaving onboarding mode detaches the player from that
        // window.
        handle->setTransientParent(beside ? onboarding->windowHandle() : nullptr);
    }
    if (beside) {
        const QRect frame = onboarding->frameGeometry();
        QScreen* screen = QGuiApplication::screenAt(frame.center());
        if (!screen) {
            screen = QGuiApplication::primaryScreen();
        }
        // With no screen the area is empty, and besideOnboarding places the window without
        // clamping.
        const QRect available = screen ? screen->availableGeometry() : QRect();
        const QPoint position = besideOnboarding(frame, size, available);
        window->move(position);
        Log::debug(Log::Area::player,
                   QStringLiteral("📍 Positioned floating player NEXT TO ONBOARDING WINDOW:"));
        Log::debug(Log::Area::player, QStringLiteral("   Onboarding frame: ") + describe(frame));
        Log::debug(Log::Area::player, QStringLiteral("   Position: ") + describe(position));
        Log::debug(Log::Area::player, QStringLiteral("   Size: ") + describe(size));
        return;
    }
    QScreen* screen = mainScreen();
    if (!screen) {
        Log::warning(Log::Area::player, QStringLiteral("⚠️ Could not detect primary monitor!"));
        return;
    }
    const QRect available = screen->availableGeometry();
    // Computed only to be logged next to the clamped position.
    const QPoint calculated = available.center() - QPoint(size.width() / 2, size.height() / 2);
    const QPoint position = centred(available, size);
    window->move(position);
    Log::debug(Log::Area::player, QStringLiteral("📍 Positioned floating player at CENTER:"));
    Log::debug(Log::Area::player,
               QStringLiteral("   Calculated position: ") + describe(calculated));
    Log::debug(Log::Area::player, QStringLiteral("   Constrained position: ") + describe(position));
    Log::debug(Log::Area::player, QStringLiteral("   Window size: ") + describe(size));
    Log::debug(Log::Area::player,
               QStringLiteral("   Screen visible frame: ") + describe(available));
    Log::debug(Log::Area::player,
               QStringLiteral("   Screen full frame: ") + describe(screen->geometry()));
    Log::debug(Log::Area::player,
               QStringLiteral("   Is main screen: ") + (screen == QGuiApplication::primaryScreen()
                                                            ? QStringLiteral("YES")
                                                            : QStringLiteral("NO")));
}

void FloatingPlayerWindowController::moveWindow(const QSizeF& offset) {
    // Clamps to the screen under the cursor, not the screen that holds the window.
    QScreen* screen = mainScreen();
    if (!m_window || !screen) {
        Log::error(Log::Area::player,
                   QStringLiteral("❌ moveWindow: No window to move or no screen"));
        return;
    }
    const QRect frame = m_window->geometry();
    const QPoint to = moved(frame, offset, screen->availableGeometry());
    Log::info(Log::Area::player, QStringLiteral("📍 moveWindow: ") + describe(frame.topLeft()) +
                                     QStringLiteral(" -> ") + describe(to) +
                                     QStringLiteral(" (constrained to screen)"));
    m_window->move(to);
}

void FloatingPlayerWindowController::resizeWindow(const QSizeF& delta) {
    if (!m_window) {
        Log::error(Log::Area::player, QStringLiteral("❌ resizeWindow: No window available"));
        return;
    }
    const QSize old = m_window->size();
    // The stored size is the clamped one, not the requested one.
    const QSize size = resized(old, delta);
    Log::info(Log::Area::player, QStringLiteral("📐 Resizing floating player:"));
    Log::debug(Log::Area::player, QStringLiteral("   Old size: ") + describe(old));
    Log::debug(Log::Area::player, QStringLiteral("   New size: ") + describe(size));
    Log::debug(Log::Area::player, QStringLiteral("   Delta: ") + number(delta.width()) +
                                      QStringLiteral(" x ") + number(delta.height()));
    // The top left corner stays: the window grows or shrinks at its bottom.
    m_window->resize(size);
    // Posted, so AppState's size signal, and with it the view's layOut, comes after this call
    // returns.
    MainThread::post(this, [size] {
        AppState::shared().setFloatingPlayerSize(QSizeF(size));
        Log::info(Log::Area::player,
                  QStringLiteral("✅ Saved new size to AppState: ") + describe(size));
    });
}
