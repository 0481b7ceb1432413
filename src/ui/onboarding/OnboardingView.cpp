/*
 * Runs the onboarding flow: a fixed-height frame shows one page at a time, and a bottom bar holds
 * Back, the page marks and a forward button. Every move goes through setCurrentPage, which calls
 * showPage to build the new page and slide the old one out (or delete it), then loads that page's
 * audio. Showing and hiding the view turn onboarding mode on and off in the app state and the
 * preferences. Pressing forward on the last page runs finishOnboarding instead, which records
 * completion, starts permission polling, closes the window and later opens the status bar popover.
 */
#include "ui/onboarding/OnboardingView.h"

#include "app/AppDelegate.h"
#include "core/Clock.h"
#include "core/Log.h"
#include "core/MainThread.h"
#include "models/AppState.h"
#include "platform/Preferences.h"
#include "services/onboarding/OnboardingAudioMapper.h"
#include "services/pipeline/PermissionManager.h"
#include "services/playback/AudioPlayerManager.h"
#include "ui/desktop/ActivationPolicy.h"
#include "ui/onboarding/OnboardingElements.h"
#include "ui/onboarding/OnboardingPages.h"
#include "ui/onboarding/OnboardingWindow.h"
#include "ui/onboarding/VoiceSelectionPage.h"
#include "ui/tray/StatusBarController.h"

#include <QApplication>
#include <QEvent>
#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>
#include <QParallelAnimationGroup>
#include <QPropertyAnimation>
#include <QVBoxLayout>

namespace {

// Both the frame and every page get this height; pages are placed by setGeometry, not by a layout.
constexpr int pageHeight = 650;
// Length of each slide, in milliseconds.
constexpr int slideMs = 300;

} // namespace

OnboardingView::OnboardingView(QWidget* parent)
    : QWidget(parent) {
    setObjectName(QStringLiteral("OnboardingView"));
    auto* column = new QVBoxLayout(this);
    column->setSpacing(0);
    column->setContentsMargins(0, 0, 0, 0);

    // As wide as the window: a page's scroll bar is at the window's edge,
    // its column centred.
    m_pageFrame = new QWidget;
    m_pageFrame->setObjectName(QStringLiteral("pageFrame"));
    m_pageFrame->setMinimumWidth(OnboardingPage::columnWidth);
    m_pageFrame->setFixedHeight(pageHeight);
    // The pages sit in no layout, so this filter is what resizes them with the frame.
    m_pageFrame->installEventFilter(this);
    column->addWidget(m_pageFrame, 1);

    auto* bar = new QHBoxLayout;
    bar->setContentsMargins(20, 12, 20, 16);
    m_backButton = new QPushButton(QStringLiteral("Back"));
    m_backButton->setObjectName(QStringLiteral("backButton"));
    connect(m_backButton, &QPushButton::clicked, this, &OnboardingView::goBack);
    // The page marks stay in the middle while Back is hidden.
    QSizePolicy keepSpace = m_backButton->sizePolicy();
    keepSpace.setRetainSizeWhenHidden(true);
    m_backButton->setSizePolicy(keepSpace);
    bar->addWidget(m_backButton);
    bar->addStretch(1);
    m_indicator = new PageIndicator(totalPages);
    bar->addWidget(m_indicator);
    bar->addStretch(1);
    m_forwardButton = new QPushButton;
    m_forwardButton->setObjectName(QStringLiteral("forwardButton"));
    // Enter presses the forward button.
    m_forwardButton->setDefault(true);
    m_forwardButton->setAutoDefault(true);
    m_forwardButton->setMinimumWidth(110);
    m_forwardButton->setStyleSheet(QStringLiteral(
        "QPushButton { background: palette(highlight); color: palette(highlighted-text);"
        " border: 2px solid transparent; border-radius: 6px; padding: 4px 16px;"
        " font-weight: 600; }"
        "QPushButton:focus { border-color: palette(window-text); }"));
    connect(m_forwardButton, &QPushButton::clicked, this, &OnboardingView::handleNavigation);
    bar->addWidget(m_forwardButton);
    column->addLayout(bar);

    // There is no old page yet, so nothing slides. The audio is not loaded here but in
    // comeOnScreen, once the view is shown.
    showPage(0, false);
}

OnboardingView::~OnboardingView() = default;

QString OnboardingView::getButtonTitle() const {
    // Only the last index, totalPages - 1, gets "Get Started".
    return m_currentPage == totalPages - 1 ? QStringLiteral("Get Started")
                                           : QStringLiteral("Continue");
}

// Each call builds a new page, so a page's state is lost when the user leaves it. Any index other
// than 1 to 5, including 0, gives the welcome page.
QWidget* OnboardingView::makePage(int page) {
    switch (page) {
    case 1:
        return new PermissionsPage;
    case 2: {
        return new MicrophonePermissionPage;
    }
    case 3:
        return new TutorialPage1;
    case 4:
        return new KeyboardShortcutsPage;
    case 5:
        return new VoiceSelectionPage;
    default:
        return new WelcomePage;
    }
}

void OnboardingView::loadAudioForPage(int page) {
    OnboardingAudioMapper::loadAudioForPage(page);
}

void OnboardingView::handleNavigation() {
    // Playback stops on both paths, whether the user moves on or finishes.
    AudioPlayerManager::shared().stop(true);
    // Closed at once: the stop's own close of the player comes a turn later.
    AppState::shared().askFloatingPlayer(PlayerRequest::closeNow);
    // On the last page the button finishes onboarding rather than advancing.
    if (m_currentPage != totalPages - 1) {
        setCurrentPage(m_currentPage + 1);
    } else {
        finishOnboarding();
    }
}

void OnboardingView::goBack() {
    // What plays goes on playing.
    if (m_currentPage > 0) {
        setCurrentPage(m_currentPage - 1);
    }
}

void OnboardingView::setCurrentPage(int page) {
    // Asking for the current page returns early, so the page is not rebuilt and its audio is not
    // reloaded.
    if (page == m_currentPage) {
        return;
    }
    m_currentPage = page;
    // The page slides only while the view is visible; otherwise the old page is deleted at once.
    showPage(page, isVisible());
    loadAudioForPage(page);
}

void OnboardingView::showPage(int page, bool animated) {
    // Previews belong to the page being replaced, so they are stopped before it goes.
    stopPagePreviews();
    // A slide still running is cut short, and the page it was taking out is deleted later rather
    // than at once.
    if (m_animation) {
        m_animation->stop();
        m_animation->deleteLater();
    }
    if (m_leaving) {
        m_leaving->deleteLater();
    }
    QWidget* incoming = makePage(page);
    // The frame owns the page, which covers the frame's full width at the shared height.
    incoming->setParent(m_pageFrame);
    incoming->setGeometry(0, 0, m_pageFrame->width(), pageHeight);
    if (auto* microphone = qobject_cast<MicrophonePermissionPage*>(incoming)) {
        // Skipping moves on as Continue does.
        connect(microphone, &MicrophonePermissionPage::skipRequested, this,
                &OnboardingView::handleNavigation);
    }
    // outgoing is null only on the first call, from the constructor.
    QWidget* outgoing = m_page;
    m_page = incoming;
    incoming->show();

    // Back is hidden only on page 0, and its size policy keeps its space.
    m_backButton->setVisible(page >= 1);
    m_forwardButton->setText(getButtonTitle());
    m_indicator->setCurrent(page);

    if (!outgoing) {
        return;
    }
    if (!animated) {
        delete outgoing;
        return;
    }
    // The new page comes in from the trailing edge, the old one leaves
    // towards the leading edge, whichever way the user went.
    m_leaving = outgoing;
    // The leaving page takes no input while it slides.
    outgoing->setEnabled(false);
    auto* group = new QParallelAnimationGroup(this);
    // The group owns both animations and runs them together.
    const auto slide = [group](QWidget* widget, QPoint from, QPoint to) {
        auto* animation = new QPropertyAnimation(widget, "pos", group);
        animation->setDuration(slideMs);
        animation->setEasingCurve(QEasingCurve::InOutQuad);
        animation->setStartValue(from);
        animation->setEndValue(to);
        group->addAnimation(animation);
    };
    const int width = m_pageFrame->width();
    // With a frame 600 wide, the new page moves from x 600 to 0 while the old one moves from 0 to
    // -600, over 300 ms.
    slide(incoming, QPoint(width, 0), QPoint(0, 0));
    slide(outgoing, QPoint(0, 0), QPoint(-width, 0));
    // The old page is deleted here only if it is still m_leaving. If another showPage has begun
    // since, that call has already scheduled its deletion. The current page is then snapped to the
    // origin.
    connect(group, &QAbstractAnimation::finished, this, [this, outgoing] {
        if (m_leaving == outgoing) {
            outgoing->deleteLater();
        }
        if (m_page) {
            m_page->move(0, 0);
        }
    });
    m_animation = group;
    // The group deletes itself once it stops.
    group->start(QAbstractAnimation::DeleteWhenStopped);
}

bool OnboardingView::eventFilter(QObject* watched, QEvent* event) {
    if (watched == m_pageFrame && event->type() == QEvent::Resize) {
        // The pages follow the frame's width; a sliding one keeps its place.
        for (QWidget* page : {m_page, m_leaving.data()}) {
            if (page) {
                page->resize(m_pageFrame->width(), pageHeight);
            }
        }
    }
    // The event is passed on and not consumed.
    return QWidget::eventFilter(watched, event);
}

void OnboardingView::stopPagePreviews() {
    // Only the voice selection page has previews to stop.
    if (auto* voices = qobject_cast<VoiceSelectionPage*>(m_page)) {
        voices->stopPreviews();
    }
}

void OnboardingView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // m_onScreen makes this run once per showing, not on every show event.
    if (!m_onScreen) {
        m_onScreen = true;
        comeOnScreen();
    }
}

void OnboardingView::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    // The mode is left only once the view is really no longer visible.
    if (m_onScreen && !isVisible()) {
        m_onScreen = false;
        leaveScreen();
    }
}

// Turns onboarding mode on, records the start time and loads the audio for whichever page is
// showing.
void OnboardingView::comeOnScreen() {
    AppState::shared().setIsOnboardingMode(true);
    const QDateTime now = Clock::system().now();
    Preferences::shared().setOnboardingStartTime(now);
    Log::info(Log::Area::onboarding,
              QStringLiteral("✅ Onboarding mode ENABLED at ") + now.toString(Qt::ISODateWithMs));
    loadAudioForPage(m_currentPage);
}

// Undoes comeOnScreen: stops previews, turns the mode off and clears the start time.
void OnboardingView::leaveScreen() {
    Log::info(Log::Area::onboarding,
              QStringLiteral("👋 OnboardingView disappearing - disabling onboarding mode"));
    stopPagePreviews();
    AppState& state = AppState::shared();
    state.setIsOnboardingMode(false);
    Preferences::shared().clearOnboardingStartTime();
    Log::info(Log::Area::onboarding,
              QStringLiteral("✅ Onboarding mode DISABLED - permission checks now active"));
    Log::debug(Log::Area::onboarding, QStringLiteral("   User email: ") +
                                          state.userEmail().value_or(QStringLiteral("nil")));
}

void OnboardingView::finishOnboarding() {
    Preferences& preferences = Preferences::shared();
    // Both flags are set before the window closes.
    preferences.setOnboardingCompleted(true);
    preferences.setHasLaunchedBefore(true);
    Log::info(
        Log::Area::onboarding,
        QStringLiteral("✅ Onboarding flags set: onboardingCompleted=true, hasLaunchedBefore=true"));

    // The app switches to the accessory policy, and the log calls this menu bar mode.
    ActivationPolicy::set(ActivationPolicy::Policy::accessory);
    Log::info(Log::Area::onboarding,
              QStringLiteral("✅ Onboarding complete - switched to menu bar mode"));

    AppState::shared().setIsOnboardingMode(false);
    Log::info(Log::Area::onboarding,
              QStringLiteral("✅ Onboarding mode DISABLED - permission checks now active"));

    PermissionManager& permissions = PermissionManager::shared();
    // Polling starts only now, after the completion flags are set and onboarding mode is off, and
    // an accessibility check follows at once.
    permissions.startPolling();
    Log::info(Log::Area::onboarding,
              QStringLiteral("🔄 Started permission polling (post-onboarding)"));
    permissions.forceCheckAccessibilityPermission();
    Log::info(Log::Area::onboarding,
              QStringLiteral("🔄 Forced immediate accessibility permission recheck"));
    Log::info(Log::Area::onboarding, QStringLiteral("ℹ️ Keyboard shortcuts already active"));

    // Closes the window this view lives in; it is deleted once this returns.
    OnboardingWindow::finish();

    // This runs after the window and this view are gone, so it captures nothing. It looks the
    // delegate and status bar up again and does nothing if either is missing.
    MainThread::postAfter(popoverDelayMs, [] {
        if (AppDelegate* delegate = AppDelegate::current()) {
            if (StatusBarController* statusBar = delegate->statusBarController()) {
                statusBar->showPopover();
            }
        }
    });
}

// Page marks -------------------------------------------------------------------

PageIndicator::PageIndicator(int count, QWidget* parent)
    : QWidget(parent)
    , m_count(count) {
    setObjectName(QStringLiteral("pageIndicator"));
    // The marks keep their size hint and are never stretched.
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

void PageIndicator::setCurrent(int current) {
    // Repaints with the new wide mark.
    m_current = current;
    update();
}

QSize PageIndicator::sizeHint() const {
    // One wide bar (24), the other dots (8), 8 apart.
    return {24 + (m_count - 1) * 8 + (m_count - 1) * 8, 8};
}

void PageIndicator::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    qreal x = 0;
    // The marks are centred vertically in whatever height the widget gets.
    const qreal y = (height() - 8) / 2.0;
    for (int i = 0; i < m_count; ++i) {
        QPainterPath path;
        if (i == m_current) {
            path.addRoundedRect(QRectF(x, y, 24, 8), 4, 4);
            painter.fillPath(path, palette().color(QPalette::Highlight));
            x += 24 + 8;
        } else {
            path.addEllipse(QRectF(x, y, 8, 8));
            QColor dot = palette().color(QPalette::PlaceholderText);
            // The other marks are drawn at 30% opacity.
            dot.setAlphaF(0.3f);
            painter.fillPath(path, dot);
            x += 8 + 8;
        }
    }
}
