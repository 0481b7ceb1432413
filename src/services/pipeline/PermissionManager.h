#pragma once

#include <QFuture>
#include <QObject>
#include <QStringList>
#include <QTimer>

#include <functional>
#include <memory>

class Singletons;

// The three things Lectoria needs the desktop to allow, as observable flags:
// reading other programs' selections (accessibility), the microphone and
// speech recognition. Polls them while the application runs and shows the
// two permission alerts. GUI thread only.
class PermissionManager : public QObject {
    Q_OBJECT
    Q_PROPERTY(
        bool accessibilityGranted READ accessibilityGranted NOTIFY accessibilityGrantedChanged)
    Q_PROPERTY(bool microphoneGranted READ microphoneGranted NOTIFY microphoneGrantedChanged)
    Q_PROPERTY(bool speechRecognitionGranted READ speechRecognitionGranted NOTIFY
                   speechRecognitionGrantedChanged)

public:
    struct Timing {
        int pollIntervalMs = 2000;
        int onboardingResetMs = 30000;
        int recheckAfterRequestMs = 1000;
    };

    static PermissionManager& shared();
    ~PermissionManager() override;

    // Takes effect for polling started afterwards.
    void setTiming(Timing timing) { m_timing = timing; }

    bool accessibilityGranted() const { return m_accessibilityGranted; }
    bool microphoneGranted() const { return m_microphoneGranted; }
    bool speechRecognitionGranted() const { return m_speechRecognitionGranted; }
    bool isPolling() const { return m_permissionCheckTimer != nullptr; }

    void startPolling();
    // The checks ask now and set the flags from the GUI thread's queue, so a
    // read right after a check still sees the earlier value; what this check
    // found is its result.
    bool checkAccessibilityPermission();
    void forceCheckAccessibilityPermission();
    void requestAccessibilityPermission();
    bool checkMicrophonePermission();
    QFuture<bool> requestMicrophonePermission();
    bool checkSpeechRecognitionPermission();
    QFuture<bool> requestSpeechRecognitionPermission();
    void showAccessibilityAlert(std::function<void()> onComplete);
    // The completion always runs on the GUI thread, with false for "Not Now".
    void showQAPermissionsAlert(std::function<void(bool)> onComplete);
    // After "Enable", when the microphone or the speech model is missing:
    // what is missing and how to get it.
    static void showQAUnavailableAlert(bool microphone, bool speechModel);
    // What is missing for spoken questions and how to get it, one paragraph
    // per missing thing.
    static QStringList qaMissing(bool microphone, bool speechModel);

    // What reading the user's selection comes to in this session, asked of
    // the desktop now.
    enum class SelectionCapture {
        works,            // X11 with XTEST
        limitedByWayland, // only X11 programs, and no global keys
        unavailable,      // no X11 display, or no XTEST
    };
    SelectionCapture selectionCapture();
    // Linux has no settings page for this: opens the instructions on
    // running Lectoria in an X11 session.
    void openAccessibilitySettings();

    // Where those instructions are: the README's section, in the source
    // folder of a build or in the installed prefix's documentation.
    static QUrl instructionsUrl();

signals:
    void accessibilityGrantedChanged();
    void microphoneGrantedChanged();
    void speechRecognitionGrantedChanged();

private:
    friend class Singletons;
    PermissionManager();

    void applyAccessibility(bool granted, bool report);
    // Emits `changed` only when the value really changes.
    void setFlag(bool& flag, bool granted, void (PermissionManager::*changed)());

    bool m_accessibilityGranted = false;
    bool m_microphoneGranted = false;
    bool m_speechRecognitionGranted = false;
    std::unique_ptr<QTimer> m_permissionCheckTimer;
    Timing m_timing;
};
