#pragma once

#include "models/PlaybackState.h"
#include "models/ProcessingState.h"
#include "models/ValueTypes.h"
#include "models/library/PodcastType.h"
#include "models/voices/VoicePreferenceBackend.h"

#include <QFuture>
#include <QList>
#include <QObject>
#include <QSizeF>
#include <QString>
#include <QUrl>

#include <initializer_list>
#include <optional>
#include <utility>

// What a caller asks of the floating player.
enum class PlayerRequest {
    show,     // shown at the window controller's next look at the state
    showNow,  // shown at once, in front
    hide,     // hidden at its next look, unless audio plays or it is kept open
    closeNow, // hidden at once, as its Close button does
};

// The one observable state object. Every field has a change signal that is
// emitted only when the value really changes. GUI thread only.
class AppState : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool isPlaying READ isPlaying NOTIFY isPlayingChanged)
    Q_PROPERTY(PlaybackSpeed currentSpeed READ currentSpeed NOTIFY currentSpeedChanged)
    Q_PROPERTY(TTSVoice selectedVoice READ selectedVoice WRITE setSelectedVoice NOTIFY
                   selectedVoiceChanged)
    Q_PROPERTY(double playbackProgress READ playbackProgress NOTIFY playbackProgressChanged)
    Q_PROPERTY(double currentTime READ currentTime NOTIFY currentTimeChanged)
    Q_PROPERTY(double totalTime READ totalTime NOTIFY totalTimeChanged)
    Q_PROPERTY(bool isProcessing READ isProcessing NOTIFY isProcessingChanged)
    Q_PROPERTY(QString processingMessage READ processingMessage NOTIFY processingMessageChanged)
    Q_PROPERTY(double processingProgress READ processingProgress NOTIFY processingProgressChanged)
    // What was last asked of the floating player (askFloatingPlayer); its
    // window controller decides from it what the window does.
    Q_PROPERTY(bool showFloatingPlayer READ showFloatingPlayer NOTIFY showFloatingPlayerChanged)
    Q_PROPERTY(QString currentPlayingContext READ currentPlayingContext NOTIFY
                   currentPlayingContextChanged)
    Q_PROPERTY(
        QString currentPlayingTitle READ currentPlayingTitle NOTIFY currentPlayingTitleChanged)
    Q_PROPERTY(QSizeF floatingPlayerSize READ floatingPlayerSize WRITE setFloatingPlayerSize NOTIFY
                   floatingPlayerSizeChanged)
    Q_PROPERTY(bool keepFloatingPlayerOpen READ keepFloatingPlayerOpen WRITE
                   setKeepFloatingPlayerOpen NOTIFY keepFloatingPlayerOpenChanged)
    Q_PROPERTY(bool isAnsweringQuestion READ isAnsweringQuestion WRITE setIsAnsweringQuestion NOTIFY
                   isAnsweringQuestionChanged)
    Q_PROPERTY(bool isListeningForQuestion READ isListeningForQuestion WRITE
                   setIsListeningForQuestion NOTIFY isListeningForQuestionChanged)
    Q_PROPERTY(bool isReadyToSendQuestion READ isReadyToSendQuestion WRITE setIsReadyToSendQuestion
                   NOTIFY isReadyToSendQuestionChanged)
    Q_PROPERTY(float questionAudioAmplitude READ questionAudioAmplitude WRITE
                   setQuestionAudioAmplitude NOTIFY questionAudioAmplitudeChanged)
    Q_PROPERTY(QList<AIMessage> conversationHistory READ conversationHistory WRITE
                   setConversationHistory NOTIFY conversationHistoryChanged)
    Q_PROPERTY(QString currentQuestion READ currentQuestion WRITE setCurrentQuestion NOTIFY
                   currentQuestionChanged)
    Q_PROPERTY(bool isGeneratingPodcast READ isGeneratingPodcast NOTIFY isGeneratingPodcastChanged)
    Q_PROPERTY(QString podcastGenerationProgress READ podcastGenerationProgress NOTIFY
                   podcastGenerationProgressChanged)
    Q_PROPERTY(PodcastType selectedPodcastType READ selectedPodcastType WRITE setSelectedPodcastType
                   NOTIFY selectedPodcastTypeChanged)
    Q_PROPERTY(
        bool isDownloading READ isDownloading WRITE setIsDownloading NOTIFY isDownloadingChanged)
    Q_PROPERTY(
        bool isSavingAudio READ isSavingAudio WRITE setIsSavingAudio NOTIFY isSavingAudioChanged)
    Q_PROPERTY(AppearanceMode appearanceMode READ appearanceMode WRITE setAppearanceMode NOTIFY
                   appearanceModeChanged)
    Q_PROPERTY(QUrl downloadLocation READ downloadLocation WRITE setDownloadLocationValue NOTIFY
                   downloadLocationChanged)
    Q_PROPERTY(qint64 currentMonthCharacters READ currentMonthCharacters WRITE
                   setCurrentMonthCharacters NOTIFY currentMonthCharactersChanged)
    Q_PROPERTY(QString usageSyncStatus READ usageSyncStatus WRITE setUsageSyncStatus NOTIFY
                   usageSyncStatusChanged)
    Q_PROPERTY(std::optional<QString> userEmail READ userEmail WRITE setUserEmailValue NOTIFY
                   userEmailChanged)
    Q_PROPERTY(bool isAccountLinked READ isAccountLinked WRITE setIsAccountLinked NOTIFY
                   isAccountLinkedChanged)
    Q_PROPERTY(AccountSyncStatus accountSyncStatus READ accountSyncStatus WRITE setAccountSyncStatus
                   NOTIFY accountSyncStatusChanged)
    Q_PROPERTY(bool isOnboardingMode READ isOnboardingMode WRITE setIsOnboardingMode NOTIFY
                   isOnboardingModeChanged)
    Q_PROPERTY(QUrl pendingOnboardingAudioURL READ pendingOnboardingAudioURL WRITE
                   setPendingOnboardingAudioURL NOTIFY pendingOnboardingAudioURLChanged)

public:
    static AppState& shared();

    ~AppState() override;

    // The playback fields and what plays (its title and text) are the
    // player's own (PlaybackState), read through: they change only when the
    // player changes, and at that same moment.
    bool isPlaying() const { return m_player.isPlaying(); }
    PlaybackSpeed currentSpeed() const { return m_player.currentSpeed(); }
    TTSVoice selectedVoice() const { return m_selectedVoice; }
    double playbackProgress() const { return m_player.playbackProgress(); }
    double currentTime() const { return m_player.currentTime(); }
    double totalTime() const { return m_player.duration(); }
    // The progress of the run on show is the pipeline's own
    // (ProcessingState), read through likewise.
    bool isProcessing() const { return m_processing.isProcessing(); }
    const QString& processingMessage() const { return m_processing.processingMessage(); }
    double processingProgress() const { return m_processing.processingProgress(); }
    bool showFloatingPlayer() const { return m_showFloatingPlayer; }
    const QString& currentPlayingContext() const { return m_player.currentPlayingContext(); }
    const QString& currentPlayingTitle() const { return m_player.currentPlayingTitle(); }
    const QSizeF& floatingPlayerSize() const { return m_floatingPlayerSize; }
    bool keepFloatingPlayerOpen() const { return m_keepFloatingPlayerOpen; }
    bool isAnsweringQuestion() const { return m_isAnsweringQuestion; }
    bool isListeningForQuestion() const { return m_isListeningForQuestion; }
    bool isReadyToSendQuestion() const { return m_isReadyToSendQuestion; }
    float questionAudioAmplitude() const { return m_questionAudioAmplitude; }
    const QList<AIMessage>& conversationHistory() const { return m_conversationHistory; }
    const QString& currentQuestion() const { return m_currentQuestion; }
    // The podcast button's, the pipeline's own likewise.
    bool isGeneratingPodcast() const { return m_processing.isGeneratingPodcast(); }
    const QString& podcastGenerationProgress() const {
        return m_processing.podcastGenerationProgress();
    }
    PodcastType selectedPodcastType() const { return m_selectedPodcastType; }
    bool isDownloading() const { return m_isDownloading; }
    bool isSavingAudio() const { return m_isSavingAudio; }
    AppearanceMode appearanceMode() const { return m_appearanceMode; }
    const QUrl& downloadLocation() const { return m_downloadLocation; }
    qint64 currentMonthCharacters() const { return m_currentMonthCharacters; }
    const QString& usageSyncStatus() const { return m_usageSyncStatus; }
    // The linked address, as stored (Preferences owns it).
    std::optional<QString> userEmail() const;
    bool isAccountLinked() const { return m_isAccountLinked; }
    const AccountSyncStatus& accountSyncStatus() const { return m_accountSyncStatus; }
    bool isOnboardingMode() const { return m_isOnboardingMode; }
    const QUrl& pendingOnboardingAudioURL() const { return m_pendingOnboardingAudioURL; }

    void setSelectedVoice(TTSVoice value);
    // The one way to show or hide the floating player.
    void askFloatingPlayer(PlayerRequest request);
    void setFloatingPlayerSize(const QSizeF& value);
    void setKeepFloatingPlayerOpen(bool value);
    void setIsAnsweringQuestion(bool value);
    void setIsListeningForQuestion(bool value);
    void setIsReadyToSendQuestion(bool value);
    void setQuestionAudioAmplitude(float value);
    void setConversationHistory(const QList<AIMessage>& value);
    void setCurrentQuestion(const QString& value);
    void setSelectedPodcastType(PodcastType value);
    void setIsDownloading(bool value);
    void setIsSavingAudio(bool value);
    void setAppearanceMode(AppearanceMode value);
    void setDownloadLocationValue(const QUrl& value);
    void setCurrentMonthCharacters(qint64 value);
    void setUsageSyncStatus(const QString& value);
    void setUserEmailValue(const std::optional<QString>& value);
    void setIsAccountLinked(bool value);
    void setAccountSyncStatus(const AccountSyncStatus& value);
    void setIsOnboardingMode(bool value);
    void setPendingOnboardingAudioURL(const QUrl& value);

    // Links an account; an empty e-mail is refused.
    void setUserEmail(const QString& email);
    void clearAccount();
    // Stores a new download folder; one that cannot be bookmarked is refused.
    void setDownloadLocation(const QUrl& url);
    // Reconciles the stored voice with the linked account's preference on the
    // backend: the backend's wins; without one, the local choice is uploaded.
    // Never fails.
    QFuture<void> syncVoicePreferenceFromSupabase(VoicePreferenceBackend& backend);

signals:
    // Emitted before any field changes, then the field's own signal follows;
    // for the playback fields, once the player has changed.
    void objectWillChange();
    void isPlayingChanged();
    void currentSpeedChanged();
    void selectedVoiceChanged();
    void playbackProgressChanged();
    void currentTimeChanged();
    void totalTimeChanged();
    void isProcessingChanged();
    void processingMessageChanged();
    void processingProgressChanged();
    void showFloatingPlayerChanged();
    // After the field, for the window controller.
    void floatingPlayerAsked(PlayerRequest request);
    void currentPlayingContextChanged();
    void currentPlayingTitleChanged();
    void floatingPlayerSizeChanged();
    void keepFloatingPlayerOpenChanged();
    void isAnsweringQuestionChanged();
    void isListeningForQuestionChanged();
    void isReadyToSendQuestionChanged();
    void questionAudioAmplitudeChanged();
    void conversationHistoryChanged();
    void currentQuestionChanged();
    void isGeneratingPodcastChanged();
    void podcastGenerationProgressChanged();
    void selectedPodcastTypeChanged();
    void isDownloadingChanged();
    void isSavingAudioChanged();
    void appearanceModeChanged();
    void downloadLocationChanged();
    void currentMonthCharactersChanged();
    void usageSyncStatusChanged();
    void userEmailChanged();
    void isAccountLinkedChanged();
    void accountSyncStatusChanged();
    void isOnboardingModeChanged();
    void pendingOnboardingAudioURLChanged();

private:
    friend class Singletons;
    AppState();

    void setShowFloatingPlayer(bool value);

    void loadAccountState();
    void loadDownloadLocation();
    // Relays the player's and the runs' change signals as this object's own.
    void relayPlayback();
    template <typename Source>
    void relay(Source& source,
               std::initializer_list<std::pair<void (Source::*)(), void (AppState::*)()>> relays);
    void loadDefaultVoice();
    void applyServerVoicePreference(const VoicePreference& preference);

    template <typename T, typename Signal> void assign(T& field, const T& value, Signal changed);

    PlaybackState& m_player;
    ProcessingState& m_processing;
    TTSVoice m_selectedVoice{TTSVoice::alloy};
    bool m_showFloatingPlayer{false};
    QSizeF m_floatingPlayerSize{280.0, 380.0};
    bool m_keepFloatingPlayerOpen{false};
    bool m_isAnsweringQuestion{false};
    bool m_isListeningForQuestion{false};
    bool m_isReadyToSendQuestion{false};
    float m_questionAudioAmplitude{0.0f};
    QList<AIMessage> m_conversationHistory;
    QString m_currentQuestion;
    PodcastType m_selectedPodcastType{PodcastType::educational};
    bool m_isDownloading{false};
    bool m_isSavingAudio{false};
    AppearanceMode m_appearanceMode{AppearanceMode::system};
    QUrl m_downloadLocation;
    qint64 m_currentMonthCharacters{0};
    QString m_usageSyncStatus{QStringLiteral("Idle")};
    bool m_isAccountLinked{false};
    AccountSyncStatus m_accountSyncStatus;
    bool m_isOnboardingMode{false};
    QUrl m_pendingOnboardingAudioURL;
};
