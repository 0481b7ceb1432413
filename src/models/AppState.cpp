/*
 * Holds the application's observable state as one object, made on first use through Singletons.
 * Plain fields change only through assign, which returns on an equal value and otherwise emits
 * objectWillChange, writes the field, then emits the field's own signal. Playback and processing
 * values are read straight from PlaybackState and ProcessingState, whose signals are relayed in
 * the same two steps. The user's address lives in Preferences and is read from there on each call.
 * The constructor loads the stored download folder, voice and account, and
 * syncVoicePreferenceFromSupabase later reconciles the voice with a backend.
 */
#include "models/AppState.h"

#include "core/Async.h"
#include "core/Log.h"
#include "core/Singletons.h"
#include "models/voices/VoiceChoice.h"
#include "platform/AppPaths.h"
#include "platform/FolderBookmark.h"
#include "platform/Preferences.h"

#include <QCoreApplication>
#include <QThread>

#include <utility>

// Singletons owns the instance and deletes it in destroyAll; the constructor is private and
// reachable only because Singletons is a friend.
AppState& AppState::shared() {
    return Singletons::get<AppState>();
}

// Makes the player, if it is not made yet (it loads the preferred speed),
// and the runs' owner.
AppState::AppState()
    : m_player(PlaybackState::shared())
    , m_processing(ProcessingState::shared()) {
    // The two references are bound in the initializer list, so they are ready before the relays
    // connect to them. Each load step uses the ordinary setters, so stored values pass through the
    // same equality check as later writes.
    loadDownloadLocation();
    relayPlayback();
    // The address has no field of its own, so Preferences' signal is turned into this object's
    // pair instead of going through assign.
    connect(&Preferences::shared(), &Preferences::userEmailChanged, this, [this] {
        emit objectWillChange();
        emit userEmailChanged();
    });
    loadDefaultVoice();
    loadAccountState();
}

AppState::~AppState() = default;

template <typename T, typename Signal>
void AppState::assign(T& field, const T& value, Signal changed) {
    // The check runs only in debug builds, and it is skipped while no application object exists.
    Q_ASSERT_X(!QCoreApplication::instance() || QThread::currentThread() == thread(), "AppState",
               "written off the GUI thread");
    // An equal value returns here without any signal, so calling setIsDownloading(true) twice
    // emits only once. Floats such as the amplitude are compared exactly.
    if (field == value) {
        return;
    }
    // Listeners of objectWillChange still read the old value, because the write comes after it.
    emit objectWillChange();
    field = value;
    emit(this->*changed)();
}

void AppState::setSelectedVoice(TTSVoice value) {
    assign(m_selectedVoice, value, &AppState::selectedVoiceChanged);
}

void AppState::setShowFloatingPlayer(bool value) {
    assign(m_showFloatingPlayer, value, &AppState::showFloatingPlayerChanged);
}

void AppState::askFloatingPlayer(PlayerRequest request) {
    // show and showNow set the field to true; hide and closeNow set it to false.
    setShowFloatingPlayer(request == PlayerRequest::show || request == PlayerRequest::showNow);
    // The request is emitted even when the field did not change, so a second show still reaches
    // the window controller.
    emit floatingPlayerAsked(request);
}

void AppState::setFloatingPlayerSize(const QSizeF& value) {
    assign(m_floatingPlayerSize, value, &AppState::floatingPlayerSizeChanged);
}

void AppState::setKeepFloatingPlayerOpen(bool value) {
    assign(m_keepFloatingPlayerOpen, value, &AppState::keepFloatingPlayerOpenChanged);
}

void AppState::setIsAnsweringQuestion(bool value) {
    assign(m_isAnsweringQuestion, value, &AppState::isAnsweringQuestionChanged);
}

void AppState::setIsListeningForQuestion(bool value) {
    assign(m_isListeningForQuestion, value, &AppState::isListeningForQuestionChanged);
}

void AppState::setIsReadyToSendQuestion(bool value) {
    assign(m_isReadyToSendQuestion, value, &AppState::isReadyToSendQuestionChanged);
}

void AppState::setQuestionAudioAmplitude(float value) {
    assign(m_questionAudioAmplitude, value, &AppState::questionAudioAmplitudeChanged);
}

void AppState::setConversationHistory(const QList<AIMessage>& value) {
    assign(m_conversationHistory, value, &AppState::conversationHistoryChanged);
}

void AppState::setCurrentQuestion(const QString& value) {
    assign(m_currentQuestion, value, &AppState::currentQuestionChanged);
}

void AppState::setSelectedPodcastType(PodcastType value) {
    assign(m_selectedPodcastType, value, &AppState::selectedPodcastTypeChanged);
}

void AppState::setIsDownloading(bool value) {
    assign(m_isDownloading, value, &AppState::isDownloadingChanged);
}

void AppState::setIsSavingAudio(bool value) {
    assign(m_isSavingAudio, value, &AppState::isSavingAudioChanged);
}

void AppState::setAppearanceMode(AppearanceMode value) {
    assign(m_appearanceMode, value, &AppState::appearanceModeChanged);
}

// Changes only the field and stores no bookmark. setDownloadLocation is the path that persists the
// folder.
void AppState::setDownloadLocationValue(const QUrl& value) {
    assign(m_downloadLocation, value, &AppState::downloadLocationChanged);
}

void AppState::setCurrentMonthCharacters(qint64 value) {
    assign(m_currentMonthCharacters, value, &AppState::currentMonthCharactersChanged);
}

void AppState::setUsageSyncStatus(const QString& value) {
    assign(m_usageSyncStatus, value, &AppState::usageSyncStatusChanged);
}

// Read from Preferences on every call, never cached here.
std::optional<QString> AppState::userEmail() const {
    std::optional<QString> email = Preferences::shared().userEmail();
    if (email && email->isEmpty()) {
        return std::nullopt; // an empty address links nothing
    }
    return email;
}

// Writes only to Preferences and emits nothing itself; this object's userEmailChanged comes
// through the constructor's connection. An empty string is stored as given, and userEmail() then
// reads it as none. Unlike setUserEmail, it leaves isAccountLinked alone.
void AppState::setUserEmailValue(const std::optional<QString>& value) {
    if (value) {
        Preferences::shared().setUserEmail(*value);
    } else {
        Preferences::shared().clearUserEmail();
    }
}

void AppState::setIsAccountLinked(bool value) {
    assign(m_isAccountLinked, value, &AppState::isAccountLinkedChanged);
}

void AppState::setAccountSyncStatus(const AccountSyncStatus& value) {
    assign(m_accountSyncStatus, value, &AppState::accountSyncStatusChanged);
}

void AppState::setIsOnboardingMode(bool value) {
    assign(m_isOnboardingMode, value, &AppState::isOnboardingModeChanged);
}

void AppState::setPendingOnboardingAudioURL(const QUrl& value) {
    assign(m_pendingOnboardingAudioURL, value, &AppState::pendingOnboardingAudioURLChanged);
}

// A stored bookmark takes precedence. Only one that resolves without error and is not stale sets
// the location; a failed or stale one leaves it empty and does not fall back to the downloads
// folder.
void AppState::loadDownloadLocation() {
    const auto data = Preferences::shared().downloadLocationBookmark();
    if (data) {
        const FolderBookmark::Resolved resolved = FolderBookmark::resolve(*data);
        if (!resolved.error.isEmpty()) {
            Log::error(Log::Area::settings,
                       QStringLiteral("❌ Failed to resolve download location bookmark: ") +
                           resolved.error);
        } else if (resolved.stale) {
            Log::warning(Log::Area::settings,
                         QStringLiteral("⚠️ Download location bookmark is stale"));
        } else {
            setDownloadLocationValue(resolved.url);
            Log::info(Log::Area::settings,
                      QStringLiteral("✅ Loaded download location: ") + resolved.url.toLocalFile());
        }
        return;
    }
    // The platform's downloads folder is used without being bookmarked, so every construction
    // looks it up again.
    const QString downloads = AppPaths::downloads();
    if (downloads.isEmpty()) {
        Log::info(Log::Area::settings,
                  QStringLiteral("ℹ️ Using default download location: none"));
        return;
    }
    setDownloadLocationValue(QUrl::fromLocalFile(downloads));
    Log::info(Log::Area::settings,
              QStringLiteral("ℹ️ Using default download location: ") + downloads);
}

// The bookmark is made and stored before the field changes. A folder that cannot be bookmarked
// therefore leaves both the preference and the current location as they were.
void AppState::setDownloadLocation(const QUrl& url) {
    const FolderBookmark::Created bookmark = FolderBookmark::create(url);
    if (!bookmark.error.isEmpty()) {
        Log::error(Log::Area::settings,
                   QStringLiteral("❌ Failed to create bookmark for download location: ") +
                       bookmark.error);
        return;
    }
    Preferences::shared().setDownloadLocationBookmark(bookmark.data);
    setDownloadLocationValue(url);
    Log::info(Log::Area::settings, QStringLiteral("✅ Set download location: ") + url.toLocalFile());
}

// Each pair connects one source signal to a lambda that emits objectWillChange and then the paired
// AppState signal. This object is the connection context, so the connections end when it is
// destroyed.
template <typename Source>
void AppState::relay(
    Source& source,
    std::initializer_list<std::pair<void (Source::*)(), void (AppState::*)()>> relays) {
    for (const auto& [changed, relayed] : relays) {
        // relayed is captured by value because the initializer list does not outlive this call.
        connect(&source, changed, this, [this, relayed] {
            emit objectWillChange();
            emit(this->*relayed)();
        });
    }
}

// The player's durationChanged is relayed as totalTimeChanged, to match totalTime(), which reads
// duration().
void AppState::relayPlayback() {
    relay(
        m_player,
        {
            {&PlaybackState::isPlayingChanged, &AppState::isPlayingChanged},
            {&PlaybackState::currentSpeedChanged, &AppState::currentSpeedChanged},
            {&PlaybackState::playbackProgressChanged, &AppState::playbackProgressChanged},
            {&PlaybackState::currentTimeChanged, &AppState::currentTimeChanged},
            {&PlaybackState::durationChanged, &AppState::totalTimeChanged},
            {&PlaybackState::currentPlayingTitleChanged, &AppState::currentPlayingTitleChanged},
            {&PlaybackState::currentPlayingContextChanged, &AppState::currentPlayingContextChanged},
        });
    relay(m_processing,
          {
              {&ProcessingState::isProcessingChanged, &AppState::isProcessingChanged},
              {&ProcessingState::processingMessageChanged, &AppState::processingMessageChanged},
              {&ProcessingState::processingProgressChanged, &AppState::processingProgressChanged},
              {&ProcessingState::isGeneratingPodcastChanged, &AppState::isGeneratingPodcastChanged},
              {&ProcessingState::podcastGenerationProgressChanged,
               &AppState::podcastGenerationProgressChanged},
          });
}

// An empty or absent entry returns at once and leaves m_selectedVoice at its initial alloy.
// Otherwise VoiceChoice::read sorts the stored text into one of four kinds.
void AppState::loadDefaultVoice() {
    const QString stored = Preferences::shared().defaultVoice().value_or(QString());
    if (stored.isEmpty()) {
        return;
    }
    Log::info(Log::Area::settings,
              QStringLiteral("✅ Loaded default voice from UserDefaults: ") + stored);
    using Kind = VoiceChoice::Reading::Kind;
    const VoiceChoice::Reading reading = VoiceChoice::read(stored);
    switch (reading.kind) {
    // A malformed entry is only logged, and the current voice is kept.
    case Kind::malformed:
        Log::warning(Log::Area::settings,
                     QStringLiteral("⚠️ Invalid voice format in UserDefaults: ") + stored);
        return;
    case Kind::speechVoice:
        setSelectedVoice(reading.voice);
        Log::info(Log::Area::settings,
                  QStringLiteral("✅ Set selectedVoice to: ") + rawValue(reading.voice));
        return;
    case Kind::unknownOpenAIVoice:
        Log::warning(Log::Area::settings, QStringLiteral("⚠️ Unknown OpenAI voice: ") +
                                              reading.voiceName +
                                              QStringLiteral(", defaulting to alloy"));
        break;
    case Kind::otherProvider:
        Log::warning(
            Log::Area::settings,
            QStringLiteral("⚠️ Non-OpenAI provider (") + reading.provider +
                QStringLiteral(") selected, but only OpenAI is currently supported for TTS"));
        Log::debug(Log::Area::settings, QStringLiteral("   Defaulting to OpenAI Alloy voice"));
        break;
    }
    // Reached only by the unknown-voice and other-provider cases, which log first and then apply
    // whatever voice the reading carries for them.
    setSelectedVoice(reading.voice);
}

// At start, only a non-empty stored address marks the account as linked; the sync status keeps its
// default value.
void AppState::loadAccountState() {
    const QString email = Preferences::shared().userEmail().value_or(QString());
    if (email.isEmpty()) {
        Log::info(Log::Area::settings, QStringLiteral("ℹ️ No account linked yet"));
        return;
    }
    setIsAccountLinked(true);
    Log::info(Log::Area::settings, QStringLiteral("✅ Account state loaded: ") + email);
}

// Unlike setUserEmailValue, this also sets isAccountLinked. When the account is already linked,
// that step emits nothing.
void AppState::setUserEmail(const QString& email) {
    if (email.isEmpty()) {
        Log::warning(Log::Area::settings, QStringLiteral("⚠️ Cannot set empty email"));
        return;
    }
    Preferences::shared().setUserEmail(email);
    setIsAccountLinked(true);
    Log::info(Log::Area::settings, QStringLiteral("✅ User email set: ") + email);
    Log::info(Log::Area::settings, QStringLiteral("ℹ️ Account will sync on next app launch"));
}

// Clears the stored address, unlinks the account, and resets the sync status to notSynced, in that
// order. Each step emits its own signals only if its value changes.
void AppState::clearAccount() {
    Preferences::shared().clearUserEmail();
    setIsAccountLinked(false);
    setAccountSyncStatus(AccountSyncStatus::notSynced());
    Log::info(Log::Area::settings, QStringLiteral("🔓 Account cleared"));
}

QFuture<void> AppState::syncVoicePreferenceFromSupabase(VoicePreferenceBackend& backend) {
    // Goes through userEmail(), so an empty stored address counts as none and the sync is skipped
    // with a finished future.
    const QString email = userEmail().value_or(QString());
    if (email.isEmpty()) {
        Log::info(Log::Area::settings,
                  QStringLiteral("ℹ️ No email set, skipping voice preference sync"));
        return readyFuture();
    }
    Log::info(Log::Area::settings,
              QStringLiteral("🔄 Syncing voice preference from Supabase for: ") + email);
    // backend is captured by reference, so it must outlive the fetch and any upload. Every branch
    // of the continuation returns a future: an already finished one, or the upload's.
    return whenDone(
        backend.fetchVoicePreference(email), this,
        [this, &backend, email](const QFuture<std::optional<VoicePreference>>& fetched) {
            // A none from valueOf and a fetched none are treated alike; either one leads to the
            // local-upload path below.
            if (const std::optional<VoicePreference> preference =
                    valueOf(fetched).value_or(std::nullopt)) {
                applyServerVoicePreference(*preference);
                return readyFuture();
            }
            const QString stored = Preferences::shared().defaultVoice().value_or(QString());
            if (stored.isEmpty()) {
                Log::info(Log::Area::settings,
                          QStringLiteral(
                              "ℹ️ No voice preference in Supabase or locally, using default"));
                return readyFuture();
            }
            // The stored text must split on ':' into exactly two non-empty pieces. "a:b" uploads
            // provider a and voice b, and SkipEmptyParts lets "a::b" count as two pieces too. "a"
            // and "a:b:c" upload nothing.
            const QStringList pieces = stored.split(QLatin1Char(':'), Qt::SkipEmptyParts);
            if (pieces.size() != 2) {
                // A local entry of any other shape is left as it is, and nothing is uploaded or
                // logged.
                return readyFuture();
            }
            Log::info(
                Log::Area::settings,
                QStringLiteral("ℹ️ No server preference found, uploading local preference: ") +
                    stored);
            return backend.updateVoicePreference(email, pieces[0], pieces[1]);
        });
}

void AppState::applyServerVoicePreference(const VoicePreference& preference) {
    const QString joined = preference.provider + QLatin1Char(':') + preference.voice;
    Log::info(Log::Area::settings,
              QStringLiteral("✅ Applying voice preference from Supabase: ") + joined);
    // The server's choice is saved before any check, even when it cannot be applied now, so the
    // next loadDefaultVoice reads it.
    Preferences::shared().setDefaultVoice(joined);
    // The provider is compared after lower-casing, so "OpenAI" passes. Any other provider keeps
    // the current selectedVoice.
    if (preference.provider.toLower() != QStringLiteral("openai")) {
        Log::warning(Log::Area::settings,
                     QStringLiteral("⚠️ Non-OpenAI voice from server: ") + joined);
        Log::debug(Log::Area::settings,
                   QStringLiteral("   Only OpenAI voices supported for TTS, keeping current"));
        return;
    }
    // The voice name must equal a raw value exactly, case included. An unknown name stays saved
    // but leaves the selection unchanged.
    if (const auto voice = fromRawValue<TTSVoice>(preference.voice)) {
        setSelectedVoice(*voice);
        Log::info(Log::Area::settings,
                  QStringLiteral("✅ Updated selectedVoice to: ") + rawValue(*voice));
        return;
    }
    Log::warning(Log::Area::settings, QStringLiteral("⚠️ Unknown OpenAI voice from server: ") +
                                          preference.voice + QStringLiteral(", keeping current"));
}
