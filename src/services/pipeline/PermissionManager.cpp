/*
 * Tracks whether three things the app depends on are present: accessibility trust, an audio input
 * and a speech model, each asked of PermissionProbe. Each answer is kept in a flag that emits its
 * change signal only when the value flips. Once startPolling runs, a timer probes accessibility
 * and the speech model on every tick. The check methods return the probe's answer at once and
 * update the flag through MainThread::post, while the request methods set the flag directly and
 * return a future that is already finished. The alerts explain what is missing, and the
 * accessibility alert can open a README section found on disk.
 */
#include "services/pipeline/PermissionManager.h"

#include "core/Async.h"
#include "core/Diagnostics.h"
#include "core/Log.h"
#include "core/MainThread.h"
#include "core/Singletons.h"
#include "models/AppState.h"
#include "platform/Desktop.h"
#include "platform/PermissionProbe.h"
#include "platform/Preferences.h"
#include "services/configuration/ResourceBundle.h"

#include <QDir>
#include <QFileInfo>
#include <QPointer>

namespace {

// URL fragment that openAccessibilitySettings appends, so the README opens at this section.
const QString readmeSection = QStringLiteral("what-lectoria-does-not-do-on-linux");

} // namespace

PermissionManager& PermissionManager::shared() {
    return Singletons::get<PermissionManager>();
}

// Only logs: when the instance was made, both onboarding flags, and the call stack as
// Diagnostics::callStack(10) gives it, set between blank lines so the first caller can be found.
PermissionManager::PermissionManager() {
    Log::system(QString());
    Log::system(QStringLiteral("🔍 DEBUG: PermissionManager.init() called at ") +
                Diagnostics::timestamp());
    Log::system(QStringLiteral("   Onboarding completed: ") +
                Log::flag(Preferences::shared().onboardingCompleted()));
    Log::system(QStringLiteral("   Onboarding mode: ") +
                Log::flag(AppState::shared().isOnboardingMode()));
    Log::system(QStringLiteral("   Stack trace:"));
    for (const QString& line : Diagnostics::callStack(10)) {
        Log::system(QStringLiteral("   ") + line);
    }
    Log::system(QString());
}

PermissionManager::~PermissionManager() = default;

void PermissionManager::startPolling() {
    // The timer exists only once polling has started, so a second call only logs and returns, and
    // never starts a second timer.
    if (m_permissionCheckTimer) {
        Log::info(Log::Area::capture, QStringLiteral("ℹ️ Permission polling already started"));
        return;
    }
    Log::debug(Log::Area::capture,
               QStringLiteral("🔄 Starting permission polling (every 2 seconds)"));
    m_permissionCheckTimer = std::make_unique<QTimer>();
    // Each tick probes accessibility and the speech model. Both probes post their results, so the
    // flags and signals change through MainThread::post.
    m_permissionCheckTimer->setInterval(m_timing.pollIntervalMs);
    // The microphone is looked for when a question needs it, not on every
    // poll: looking connects to the sound server.
    connect(m_permissionCheckTimer.get(), &QTimer::timeout, this, [this] {
        checkAccessibilityPermission();
        checkSpeechRecognitionPermission();
    });
    m_permissionCheckTimer->start();

    // A stuck onboarding mode would keep the checks quiet for good.
    MainThread::postAfter(m_timing.onboardingResetMs, this, [] {
        AppState& state = AppState::shared();
        if (!state.isOnboardingMode()) {
            return;
        }
        Log::debug(Log::Area::capture, QStringLiteral("   Force disabling onboarding mode"));
        state.setIsOnboardingMode(false);
        Log::info(
            Log::Area::capture,
            QStringLiteral("✅ Onboarding mode force-disabled - permission checks now active"));
        PermissionManager::shared().forceCheckAccessibilityPermission();
    });
}

bool PermissionManager::checkAccessibilityPermission() {
    const bool granted = PermissionProbe::current().isTrustedForAccessibility();
    // The probe's result is returned at once. The flag and its signal follow through the posted
    // applyAccessibility call, with report off.
    MainThread::post(this, [this, granted] { applyAccessibility(granted, false); });
    return granted;
}

void PermissionManager::forceCheckAccessibilityPermission() {
    const bool granted = PermissionProbe::current().isTrustedForAccessibility();
    MainThread::post(this, [this, granted] { applyAccessibility(granted, true); });
}

// Example: the flag was false and the probe says true. With report false, the trust-check block is
// written, the flag is set, the signal is emitted, "GRANTED" is logged and the call returns. With
// report true, the same happens, then the force-check report ends with "Status changed". If
// nothing changed and report is false, nothing at all happens.
void PermissionManager::applyAccessibility(bool granted, bool report) {
    const bool previous = m_accessibilityGranted;
    const bool changed = granted != previous;
    // Written only on a change: on every poll it would flood the journal.
    if (changed) {
        // Written before the flag changes, and only on a change.
        Diagnostics::writeTrustCheckBlock(
            report ? QStringLiteral("🔍 DEBUG: About to call AXIsProcessTrusted() from "
                                    "forceCheckAccessibilityPermission()")
                   : QStringLiteral("🔍 DEBUG: About to call AXIsProcessTrusted() from "
                                    "checkAccessibilityPermission()"));
    }
    m_accessibilityGranted = granted;
    if (changed) {
        emit accessibilityGrantedChanged();
    }
    // This is the path taken by routine polls and by plain checks. Only a change is logged here.
    if (!report) {
        if (changed) {
            Log::info(Log::Area::capture,
                      granted ? QStringLiteral("✅ Accessibility permission GRANTED!")
                              : QStringLiteral("⚠️ Accessibility permission REVOKED"));
        }
        return;
    }
    Log::info(Log::Area::capture, QStringLiteral("🔄 Force accessibility check:"));
    Log::debug(Log::Area::capture, QStringLiteral("   Onboarding mode: ") +
                                       Log::flag(AppState::shared().isOnboardingMode()));
    Log::debug(Log::Area::capture,
               QStringLiteral("   Permission status: ") +
                   (granted ? QStringLiteral("GRANTED ✅") : QStringLiteral("DENIED ❌")));
    if (!changed) {
        Log::debug(Log::Area::capture, QStringLiteral("   Status unchanged"));
    } else {
        Log::info(Log::Area::capture, granted
                                          ? QStringLiteral("   Status changed: GRANTED! ✅")
                                          : QStringLiteral("   Status changed: REVOKED ⚠️"));
    }
}

void PermissionManager::requestAccessibilityPermission() {
    // When the flag is already set this does nothing. Otherwise it opens the instructions and
    // probes again after recheckAfterRequestMs, so a fix made in the meantime is picked up even if
    // polling has not started.
    if (m_accessibilityGranted) {
        Log::info(Log::Area::capture,
                  QStringLiteral("✅ Accessibility already granted, no need to request"));
        return;
    }
    Log::info(Log::Area::capture, QStringLiteral("📋 Requesting accessibility permission..."));
    // There is no trust prompt on Linux: the instructions explain the fix.
    openAccessibilitySettings();
    MainThread::postAfter(m_timing.recheckAfterRequestMs, this,
                          [this] { checkAccessibilityPermission(); });
}

bool PermissionManager::checkMicrophonePermission() {
    const bool granted = PermissionProbe::current().hasAudioInput();
    // Unlike accessibility, this goes through setFlag: there is no trust block and no log line,
    // and the signal fires only on a change.
    MainThread::post(this, [this, granted] {
        setFlag(m_microphoneGranted, granted, &PermissionManager::microphoneGrantedChanged);
    });
    return granted;
}

QFuture<bool> PermissionManager::requestMicrophonePermission() {
    // Probes and sets the flag right away, then returns a future already holding that flag. The
    // user is never prompted.
    setFlag(m_microphoneGranted, PermissionProbe::current().hasAudioInput(),
            &PermissionManager::microphoneGrantedChanged);
    return readyFuture(m_microphoneGranted);
}

bool PermissionManager::checkSpeechRecognitionPermission() {
    const bool granted = PermissionProbe::current().hasSpeechModel();
    MainThread::post(this, [this, granted] {
        setFlag(m_speechRecognitionGranted, granted,
                &PermissionManager::speechRecognitionGrantedChanged);
    });
    return granted;
}

PermissionManager::SelectionCapture PermissionManager::selectionCapture() {
    PermissionProbe& probe = PermissionProbe::current();
    // XWayland offers XTEST too, but only X11 programs are within reach.
    if (probe.isWaylandSession()) {
        return SelectionCapture::limitedByWayland;
    }
    return checkAccessibilityPermission() ? SelectionCapture::works : SelectionCapture::unavailable;
}

QFuture<bool> PermissionManager::requestSpeechRecognitionPermission() {
    setFlag(m_speechRecognitionGranted, PermissionProbe::current().hasSpeechModel(),
            &PermissionManager::speechRecognitionGrantedChanged);
    return readyFuture(m_speechRecognitionGranted);
}

// The pointer to a signal member lets one helper serve both the microphone and speech flags. It
// assigns and emits only when the value differs, so polls that repeat the same answer stay silent.
void PermissionManager::setFlag(bool& flag, bool granted, void (PermissionManager::*changed)()) {
    if (flag != granted) {
        flag = granted;
        emit(this->*changed)();
    }
}

void PermissionManager::showAccessibilityAlert(std::function<void()> onComplete) {
    // Probes again before deciding. If access is already granted it returns without calling
    // onComplete.
    checkAccessibilityPermission();
    if (m_accessibilityGranted) {
        Log::info(Log::Area::capture,
                  QStringLiteral("✅ Accessibility already granted, no alert needed"));
        return;
    }
    Log::warning(Log::Area::capture,
                 QStringLiteral("⚠️ Showing accessibility permission alert"));
    Alert alert;
    alert.style = Alert::Style::critical;
    alert.messageText = QStringLiteral("Accessibility Permission Required");
    alert.informativeText = QStringLiteral(
        "Lectoria needs Accessibility permission to read selected text from other "
        "applications.\n\nWithout this permission, the app cannot function.\n\nPlease grant "
        "Accessibility permission by running Lectoria in an X11 session (under Wayland, choose "
        "an X11 session when you log in).");
    alert.buttons = {QStringLiteral("Open Instructions"), QStringLiteral("Quit")};
    // Button 0, "Open Instructions", starts the request and then calls onComplete. Any other
    // result asks Desktop to terminate, and onComplete is not called.
    if (Desktop::current().runAlert(alert) == 0) {
        requestAccessibilityPermission();
        if (onComplete) {
            onComplete();
        }
        return;
    }
    Desktop::current().terminate();
}

void PermissionManager::showQAPermissionsAlert(std::function<void(bool)> onComplete) {
    Alert alert;
    alert.style = Alert::Style::informational;
    alert.messageText = QStringLiteral("Voice Q&A Permissions");
    alert.informativeText =
        QStringLiteral("To use the \"Ask Question\" feature, Lectoria needs:\n\n"
                       "• Microphone access - To hear your questions\n"
                       "• Speech Recognition - To transcribe your voice\n\n"
                       "Would you like to enable this feature now?");
    alert.buttons = {QStringLiteral("Enable"), QStringLiteral("Not Now")};
    alert.concerns = Alert::Concerns::player;
    // Refused, by "Not Now" or by the desktop: said once, here, for every
    // caller.
    const auto complete = [onComplete = std::move(onComplete)](bool granted) {
        if (!granted) {
            Log::error(Log::Area::capture, QStringLiteral("❌ Permissions denied"));
        }
        if (onComplete) {
            onComplete(granted);
        }
    };
    // Any result other than button 0, "Enable", counts as a refusal: the denial is logged and
    // onComplete gets false.
    if (Desktop::current().runAlert(alert) != 0) {
        complete(false);
        return;
    }
    // If the manager is destroyed before the microphone answer's continuation runs, the chain
    // stops there and onComplete is never called.
    QPointer<PermissionManager> self(this);
    continueOn(requestMicrophonePermission(), this, [self, complete](bool microphone) {
        if (!self) {
            return;
        }
        // Asked whatever the microphone's answer was.
        continueOn(self->requestSpeechRecognitionPermission(), self.data(),
                   [microphone, complete](bool speech) {
                       // Example: microphone true, speech model false. The alert lists only the
                       // speech-model line, and complete(false) logs the denial.
                       if (!microphone || !speech) {
                           showQAUnavailableAlert(microphone, speech);
                       }
                       complete(microphone && speech);
                   });
    });
}

void PermissionManager::showQAUnavailableAlert(bool microphone, bool speechModel) {
    // Nothing on Linux asks the user for these: say what is missing and how
    // to get it.
    Alert alert;
    alert.style = Alert::Style::warning;
    alert.messageText = QStringLiteral("Voice Q&A is not available");
    // Each missing item is its own paragraph, separated by blank lines.
    alert.informativeText = qaMissing(microphone, speechModel).join(QStringLiteral("\n\n"));
    alert.buttons = {QStringLiteral("OK")};
    alert.concerns = Alert::Concerns::player;
    Desktop::current().runAlert(alert);
}

// Adds one bullet per missing item, the microphone first and then the speech model. If both are
// present the list is empty.
QStringList PermissionManager::qaMissing(bool microphone, bool speechModel) {
    QStringList missing;
    if (!microphone) {
        missing << QStringLiteral(
            "• No microphone was found. Connect one (or turn it on in your sound settings) "
            "and try again.");
    }
    if (!speechModel) {
        missing << QStringLiteral(
            "• The US English speech model is not installed. Install the package "
            "\"pocketsphinx-en-us\" (sudo apt install pocketsphinx-en-us).");
    }
    return missing;
}

void PermissionManager::openAccessibilitySettings() {
    const QUrl url = instructionsUrl();
    // An empty URL means no README was found. That case, and a failed open, both lead only to this
    // warning.
    if (url.isEmpty() || !Desktop::current().openUrl(url)) {
        Log::warning(
            Log::Area::capture,
            QStringLiteral("⚠️ Could not open the instructions: run Lectoria in an X11 "
                           "session (not Wayland)"));
    }
}

// Candidates are checked in this order: the README one directory above the main resource
// directory, the installed README, then the fixed system path. The first that is a regular file
// wins.
QUrl PermissionManager::instructionsUrl() {
    QStringList candidates;
    const QString resources = ResourceBundle::mainResourceDirectory();
    if (!resources.isEmpty()) {
        candidates << QDir(resources).absoluteFilePath(QStringLiteral("../README.md"));
    }
    if (const QString readme = ResourceBundle::installedReadme(); !readme.isEmpty()) {
        candidates << readme;
    }
    candidates << QStringLiteral("/usr/share/lectoria/README.md");
    for (const QString& candidate : candidates) {
        if (QFileInfo(candidate).isFile()) {
            // The canonical path resolves links before the section fragment is added. If no
            // candidate is found, an empty URL is returned below.
            QUrl url = QUrl::fromLocalFile(QFileInfo(candidate).canonicalFilePath());
            url.setFragment(readmeSection);
            return url;
        }
    }
    return {};
}
