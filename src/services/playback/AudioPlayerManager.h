#pragma once

#include "models/PlaybackState.h"
#include "platform/AudioEngine.h"

#include <QDateTime>
#include <QFuture>
#include <QObject>
#include <QString>
#include <QUrl>

#include <memory>
#include <optional>

class Clock;
class OwnedFile;
class Singletons;

// What the player is given to play, whole: the file, the title shown for it
// and the text it was made from (the context of a question, a podcast or a
// save), never one without the others.
struct PlayerItem {
    QUrl file;
    QString title{};
    QString context{};
    // For a file of ours: it stays while the player holds the item (and
    // while anyone else does), and goes after.
    std::shared_ptr<const OwnedFile> owned{};
};

// The application's one audio player. Plays one item at a time at the user's
// rate, owns the playback state and what plays (AppState reads both
// through), keeps the item after it has played or was stopped, restarts a
// finished file when played again, and records listening time and speed
// choices in UsageTracker. GUI thread only.
class AudioPlayerManager : public PlaybackState {
    Q_OBJECT
    Q_PROPERTY(bool hasPlayer READ hasPlayer NOTIFY hasPlayerChanged)
    Q_PROPERTY(QUrl currentURL READ currentURL NOTIFY currentURLChanged)
    Q_PROPERTY(float playbackRate READ playbackRate NOTIFY playbackRateChanged)

public:
    static AudioPlayerManager& shared();

    ~AudioPlayerManager() override;

    // Replaces the engine (stopping whatever plays) and the clock.
    void setEngine(std::unique_ptr<AudioEngine> engine);
    void setClock(Clock& clock);

    // Replaces whatever plays by the item and starts its file at the rate
    // stored at Preferences::defaultSpeed once it is ready; with `start`
    // false it stays paused at its beginning, ready to be played.
    void play(const PlayerItem& item, bool start = true);
    // A title that came late, for `file`: shown if that file is still the
    // player's.
    void retitle(const QUrl& file, const QString& title);
    // Pauses, or resumes; from the last half second on it restarts the file.
    // A file that was stopped plays again from its start.
    void togglePlayPause();
    // Ends the playback session and releases the player, keeping the item;
    // with forceClosePlayer the floating player closes too, and the item
    // loses its context. Playback only: a run making audio goes on.
    void stop(bool forceClosePlayer);
    // The file `url` is going away (its clip or podcast is deleted): when it
    // is what the player holds, loaded or stopped, playback stops and the
    // item goes, so that nothing offers to play, download or save it, and
    // the floating player closes unless a run shows its progress there.
    void letGo(const QUrl& url);
    // The one way to change the speed: the rate applies at once while
    // playing, and currentSpeed() follows when the rate is one of the speeds.
    void setSpeed(float rate);
    void stopPreview();
    // The caller tells the user itself when this file cannot play: no alert
    // from the player for it.
    void reportsOwnFailure(const QUrl& url) { m_ownFailureReport = url; }
    // Moves the position, clamped to the file's length.
    void seek(double seconds);
    // The position now, where currentTime() is that of the last tick.
    double position() const;
    // Prepares the engine for the first playback without playing; ends when
    // that is done.
    QFuture<void> warmUp();

    // Whether a file is loaded (loading, playing, paused or finished).
    bool hasPlayer() const { return m_hasPlayer; }
    // Whether togglePlayPause() has something to play: a loaded file, or
    // one that was stopped.
    bool canPlay() const { return m_hasPlayer || !m_item.file.isEmpty(); }
    // What plays, or was loaded last; empty after a file failed to load.
    const PlayerItem& item() const { return m_item; }
    QUrl currentURL() const { return m_item.file; }
    bool isPlaying() const override { return m_isPlaying; }
    double currentTime() const override { return m_currentTime; }
    double duration() const override { return m_duration; }
    PlaybackSpeed currentSpeed() const override { return m_currentSpeed; }
    const QString& currentPlayingTitle() const override { return m_item.title; }
    const QString& currentPlayingContext() const override { return m_item.context; }
    float playbackRate() const { return m_playbackRate; }

signals:
    void hasPlayerChanged();
    void currentURLChanged();
    void playbackRateChanged();
    // The file given to play() cannot be played; the player is idle again.
    void loadFailed(const QUrl& url, const QString& message);

private:
    // Loads the item to start (or show paused) at `rate` once ready.
    void load(const PlayerItem& item, bool start, float rate);
    friend class Singletons;
    // On the desktop's engine and the system clock.
    AudioPlayerManager();

    QUrl m_ownFailureReport;
    void connectEngine();
    void handleReady();
    void handleFailed(const QString& message, AudioEngine::Failure failure);
    void handleDurationChanged(double seconds);
    void handlePlaybackFinished();
    void handleTick(double seconds);
    void setupTimeObserver();
    void trackPlaybackSession();
    // Ends the running stretch of playback; its time waits for the next
    // recording.
    void holdListeningTime();

    // Emits `changed` only when the value really changes.
    template <typename T> void assign(T& field, T value, void (AudioPlayerManager::*changed)());
    // Takes the item's place, with a change signal for each part that
    // changes; the item before goes after the signals.
    void setItem(PlayerItem item);
    void setHasPlayer(bool value);
    void setIsPlaying(bool value);
    void setCurrentTime(double value);
    void setDuration(double value);
    void setPlaybackRate(float value);
    // The speed matching `rate`, if any; another rate leaves it.
    void followRate(float rate);

    std::unique_ptr<AudioEngine> m_engine;
    Clock* m_clock;
    bool m_hasPlayer = false;
    bool m_timeObserver = false;
    PlayerItem m_item;
    bool m_isPlaying = false;
    double m_currentTime = 0.0;
    double m_duration = 0.0;
    float m_playbackRate = 1.0f;
    PlaybackSpeed m_currentSpeed = PlaybackSpeed::normal;
    float m_startRate = 1.0f;
    bool m_startPaused = false;
    // The start of the stretch of playback that is running now, if any.
    std::optional<QDateTime> m_playbackStartTime;
    // Playing time of earlier stretches that is not recorded yet.
    double m_heldListeningTime = 0.0;
    double m_lastTrackedTime = 0.0;
};
