#pragma once

#include "ui/onboarding/OnboardingElements.h"

#include <QPointer>

class PermissionManager;
class QPushButton;

// The first five onboarding pages: welcome, the two permissions, how to use
// Lectoria and its shortcuts. Each is made anew whenever it is shown.

class WelcomePage : public OnboardingPage {
    Q_OBJECT
public:
    explicit WelcomePage(QWidget* parent = nullptr);
};

// Reading other programs' selections: on Linux an X11 session with XTEST.
// Follows the permission manager, so a grant made while it is shown shows.
class PermissionsPage : public OnboardingPage {
    Q_OBJECT
public:
    explicit PermissionsPage(QWidget* parent = nullptr);

    // The request button, or null once the permission is granted.
    QPushButton* requestButton() const { return m_requestButton; }
    bool showsGranted() const { return m_requestButton == nullptr; }

private:
    void refreshStatus();

    QPointer<PermissionManager> m_permissionManager;
    QWidget* m_status = nullptr;
    QPushButton* m_requestButton = nullptr;
};

// The optional microphone and speech recognition for spoken questions: a
// request checks for a microphone and the recognition model and says how it
// went. "Skip for Now" moves on as Continue does.
class MicrophonePermissionPage : public OnboardingPage {
    Q_OBJECT
public:
    explicit MicrophonePermissionPage(QWidget* parent = nullptr);

    QPushButton* requestButton() const { return m_requestButton; }
    QPushButton* skipButton() const { return m_skipButton; }
    bool isRequestingPermission() const { return m_isRequestingPermission; }
    void requestPermission();

signals:
    void skipRequested();

private:
    void refreshStatus();

    QPointer<PermissionManager> m_permissionManager;
    bool m_isRequestingPermission = false;
    QWidget* m_status = nullptr;
    QPushButton* m_requestButton = nullptr;
    QPushButton* m_skipButton = nullptr;
};

class TutorialPage1 : public OnboardingPage {
    Q_OBJECT
public:
    explicit TutorialPage1(QWidget* parent = nullptr);
};

// The main shortcuts, each shown with the keys the user really presses.
class KeyboardShortcutsPage : public OnboardingPage {
    Q_OBJECT
public:
    explicit KeyboardShortcutsPage(QWidget* parent = nullptr);
};
