/*
 * Opens and closes the single onboarding window, kept in a Singletons-held unique_ptr. show()
 * builds a frameless-but-titled top-level widget holding one OnboardingView, sizes and centres it,
 * then stores it and marks onboarding as viewed. finish() takes the window out of the holder
 * before closing it, so window() and view() return null from then on.
 */
#include "ui/onboarding/OnboardingWindow.h"

#include "core/Log.h"
#include "core/Singletons.h"
#include "models/AppState.h"
#include "platform/Preferences.h"
#include "ui/desktop/Appearance.h"
#include "ui/onboarding/OnboardingView.h"

#include <QCursor>
#include <QGuiApplication>
#include <QScreen>
#include <QVBoxLayout>

OnboardingWindow& OnboardingWindow::shared() {
    return Singletons::get<OnboardingWindow>();
}

OnboardingWindow::~OnboardingWindow() = default;

QWidget* OnboardingWindow::window() {
    return shared().m_window.get();
}

OnboardingView* OnboardingWindow::view() {
    QWidget* window = shared().m_window.get();
    // findChild searches the whole tree and returns the first OnboardingView it meets.
    return window ? window->findChild<OnboardingView*>() : nullptr;
}

void OnboardingWindow::show() {
    auto window = std::make_unique<QWidget>(
        nullptr, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                     Qt::WindowCloseButtonHint | Qt::WindowStaysOnTopHint);
    window->setObjectName(QStringLiteral("OnboardingWindow"));
    window->setWindowTitle(QStringLiteral("Welcome to Lectoria"));
    window->setAutoFillBackground(true);
    auto* layout = new QVBoxLayout(window.get());
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(new OnboardingView);

    // The window takes the appearance chosen in the popover.
    Appearance::follow(window.get());

    const QSize size(900, 750);
    window->setFixedSize(size);
    // screenAt gives null when the pointer is over no screen; primaryScreen is the fallback, and
    // with no screen at all the window manager places it. Example: available 0,0 1920×1040 has
    // centre (959,519); the 900×750 frame's centre (449,374) moves there, so its top left is
    // (510,145).
    QScreen* screen = QGuiApplication::screenAt(QCursor::pos());
    if (!screen) {
        screen = QGuiApplication::primaryScreen();
    }
    if (screen) {
        QRect frame(QPoint(), size);
        frame.moveCenter(screen->availableGeometry().center());
        window->move(frame.topLeft());
    }
    window->show();
    window->raise();
    shared().m_window = std::move(window);

    Preferences::shared().setHasViewedOnboarding(true);
    Log::info(Log::Area::onboarding,
              QStringLiteral("📝 hasViewedOnboarding flag set - user has seen onboarding"));
    shared().m_window->activateWindow();
}

void OnboardingWindow::finish() {
    // Taken out first, so anything reacting to the close already sees no window.
    std::unique_ptr<QWidget> window = std::move(shared().m_window);
    if (!window) {
        return;
    }
    window->close();
    // The view that asked is inside it, still on the stack.
    window.release()->deleteLater();
}
