#pragma once

#include "ui/onboarding/OnboardingElements.h"

#include <QPointer>

class PermissionManager;
class QLabel;
class QPushButton;

// The first five onboarding pages: welcome, the two permissions, how to use
// Lectoria and its shortcuts. Each is made anew whenever it is shown.

class WelcomePage : public OnboardingPage {
    Q_OBJECT
public:
    explicit WelcomePage(QWidget* parent = nullptr);
};

// Reading other programs' selections: on Linux an X11 session with XTEST,
// which needs nothing granted. The page says what this session allows from
// the start and follows later changes; under Wayland it shows the command
// road instead.
class PermissionsPage : public OnboardingPage {
    Q_OBJECT
public:
    explicit PermissionsPage(QWidget* parent = nullptr);

    // The instructions button, or null when capture works.
    QPushButton* requestButton() const { return m_requestButton; }
    bool showsGranted() const { return m_requestButton == nullptr; }
    QString title() const;
    // The status block's headline.
    QString statusText() const;

private:
    void refreshStatus();

    QPointer<PermissionManager> m_permissionManager;
    QLabel* m_title = nullptr;
    QWidget* m_status = nullptr;
    QPushButton* m_requestButton = nullptr;
};

// The optional microphone and speech recognition for spoken questions: says
// whether a microphone and the recognition model were found, and how to get
// what is missing; "Check Again" looks once more and says how it went.
// "Skip for Now" moves on as Continue does.
class MicrophonePermissionPage : public OnboardingPage {
    Q_OBJECT
public:
    explicit MicrophonePermissionPage(QWidget* parent = nullptr);

    QPushButton* requestButton() const { return m_requestButton; }
    QPushButton* skipButton() const { return m_skipButton; }
    bool isRequestingPermission() const { return m_isRequestingPermission; }
    void requestPermission();
    // The lines that say what was found and what is missing.
    QStringList findings() const;

signals:
    void skipRequested();

private:
    void refreshStatus();

    QPointer<PermissionManager> m_permissionManager;
    bool m_isRequestingPermission = false;
    bool m_microphoneFound = false;
    bool m_speechModelFound = false;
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
