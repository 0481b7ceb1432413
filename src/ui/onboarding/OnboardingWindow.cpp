#include "ui/onboarding/OnboardingWindow.h"

#include "core/Log.h"
#include "core/Singletons.h"
#include "platform/UserDefaults.h"

#include <QGuiApplication>
#include <QScreen>

OnboardingWindow& OnboardingWindow::shared() {
    return Singletons::get<OnboardingWindow>();
}

QWidget* OnboardingWindow::window() {
    return shared().m_window.get();
}

void OnboardingWindow::show() {
    auto window = std::make_unique<QWidget>(nullptr, Qt::Window | Qt::WindowStaysOnTopHint);
    window->setObjectName(QStringLiteral("OnboardingWindow"));
    window->setWindowTitle(QStringLiteral("Welcome to Lectoria"));
    const QSize size(900, 750);
    window->setMinimumSize(size);
    window->resize(size);
    if (QScreen* screen = QGuiApplication::primaryScreen()) {
        QRect frame(QPoint(), size);
        frame.moveCenter(screen->availableGeometry().center());
        window->move(frame.topLeft());
    }
    window->show();
    window->raise();
    shared().m_window = std::move(window);

    UserDefaults::standard().set(QStringLiteral("hasViewedOnboarding"), true);
    Log::console(QStringLiteral("📝 hasViewedOnboarding flag set - user has seen onboarding"));
    shared().m_window->activateWindow();
}
