#pragma once

#include <QWidget>

#include <memory>

class Singletons;

// The first-launch window, "Welcome to Lectoria". Its pages come with the
// onboarding's own work.
class OnboardingWindow {
public:
    // Opens the window (900 × 750, centred, in front), records that the user
    // has seen it ("hasViewedOnboarding") and brings Lectoria forward.
    static void show();
    // The open onboarding window, or null.
    static QWidget* window();

private:
    friend class Singletons;
    OnboardingWindow() = default;
    static OnboardingWindow& shared();

    std::unique_ptr<QWidget> m_window;
};
