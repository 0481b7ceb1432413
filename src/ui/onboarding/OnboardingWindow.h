#pragma once

#include <QWidget>

#include <memory>

class OnboardingView;
class Singletons;

// The first-launch window, "Welcome to Lectoria": 900 × 750, a title and a
// close button only, kept above other windows, centred on the screen under
// the pointer. It holds one OnboardingView.
class OnboardingWindow {
public:
    // Opens a new window (an open one stays, unreferenced), records that
    // the user has seen it (Preferences::hasViewedOnboarding) and brings it forward.
    static void show();
    // The last window shown, or null. A window closed with its close
    // button stays here; the finish step clears it.
    static QWidget* window();
    static OnboardingView* view();
    // Closes the window and lets it go once the current event is over.
    static void finish();

private:
    friend class Singletons;
    OnboardingWindow() = default;
    ~OnboardingWindow();
    static OnboardingWindow& shared();

    std::unique_ptr<QWidget> m_window;
};
