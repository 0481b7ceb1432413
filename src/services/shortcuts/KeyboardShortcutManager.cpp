/*
 * Maps global hot keys to app actions. The constructor connects the HotKeyRegistry's raw ids to
 * handleHotKey and registers each action's stored or default shortcut. It re-registers everything
 * when NotificationCenter reports a change, and drops every key while suspended. handleHotKey
 * dispatches to playback, speed, stop, capture-then-generate, audio export, library and question
 * actions. Longer actions go through startTask, which defers the work to a later turn of the GUI
 * event loop and returns a future that ends when the work's future ends; captures, dialog answers
 * and file copies continue through whenDone on this object. Messages leave through notify: errors
 * always, with a sound, and other notices only when the preference allows.
 */
#include "services/shortcuts/KeyboardShortcutManager.h"

#include "core/Async.h"
#include "core/Clock.h"
#include "core/FileCopy.h"
#include "core/Graphemes.h"
#include "core/Log.h"
#include "core/MainThread.h"
#include "core/Singletons.h"
#include "models/AppState.h"
#include "platform/AppPaths.h"
#include "platform/DesktopNotifications.h"
#include "platform/HotKeyRegistry.h"
#include "platform/Preferences.h"
#include "services/announcements/NotificationCenter.h"
#include "services/onboarding/OnboardingAudioMapper.h"
#include "services/onboarding/WelcomeAudioService.h"
#include "services/pipeline/GenerationPipeline.h"
#include "services/pipeline/ServicesProvider.h"
#include "services/pipeline/TextCaptureService.h"
#include "services/playback/AudioExportService.h"
#include "services/playback/AudioPlayerManager.h"
#include "services/questions/QuestionControl.h"
#include "services/shortcuts/KeyboardShortcutPreferences.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QPromise>
#include <QtConcurrent>

#include <memory>
#include <type_traits>

namespace {

// Shown when a capture finds no text, access is available, and the capture gives no advice of its
// own.
const QString noTextSelected =
    QStringLiteral("No text selected. Please select some text and try again.");
// What "accessibility" comes to on Linux: the selection and the copy key go
// through X11.
const QString needsX11Session =
    QStringLiteral("Lectoria cannot read the selection: it needs an X11 session. Under Wayland, "
                   "choose an X11 session when you log in.");
// Ten minutes; an onboarding mode older than this is switched off on the next read-aloud press.
constexpr double onboardingTimeoutSeconds = 600.0;

// A divider of 33 '=' characters that frames the read-aloud state dump in the log.
QString rule() {
    return QString(33, QLatin1Char('='));
}

QString couldNotCopy(const QString& name, const QString& folder, const QString& reason) {
    // Example: name a.mp3, folder Music and reason disk full give "a.mp3" couldn't be copied to
    // "Music": disk full.
    return QStringLiteral("\"%1\" couldn't be copied to \"%2\": %3").arg(name, folder, reason);
}

// What a copy of the playing audio is named after.
QString titleOrDefault(const QString& title) {
    return title.isEmpty() ? QStringLiteral("Lectoria Audio") : title;
}

// To the path the user chose in the save dialog, which asked before
// replacing a file; the old file stays until the copy is complete.
FileCopy::Copied copyToChosenPath(const QString& sourcePath, const QString& destination) {
    // The reason callback builds the error text from the destination's file name and the name of
    // its parent folder.
    return FileCopy::replaceWithCopy(sourcePath, destination, [&](const QString& reason) {
        const QFileInfo target(destination);
        return couldNotCopy(target.fileName(), target.dir().dirName(), reason);
    });
}

// Reports how a copy ended: a failure as an error after `failurePrefix`,
// success through `succeeded` with the copy's path.
QFuture<void> reportCopy(KeyboardShortcutManager* manager, const QFuture<FileCopy::Copied>& copying,
                         const QString& failurePrefix,
                         std::function<void(const QString& path)> succeeded) {
    // The result is read only after the copy ends, through whenDone with the manager as context.
    // An empty error string counts as success, and either way the returned future is ready.
    return whenDone(copying, manager,
                    [manager, failurePrefix, succeeded](const QFuture<FileCopy::Copied>& ended) {
                        const FileCopy::Copied copied = ended.result();
                        if (copied.error.isEmpty()) {
                            succeeded(copied.path);
                        } else {
                            manager->showError(failurePrefix + copied.error);
                        }
                        return readyFuture();
                    });
}

} // namespace

KeyboardShortcutManager& KeyboardShortcutManager::shared() {
    return Singletons::get<KeyboardShortcutManager>();
}

// The defaults are the real registry, the system clock and the export dialog; setClock,
// setSaveDialog and setWelcomeAudio can replace them afterwards.
KeyboardShortcutManager::KeyboardShortcutManager()
    : m_registry(&HotKeyRegistry::current())
    , m_clock(&Clock::system())
    , m_saveDialog(&AudioExportService::showSaveDialog) {
    // Welcome-audio calls go through these std::function members, so setWelcomeAudio can swap both
    // together.
    m_welcomeAudio.getWelcomeAudio = [] { return WelcomeAudioService::shared().getWelcomeAudio(); };
    m_welcomeAudio.completeOnboardingTest = [] {
        WelcomeAudioService::shared().completeOnboardingTest();
    };

    connect(m_registry, &HotKeyRegistry::hotKeyPressed, this, [this](quint32 raw) {
        // Raw values that match no HotKeyID are ignored.
        if (const auto id = fromRawValue<HotKeyID>(raw)) {
            handleHotKey(*id);
        }
    });
    // Registered before the change signal is connected, so the first set of keys comes straight
    // from preferences at construction.
    registerCustomHotKeys();
    connect(&NotificationCenter::defaultCenter(), &NotificationCenter::keyboardShortcutsChanged,
            this, &KeyboardShortcutManager::shortcutsChanged);
}

KeyboardShortcutManager::~KeyboardShortcutManager() {
    // m_hotKeys holds only ids that registered successfully, so ids that failed are not
    // unregistered.
    if (m_registry) {
        for (const HotKeyID id : std::as_const(m_hotKeys)) {
            m_registry->unregisterHotKey(rawValue(id));
        }
    }
}

const QList<HotKeyID>& KeyboardShortcutManager::registrationOrder() {
    // Each pass of registerCustomHotKeys walks this list once, in this order; ids not listed are
    // never registered from preferences.
    static const QList<HotKeyID> order = {
        HotKeyID::readAloud, HotKeyID::readSummary,     HotKeyID::speedUp,
        HotKeyID::speedDown, HotKeyID::generatePodcast, HotKeyID::downloadAudio,
        HotKeyID::saveAudio, HotKeyID::summarizeText,   HotKeyID::readSelectedText,
        HotKeyID::playPause, HotKeyID::stopReading,     HotKeyID::speedUpFaster,
        HotKeyID::slowDown,  HotKeyID::openLibrary,     HotKeyID::askQuestion,
    };
    return order;
}

QString KeyboardShortcutManager::audioFilename(const QString& title) {
    // Example: an empty title becomes the default title, which then goes through cleanFilename and
    // FileCopy::fitName with the .mp3 extension.
    return FileCopy::fitName(AudioExportService::cleanFilename(titleOrDefault(title)),
                             QStringLiteral(".mp3"));
}

void KeyboardShortcutManager::setClock(Clock& clock) {
    m_clock = &clock;
}

void KeyboardShortcutManager::setSaveDialog(SaveDialog dialog) {
    m_saveDialog = std::move(dialog);
}

void KeyboardShortcutManager::setWelcomeAudio(WelcomeAudio welcomeAudio) {
    m_welcomeAudio = std::move(welcomeAudio);
}

// Registration ---------------------------------------------------------------

void KeyboardShortcutManager::registerCustomHotKeys() {
    if (m_suspended) {
        return; // a shortcut field is recording: the keys are its own
    }
    const KeyboardShortcutMap stored = KeyboardShortcutPreferences::shared().shortcuts();
    const KeyboardShortcutMap defaults = KeyboardShortcutPreferences::getDefaultShortcuts();
    const QStringList cleared = KeyboardShortcutPreferences::shared().clearedActions();
    for (const HotKeyID id : registrationOrder()) {
        const QString key = actionKey(id).value_or(QString());
        // An action the user cleared stays unregistered, even when a default exists for it.
        if (cleared.contains(key)) {
            continue;
        }
        const auto found = stored.constFind(key);
        // A stored shortcut wins over the default; with neither, the id gets no key.
        const std::optional<KeyboardShortcut> shortcut =
            found != stored.cend()   ? std::optional(*found)
            : defaults.contains(key) ? std::optional(defaults.value(key))
                                     : std::nullopt;
        if (shortcut) {
            registerHotKey(id, shortcut->keyCode, shortcut->modifiers);
        }
    }
    // Logged after every pass, including one where some keys failed; those failures are in
    // m_failures.
    Log::debug(Log::Area::shortcuts, QStringLiteral("✅ Registered custom keyboard shortcuts"));
}

void KeyboardShortcutManager::unregisterAllHotKeys() {
    if (m_registry) {
        for (const HotKeyID id : std::as_const(m_hotKeys)) {
            m_registry->unregisterHotKey(rawValue(id));
        }
    }
    // Failures are forgotten too, so registrationFailure reports only on the latest registration
    // pass.
    m_hotKeys.clear();
    m_failures.clear();
    Log::info(Log::Area::shortcuts, QStringLiteral("✅ Unregistered all keyboard shortcuts"));
}

void KeyboardShortcutManager::registerHotKey(HotKeyID id, quint32 keyCode, quint32 modifiers) {
    // Without a registry, the attempt counts as failed with HotKeyRegistry::noDisplay.
    const int status = m_registry ? m_registry->registerHotKey(rawValue(id), keyCode, modifiers)
                                  : HotKeyRegistry::noDisplay;
    if (status != HotKeyRegistry::noError) {
        Log::warning(Log::Area::shortcuts, QStringLiteral("⚠️ Failed to register hotkey ") +
                                               caseName(id) + QStringLiteral(": ") +
                                               QString::number(status));
        // The registry's status is recorded per id; a later successful registration removes it.
        m_failures.insert(id, status);
        return;
    }
    m_failures.remove(id);
    // Keeps m_hotKeys free of duplicates when the same id is registered again.
    if (!m_hotKeys.contains(id)) {
        m_hotKeys << id;
    }
}

std::optional<int> KeyboardShortcutManager::registrationFailure(HotKeyID id) const {
    const auto found = m_failures.constFind(id);
    return found != m_failures.cend() ? std::optional(*found) : std::nullopt;
}

void KeyboardShortcutManager::setSuspended(bool suspended) {
    // Repeating the current value does nothing, so keys are neither dropped nor registered twice.
    if (m_suspended == suspended) {
        return;
    }
    m_suspended = suspended;
    if (suspended) {
        unregisterAllHotKeys();
    } else {
        registerCustomHotKeys();
    }
}

void KeyboardShortcutManager::shortcutsChanged() {
    Log::info(Log::Area::shortcuts,
              QStringLiteral("🔄 Keyboard shortcuts changed - re-registering..."));
    unregisterAllHotKeys();
    // Unregistering first clears both the old keys and the old failures before the new set is
    // read.
    registerCustomHotKeys();
}

void KeyboardShortcutManager::handleHotKey(HotKeyID id) {
    AudioPlayerManager& player = AudioPlayerManager::shared();
    // Read once before the switch, so the speed keys act on whether audio was playing at the
    // moment of the press.
    const bool playing = player.isPlaying();
    switch (id) {
    case HotKeyID::readAloud:
        handleReadAloud();
        break;
    case HotKeyID::readSummary:
        handleReadSummary();
        break;
    case HotKeyID::playPause:
        // Paused audio is not playing, yet this is the key that resumes it.
        if (player.hasPlayer()) {
            player.togglePlayPause();
            // Nothing plays unseen: a closed player opens again.
            if (player.isPlaying()) {
                AppState::shared().askFloatingPlayer(PlayerRequest::show);
            }
        }
        break;
    case HotKeyID::speedUp:
        // Every speed key does nothing unless audio is playing at the press.
        if (playing) {
            adjustSpeed(true);
        }
        break;
    case HotKeyID::speedDown:
    case HotKeyID::slowDown:
        if (playing) {
            adjustSpeed(false);
        }
        break;
    case HotKeyID::stop:
    case HotKeyID::stopReading: {
        // Stop ends the runs too, not only playback: every chunk still to
        // come is a paid request. With nothing made yet the player has
        // nothing to show either.
        const bool generating = AppState::shared().isProcessing();
        GenerationPipeline::shared().stopAll();
        if (generating) {
            AppState::shared().askFloatingPlayer(PlayerRequest::hide);
        }
        break;
    }
    case HotKeyID::generatePodcast:
        handleGeneratePodcast();
        break;
    case HotKeyID::downloadAudio:
        handleDownloadAudio();
        break;
    case HotKeyID::saveAudio:
        handleSaveAudio();
        break;
    case HotKeyID::summarizeText:
        handleSummarizeText();
        break;
    case HotKeyID::readSelectedText:
        Log::info(Log::Area::shortcuts, QStringLiteral("🎯 Read Selected Text shortcut triggered"));
        handleReadAloud();
        break;
    case HotKeyID::speedUpFaster:
        if (playing) {
            adjustSpeedFaster(true);
        }
        break;
    case HotKeyID::openLibrary:
        handleOpenLibrary();
        break;
    case HotKeyID::askQuestion:
        handleAskQuestion();
        break;
    }
}

// Actions ----------------------------------------------------------------------

QFuture<void> KeyboardShortcutManager::startTask(std::function<QFuture<void>()> work) {
    // Shared with the posted work, because the promise must stay alive until that work's future
    // ends.
    auto promise = std::make_shared<QPromise<void>>();
    promise->start();
    QFuture<void> future = promise->future();
    // A promise dropped unfinished (the manager went away) ends cancelled.
    MainThread::post(this, [promise, work = std::move(work)] {
        // Runs only when the post is delivered. Any end of the work's future, whether failed,
        // cancelled or normal, finishes the promise normally, so the returned future carries no
        // error.
        continueOn(work(), guiThreadAnchor(),
                   [promise](const QFuture<void>&) { promise->finish(); });
    });
    return future;
}

QFuture<void> KeyboardShortcutManager::handleReadAloud() {
    AppState& state = AppState::shared();
    // Read here only for the state dump in the log.
    const bool permission = TextCaptureService().hasAccessibilityPermission();
    const std::optional<QString> email = state.userEmail();
    for (const QString& line : {
             QString(),
             QStringLiteral("🎯 READ ALOUD SHORTCUT TRIGGERED"),
             rule(),
             QStringLiteral("📊 Current State:"),
             QStringLiteral("   - isOnboardingMode: ") + Log::flag(state.isOnboardingMode()),
             QStringLiteral("   - hasAccessibilityPermission: ") + Log::flag(permission),
             QStringLiteral("   - userEmail: ") + email.value_or(QStringLiteral("nil")),
             rule(),
         }) {
        Log::info(Log::Area::shortcuts, line);
    }

    // The onboarding test preference comes before both onboarding mode and reading aloud.
    if (Preferences::shared().onboardingShortcutTest()) {
        Log::info(Log::Area::shortcuts,
                  QStringLiteral("🎓 ONBOARDING TEST MODE DETECTED - Playing welcome message"));
        return runOnboardingTest();
    }

    if (state.isOnboardingMode()) {
        Log::info(Log::Area::shortcuts,
                  QStringLiteral("🎓 ONBOARDING MODE DETECTED - Replaying current audio"));
        if (const std::optional<QDateTime> started = Preferences::shared().onboardingStartTime()) {
            // Example: a start 11 minutes ago gives 660 seconds, which is over 600, so the mode is
            // switched off and the log says 11 minutes.
            const double seconds = static_cast<double>(started->msecsTo(m_clock->now())) / 1000.0;
            if (seconds > onboardingTimeoutSeconds) {
                Log::warning(Log::Area::shortcuts,
                             QStringLiteral("⚠️ WARNING: Onboarding mode stuck for ") +
                                 QString::number(static_cast<qint64>(seconds / 60.0)) +
                                 QStringLiteral(" minutes - force disabling"));
                state.setIsOnboardingMode(false);
                Preferences::shared().clearOnboardingStartTime();
            }
        } else {
            Log::warning(
                Log::Area::shortcuts,
                QStringLiteral(
                    "⚠️ WARNING: Onboarding mode enabled but no start time - force disabling"));
            state.setIsOnboardingMode(false);
        }
        // Replayed in every case; the next press reads aloud once the mode is off.
        handleOnboardingAudioReplay();
        return readyFuture();
    }

    // Reading aloud is deferred through startTask, so the capture begins only after this call has
    // returned.
    return startTask([this] { return performReadAloud(); });
}

QFuture<void> KeyboardShortcutManager::runOnboardingTest() {
    return whenDone(
        m_welcomeAudio.getWelcomeAudio(), this,
        [this](const QFuture<std::optional<QUrl>>& welcome) {
            // A failed welcome future, a missing URL and an empty URL all end in the same error.
            const std::optional<QUrl> url = valueOf(welcome).value_or(std::nullopt);
            if (!url || url->isEmpty()) {
                Log::error(Log::Area::shortcuts, QStringLiteral("❌ Failed to get welcome audio"));
                showError(QStringLiteral("Failed to generate welcome message. Please try again."));
                return readyFuture();
            }
            Log::info(Log::Area::shortcuts,
                      QStringLiteral("✅ Got welcome audio, starting playback..."));
            AudioPlayerManager::shared().play(
                {.file = *url, .title = QStringLiteral("Welcome to Lectoria")});
            AppState::shared().askFloatingPlayer(PlayerRequest::showNow);
            // Reached only once a URL has been obtained; the failure path above marks nothing as
            // complete.
            m_welcomeAudio.completeOnboardingTest();
            NotificationCenter::defaultCenter().postOnboardingShortcutTestCompleted();
            Log::info(Log::Area::shortcuts,
                      QStringLiteral("✅ Onboarding shortcut test completed successfully"));
            return readyFuture();
        });
}

void KeyboardShortcutManager::handleOnboardingAudioReplay() {
    Log::info(Log::Area::shortcuts, QStringLiteral("🔄 Onboarding audio playback requested..."));
    AppState& state = AppState::shared();
    AudioPlayerManager& player = AudioPlayerManager::shared();
    // Posted, so the player shows after the current event is handled; an empty log line skips the
    // log.
    const auto showPlayer = [this](const QString& logLine) {
        MainThread::post(this, [logLine] {
            AppState::shared().askFloatingPlayer(PlayerRequest::showNow);
            if (!logLine.isEmpty()) {
                Log::info(Log::Area::shortcuts, logLine);
            }
        });
    };

    const QUrl pending = state.pendingOnboardingAudioURL();
    // Pending audio is loaded only when nothing is playing; otherwise the current audio is
    // restarted or resumed below.
    if (!pending.isEmpty() && !state.isPlaying()) {
        Log::debug(Log::Area::shortcuts,
                   QStringLiteral("   📥 Loading audio for FIRST TIME: ") + pending.fileName());
        player.play(OnboardingAudioMapper::narration(pending));
        showPlayer(QStringLiteral("   ✅ Audio Island shown and playback started"));
        showNotification(QStringLiteral("Playing Audio"), QStringLiteral("Starting playback"));
        return;
    }
    // The player is asked to show only when AppState has it hidden.
    if (!state.showFloatingPlayer()) {
        Log::debug(Log::Area::shortcuts, QStringLiteral("   Showing Audio Island"));
        showPlayer(QString());
    }
    if (state.isPlaying()) {
        Log::debug(Log::Area::shortcuts, QStringLiteral("   Audio is playing - seeking to start"));
        if (player.hasPlayer()) {
            // Seeking to 0 restarts from the beginning without reloading the file.
            player.seek(0.0);
        }
        showNotification(QStringLiteral("Replaying Audio"),
                         QStringLiteral("Restarting from beginning"));
    } else {
        Log::debug(Log::Area::shortcuts, QStringLiteral("   Audio is paused - resuming playback"));
        // Not playing is taken as paused, so the toggle resumes playback.
        player.togglePlayPause();
        showNotification(QStringLiteral("Playing Audio"), QStringLiteral("Resuming playback"));
    }
}

QFuture<void> KeyboardShortcutManager::performReadAloud() {
    showNotification(QStringLiteral("Read Aloud"), QStringLiteral("Capturing selected text..."));
    return whenDone(
        TextCaptureService().capture(), this,
        [this](const QFuture<TextCaptureService::Capture>& captured) {
            const TextCaptureService::Capture found =
                valueOf(captured).value_or(TextCaptureService::Capture());
            const std::optional<QString>& text = found.text;
            if (!text) {
                Log::warning(Log::Area::shortcuts, QStringLiteral("⚠️ No text captured"));
                if (TextCaptureService().hasAccessibilityPermission()) {
                    Log::error(Log::Area::shortcuts,
                               QStringLiteral("❌ NO TEXT SELECTED (but permission is granted)"));
                    Log::debug(
                        Log::Area::shortcuts,
                        QStringLiteral(
                            "   Make sure text is actually selected before pressing the shortcut"));
                    Log::debug(Log::Area::shortcuts, QString());
                    // The capture's own advice, when present, replaces the generic message.
                    showError(found.advice.value_or(noTextSelected));
                } else {
                    Log::error(Log::Area::shortcuts,
                               QStringLiteral("❌ ACCESSIBILITY PERMISSION NOT GRANTED"));
                    Log::debug(Log::Area::shortcuts,
                               QStringLiteral("   Selected text is read through X11: run Lectoria "
                                              "in an X11 session"));
                    Log::debug(Log::Area::shortcuts, QStringLiteral("   (not Wayland)"));
                    Log::debug(Log::Area::shortcuts, QString());
                    showError(needsX11Session);
                }
                return readyFuture();
            }
            Log::info(Log::Area::shortcuts, QStringLiteral("✅ Successfully captured ") +
                                                QString::number(Graphemes::count(*text)) +
                                                QStringLiteral(" characters"));
            Log::debug(Log::Area::shortcuts, QStringLiteral("   Starting audio generation..."));
            Log::debug(Log::Area::shortcuts, QString());
            // The returned future ends when the read-aloud run's finished() future ends.
            return ServicesProvider::shared().processReadAloud(*text).finished();
        });
}

QFuture<void>
KeyboardShortcutManager::captureThen(const QString& purpose,
                                     std::function<QFuture<void>(const QString&)> pipeline) {
    // Shared by read summary and podcast creation. The whole capture is deferred through
    // startTask, and unlike performReadAloud no capturing notice is shown.
    return startTask([this, purpose, pipeline = std::move(pipeline)] {
        return whenDone(
            TextCaptureService().capture(), this,
            [this, purpose, pipeline](const QFuture<TextCaptureService::Capture>& captured) {
                const TextCaptureService::Capture found =
                    valueOf(captured).value_or(TextCaptureService::Capture());
                const std::optional<QString>& text = found.text;
                if (!text) {
                    Log::warning(Log::Area::shortcuts, QStringLiteral("⚠️ No text captured"));
                    showError(TextCaptureService().hasAccessibilityPermission()
                                  ? found.advice.value_or(noTextSelected)
                                  : needsX11Session);
                    return readyFuture();
                }
                Log::info(Log::Area::shortcuts, QStringLiteral("✅ Captured ") +
                                                    QString::number(Graphemes::count(*text)) +
                                                    QStringLiteral(" characters for ") + purpose);
                // The pipeline gets the captured text only when some was found; otherwise an error
                // was already shown.
                return pipeline(*text);
            });
    });
}

QFuture<void> KeyboardShortcutManager::handleReadSummary() {
    Log::info(Log::Area::shortcuts, QStringLiteral("🎯 Read Summary shortcut triggered"));
    return captureThen(QStringLiteral("highlights"), [](const QString& text) {
        return ServicesProvider::shared().processReadSummary(text).finished();
    });
}

QFuture<void> KeyboardShortcutManager::handleGeneratePodcast() {
    Log::info(Log::Area::shortcuts, QStringLiteral("🎯 Create Podcast shortcut triggered"));
    return captureThen(QStringLiteral("podcast generation"), [](const QString& text) {
        return ServicesProvider::shared().processCreatePodcast(text).finished();
    });
}

std::optional<QUrl> KeyboardShortcutManager::currentAudio(const QString& missing) {
    const QUrl url = AudioPlayerManager::shared().currentURL();
    // Needs both a total time above zero and a non-empty URL; otherwise it shows `missing` and
    // returns nothing.
    if (!(AppState::shared().totalTime() > 0) || url.isEmpty()) {
        showError(missing);
        return std::nullopt;
    }
    return url;
}

QFuture<void> KeyboardShortcutManager::handleDownloadAudio() {
    Log::info(Log::Area::shortcuts, QStringLiteral("🎯 Download Audio shortcut triggered"));
    return startTask([this] {
        const std::optional<QUrl> audio =
            currentAudio(QStringLiteral("No audio to download. Generate audio first."));
        if (!audio) {
            return readyFuture();
        }
        Log::info(Log::Area::shortcuts,
                  QStringLiteral("✅ Downloading audio to Downloads folder..."));
        // The Downloads folder itself, not the download folder of the settings;
        // named as the player's Download button names its copy.
        const QString name = AudioExportService::smartFilename(
            titleOrDefault(AppState::shared().currentPlayingTitle()), m_clock->now());
        // The copy runs on the Qt Concurrent thread pool; the outcome returns through reportCopy
        // on this object.
        const QFuture<FileCopy::Copied> copying = QtConcurrent::run(
            AudioExportService::copyIntoFolder, audio->toLocalFile(), AppPaths::downloads(), name);
        return reportCopy(this, copying, QStringLiteral("Failed to download audio: "),
                          [this](const QString& path) {
                              showNotification(QStringLiteral("Audio Downloaded"),
                                               QStringLiteral("Saved to Downloads folder"));
                              Log::info(Log::Area::shortcuts,
                                        QStringLiteral("✅ Audio downloaded to: ") + path);
                          });
    });
}

QFuture<void> KeyboardShortcutManager::handleSaveAudio() {
    Log::info(Log::Area::shortcuts, QStringLiteral("🎯 Save Audio shortcut triggered"));
    return startTask([this] {
        const std::optional<QUrl> audio =
            currentAudio(QStringLiteral("No audio to save. Generate audio first."));
        if (!audio) {
            return readyFuture();
        }
        Log::info(Log::Area::shortcuts, QStringLiteral("✅ Opening save dialog..."));
        const QString source = audio->toLocalFile();
        const QFuture<QString> asking =
            m_saveDialog(audioFilename(AppState::shared().currentPlayingTitle()));
        return whenDone(asking, this, [this, source](const QFuture<QString>& answered) {
            const QString chosen = valueOf(answered).value_or(QString());
            // An empty answer, or a dialog future without a value, is treated as a cancel.
            if (chosen.isEmpty()) {
                return readyFuture(); // cancelled
            }
            const QFuture<FileCopy::Copied> copying =
                QtConcurrent::run(copyToChosenPath, source, chosen);
            return reportCopy(
                this, copying, QStringLiteral("Failed to save audio: "),
                [this](const QString& path) {
                    showNotification(QStringLiteral("Audio Saved"),
                                     QStringLiteral("Saved to ") + QFileInfo(path).fileName());
                    Log::info(Log::Area::shortcuts, QStringLiteral("✅ Audio saved to: ") + path);
                });
        });
    });
}

QFuture<void> KeyboardShortcutManager::handleSummarizeText() {
    Log::info(Log::Area::shortcuts, QStringLiteral("🎯 Summarize Text shortcut triggered"));
    return startTask([this] {
        showNotification(QStringLiteral("Summarize Text"),
                         QStringLiteral("This feature is coming soon!"));
        return readyFuture();
    });
}

void KeyboardShortcutManager::handleAskQuestion() {
    Log::info(Log::Area::shortcuts, QStringLiteral("🎯 Ask Question shortcut triggered"));
    AppState& state = AppState::shared();
    // Checked before the player is asked to show, so with nothing to ask about the player is left
    // as it is.
    if (!QuestionControl::isAvailable(state)) {
        showError(QStringLiteral("Nothing is playing to ask about. Play something, then ask your "
                                 "question."));
        return;
    }
    // The player shows where the question stands, and takes the next press.
    state.askFloatingPlayer(PlayerRequest::show);
    QuestionControl::press(this);
}

void KeyboardShortcutManager::handleOpenLibrary() {
    Log::info(Log::Area::shortcuts, QStringLiteral("🎯 Open Library shortcut triggered"));
    // Posted, so the settings open after the key event has been handled.
    MainThread::post(
        this, [] { NotificationCenter::defaultCenter().postOpenSettings(SettingsTab::library); });
}

void KeyboardShortcutManager::adjustSpeed(bool increase) {
    stepSpeed(increase ? 1 : -1);
}

void KeyboardShortcutManager::adjustSpeedFaster(bool increase) {
    stepSpeed(increase ? 2 : -2);
}

void KeyboardShortcutManager::stepSpeed(int steps) {
    // Steps move through the PlaybackSpeed cases in allCases order.
    const auto& speeds = allCases<PlaybackSpeed>();
    const auto found = std::find(speeds.begin(), speeds.end(), AppState::shared().currentSpeed());
    // A current speed that is not in the list leaves the speed unchanged.
    if (found == speeds.end()) {
        return;
    }
    const auto last = static_cast<int>(speeds.size()) - 1;
    // Example: with 8 speeds, index 6 plus 2 gives 8, which clamps to 7, the last; index 1 minus 2
    // clamps to 0.
    const int index = std::clamp(static_cast<int>(found - speeds.begin()) + steps, 0, last);
    const PlaybackSpeed speed = speeds[static_cast<size_t>(index)];
    // The enum's raw value is passed to the player as the speed.
    AudioPlayerManager::shared().setSpeed(static_cast<float>(rawValue(speed)));
}

void KeyboardShortcutManager::showNotification(const QString& title, const QString& message) {
    // Only ordinary notices follow this preference; showError always notifies, with a sound.
    if (!Preferences::shared().showNotifications()) {
        return;
    }
    notify(title, message, false);
}

void KeyboardShortcutManager::showError(const QString& message) {
    notify(QStringLiteral("Lectoria"), message, true);
}

void KeyboardShortcutManager::notify(const QString& title, const QString& message, bool withSound) {
    // The title and message are captured by value, so the posted notification does not depend on
    // the caller's strings.
    MainThread::post(this, [title, message, withSound] {
        DesktopNotifications::shared().notify(title, message,
                                              withSound ? DesktopNotifications::Sound::standard
                                                        : DesktopNotifications::Sound::none);
    });
}
