/*
 * Plays one generated audio item at a time through an AudioEngine and exposes its state as
 * properties with change signals. load() stops the previous item, stores the new one and asks the
 * engine to load it. The engine's ready, failed, duration, tick and finished signals then drive
 * the handlers, and each handler does nothing once m_hasPlayer is false. Listening time runs from
 * a start stamp, is set aside while paused or finished, and is reported to UsageTracker on stop
 * and whenever the position advances ten seconds past the last report. m_playbackRate holds any
 * rate, while m_currentSpeed changes only to a listed PlaybackSpeed.
 */
#include "services/playback/AudioPlayerManager.h"

#include "core/Clock.h"
#include "core/Log.h"
#include "core/MainThread.h"
#include "core/OwnedFile.h"
#include "core/Singletons.h"
#include "models/AppState.h"
#include "models/ValueTypes.h"
#include "platform/AudioEngine.h"
#include "platform/Desktop.h"
#include "platform/Preferences.h"
#include "services/speech/TTSCacheService.h"
#include "services/usage/UsageTracker.h"

#include <QFileInfo>

#include <charconv>
#include <cmath>

namespace {

// Position ticks come every half second; the shown time and progress move at this pace.
constexpr int timeObserverIntervalMs = 500;
// Seconds of playback position between the usage reports made in handleTick.
constexpr double trackingStep = 10.0;
// Sessions of one second or less are not reported.
constexpr double shortestSession = 1.0;
// Play within half a second of the end restarts from zero. With a 30 s duration, a position of
// 29.6 s counts as the end.
constexpr double replayWindow = 0.5;

// Numbers in log lines: the shortest decimal form that reads back to the same
// value, with ".0" on whole numbers ("1.0", "1.25", "1.3" for a float 1.3).
template <typename T> QString number(T value) {
    if (std::isnan(value)) {
        return QStringLiteral("nan");
    }
    if (std::isinf(value)) {
        return value > 0 ? QStringLiteral("inf") : QStringLiteral("-inf");
    }
    // std::to_chars with a format but no precision writes the shortest form that reads back
    // exactly. 512 bytes holds the widest fixed-notation double, which runs to a few hundred
    // digits.
    char buffer[512];
    const auto result =
        std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
    QString text = QString::fromLatin1(buffer, result.ptr - buffer);
    // Whole numbers come back without a point, so 1 gets ".0" and reads "1.0".
    if (!text.contains(QLatin1Char('.'))) {
        text += QStringLiteral(".0");
    }
    return text;
}

// A position the engine cannot tell (NaN) is no change from another one.
bool sameProgress(double before, double after) {
    // NaN never equals itself, so without this check two unknown progress values would count as a
    // change and emit each time.
    return before == after || (std::isnan(before) && std::isnan(after));
}

// The comparison is exact: a rate matches only a speed whose raw value converts to the same float.
// So 1.3f matches a raw value of 1.3, and 1.29 matches nothing.
std::optional<PlaybackSpeed> speedMatching(float rate) {
    for (const PlaybackSpeed speed : allCases<PlaybackSpeed>()) {
        if (static_cast<float>(rawValue(speed)) == rate) {
            return speed;
        }
    }
    return std::nullopt;
}

// The rate a file starts at: the preferred one.
float startRate() {
    // Read at each play(), so a changed preference applies to the next file.
    return static_cast<float>(Preferences::shared().defaultSpeed());
}

} // namespace

AudioPlayerManager& AudioPlayerManager::shared() {
    return Singletons::get<AudioPlayerManager>();
}

PlaybackState& PlaybackState::shared() {
    return AudioPlayerManager::shared();
}

// The engine is connected before anything can be loaded into it.
AudioPlayerManager::AudioPlayerManager()
    : m_engine(AudioEngine::makeDefault())
    , m_clock(&Clock::system()) {
    connectEngine();
    // The speed the user chose last time, until playback starts at it.
    const Preferences& preferences = Preferences::shared();
    // A stored speed that is not a listed PlaybackSpeed is ignored, and m_currentSpeed keeps its
    // initial value.
    if (const auto speed = preferences.hasDefaultSpeed()
                               ? fromRawValue<PlaybackSpeed>(preferences.defaultSpeed())
                               : std::nullopt) {
        m_currentSpeed = *speed;
        Log::info(Log::Area::player,
                  QStringLiteral("✅ Loaded default playback speed: ") + displayName(*speed));
    }
}

AudioPlayerManager::~AudioPlayerManager() {
    // setEngine can store whatever pointer it is given, so the engine is checked before its ticks
    // are stopped and its file is unloaded.
    if (m_engine) {
        m_engine->stopPositionTicks();
        m_engine->unload();
    }
}

void AudioPlayerManager::setEngine(std::unique_ptr<AudioEngine> engine) {
    // stop() still uses the old engine, so it runs before the swap. Destroying the old engine also
    // removes its connections.
    stop(false);
    m_engine = std::move(engine);
    connectEngine();
}

void AudioPlayerManager::setClock(Clock& clock) {
    m_clock = &clock;
}

void AudioPlayerManager::connectEngine() {
    AudioEngine* engine = m_engine.get();
    connect(engine, &AudioEngine::ready, this, &AudioPlayerManager::handleReady);
    connect(engine, &AudioEngine::failed, this, &AudioPlayerManager::handleFailed);
    connect(engine, &AudioEngine::durationChanged, this,
            &AudioPlayerManager::handleDurationChanged);
    connect(engine, &AudioEngine::finished, this, &AudioPlayerManager::handlePlaybackFinished);
    connect(engine, &AudioEngine::positionTick, this, &AudioPlayerManager::handleTick);
}

QFuture<void> AudioPlayerManager::warmUp() {
    // Forwarded to the engine; WarmStart calls it at start-up.
    return m_engine->warmUp();
}

void AudioPlayerManager::play(const PlayerItem& item, bool start) {
    // Every new item starts at the preferred rate. togglePlayPause instead restarts stopped audio
    // at m_playbackRate.
    load(item, start, startRate());
}

void AudioPlayerManager::load(const PlayerItem& item, bool start, float rate) {
    const QUrl url = item.file;
    Log::debug(Log::Area::player, QString());
    Log::debug(Log::Area::player, QStringLiteral("🎵 AudioPlayerManager.play() called"));
    Log::debug(Log::Area::player, QStringLiteral("   URL: ") + url.toString());
    Log::debug(Log::Area::player,
               QStringLiteral("   File exists: ") +
                   Log::flag(url.isLocalFile() && QFileInfo::exists(url.toLocalFile())));

    // Reports the previous item's listening time and unloads it before the new item takes its
    // place.
    stop(false);

    setItem(item);
    // Loading is asynchronous: ready or failed arrives later and completes the start in
    // handleReady or handleFailed.
    m_engine->load(url);
    setHasPlayer(true);
    Log::debug(Log::Area::player, QStringLiteral("   AVPlayer created: ") + Log::flag(m_hasPlayer));
    Log::debug(Log::Area::player,
               QStringLiteral("   AVPlayerItem created: ") + Log::flag(m_hasPlayer));

    // Kept for handleReady, which applies the rate and chooses between playing and staying paused.
    m_startRate = rate;
    m_startPaused = !start;
    Log::debug(Log::Area::player, QStringLiteral("   Initial playback speed: ") +
                                      number(m_startRate) + QLatin1Char('x'));

    // What the item reports at once: its status is not known yet, nor (as a
    // rule) its duration.
    Log::debug(Log::Area::player, QStringLiteral("🎬 AVPlayerItem status changed: 0"));
    // Publishes whatever duration is known now. Usually none is, so it reads 0 until
    // durationChanged arrives.
    handleDurationChanged(m_engine->duration());
}

void AudioPlayerManager::handleReady() {
    // A ready signal that arrives after a stop or a failure is ignored.
    if (!m_hasPlayer) {
        return;
    }
    Log::debug(Log::Area::player, QStringLiteral("🎬 AVPlayerItem status changed: 1"));
    Log::debug(Log::Area::player, QStringLiteral("✅ AVPlayerItem ready to play!"));
    Log::debug(Log::Area::player,
               QStringLiteral("   Duration: ") + number(m_engine->duration()) + QLatin1Char('s'));
    // The rate is shown even when staying paused, so the player displays the speed it will play
    // at.
    setPlaybackRate(m_startRate);
    if (m_startPaused) {
        // Loaded for the user to start: the player shows it, paused.
        setupTimeObserver();
        m_playbackStartTime.reset();
        Log::info(Log::Area::player,
                  QStringLiteral("⏸️ Audio ready, paused (auto-play is off)"));
        followRate(m_startRate);
        // Posted rather than called, so the show request runs later on the main thread, outside
        // this signal handler.
        MainThread::post(this, [] { AppState::shared().askFloatingPlayer(PlayerRequest::show); });
        return;
    }
    Log::debug(Log::Area::player, QStringLiteral("   Calling player.play()..."));
    m_engine->play();
    setIsPlaying(true);
    Log::debug(Log::Area::player,
               QStringLiteral("   Player is playing: ") + Log::flag(m_engine->rate() > 0));
    m_engine->setRate(m_startRate);
    setupTimeObserver();
    Log::info(Log::Area::player, QStringLiteral("▶️ Starting playback at ") +
                                     number(m_startRate) +
                                     QStringLiteral("x speed (from settings)"));
    Log::debug(Log::Area::player, QStringLiteral("   Current player rate: ") +
                                      number(static_cast<float>(m_engine->rate())));
    Log::debug(Log::Area::player, QStringLiteral("   Current player volume: ") +
                                      number(static_cast<float>(m_engine->volume())));
    Log::debug(Log::Area::player,
               QStringLiteral("   Current player isMuted: ") + Log::flag(m_engine->isMuted()));

    // m_currentSpeed follows only when the start rate is a listed speed.
    followRate(m_startRate);
    MainThread::post(this, [] { AppState::shared().askFloatingPlayer(PlayerRequest::show); });
}

void AudioPlayerManager::handleFailed(const QString& message, AudioEngine::Failure failure) {
    if (!m_hasPlayer) {
        return;
    }
    Log::debug(Log::Area::player, QStringLiteral("🎬 AVPlayerItem status changed: 2"));
    Log::error(Log::Area::player, QStringLiteral("❌ AVPlayerItem FAILED to load"));
    Log::debug(Log::Area::player, QStringLiteral("   Error: ") + message);
    // A file that cannot play leaves an idle player, not one whose controls
    // do nothing, and nothing to download or save. The processing shown now,
    // if any, is a newer run's (a run ends it before it plays): it stays.
    const QUrl url = m_item.file;
    stop(false);
    // A clip of the audio cache whose file cannot play would be served again
    // at every read of its text: the next read asks the service instead. One
    // that met a broken output plays once the output works: it was paid for.
    if (failure == AudioEngine::Failure::file) {
        TTSCacheService::forgetAudio(url);
    }
    // Listeners hear of the failure before the item is cleared, and they may start new audio from
    // their handler.
    emit loadFailed(url, message);
    // Unless a listener has started other audio (or this again) meanwhile.
    if (!m_hasPlayer && m_item.file == url) {
        setItem({});
    }
    // A failure of the URL held in m_ownFailureReport gets no alert. It is still logged, signalled
    // and cleared like any other.
    if (url == m_ownFailureReport) {
        return;
    }
    // Said, not only logged: otherwise the player just shows 0:00. What
    // failed tells the user what to look at.
    QString what;
    switch (failure) {
    case AudioEngine::Failure::file:
        what = QStringLiteral("The audio file cannot be played: ");
        break;
    case AudioEngine::Failure::output:
        what = QStringLiteral("The sound output cannot be used: ");
        break;
    case AudioEngine::Failure::engine:
        what = QStringLiteral("Lectoria's audio engine cannot play it: ");
        break;
    }
    // The message is captured by value because the alert is posted and runs later on the main
    // thread.
    MainThread::post(this, [text = what + message] {
        Desktop::current().runAlert(Alert::playerWarning(QStringLiteral("Playback Failed"), text));
    });
}

void AudioPlayerManager::handleDurationChanged(double seconds) {
    if (!m_hasPlayer) {
        return;
    }
    // An unknown length reads as 0.
    setDuration(std::isfinite(seconds) && seconds > 0 ? seconds : 0.0);
}

void AudioPlayerManager::setupTimeObserver() {
    // Starts a fresh counting period: the start stamp is now, nothing is held, and tracking counts
    // from position 0.
    m_playbackStartTime = m_clock->now();
    m_heldListeningTime = 0.0;
    m_lastTrackedTime = 0.0;
    m_engine->startPositionTicks(timeObserverIntervalMs);
    m_timeObserver = true;
}

void AudioPlayerManager::handleTick(double seconds) {
    if (!m_hasPlayer || !m_timeObserver) {
        return;
    }
    setCurrentTime(seconds);
    // Reports each time the position is ten seconds past the last report. Ticks at 10.2 s and 20.3
    // s both report. After a seek back to 5 s, the next report waits until the position reaches
    // 30.3 s. Each report measures clock time, not position.
    if (seconds - m_lastTrackedTime >= trackingStep) {
        trackPlaybackSession();
        m_lastTrackedTime = seconds;
    }
}

void AudioPlayerManager::holdListeningTime() {
    if (m_playbackStartTime) {
        // Moves the time since the start stamp into the held total and clears the stamp, so a
        // second call adds nothing. Example: a stamp at 0 ms and a pause at 4500 ms hold 4.5 s.
        m_heldListeningTime += m_playbackStartTime->msecsTo(m_clock->now()) / 1000.0;
        m_playbackStartTime.reset();
    }
}

void AudioPlayerManager::trackPlaybackSession() {
    // Nothing running and nothing held: there is nothing to report.
    if (!m_playbackStartTime && m_heldListeningTime == 0.0) {
        return;
    }
    // Only time spent playing counts: paused stretches and the time after the
    // end of a file were set aside by holdListeningTime().
    const bool running = m_playbackStartTime.has_value();
    // Running time is added to the time held from earlier stretches; the total is then taken and
    // zeroed.
    holdListeningTime();
    const double elapsed = m_heldListeningTime;
    m_heldListeningTime = 0.0;
    // A session must be longer than one second, so exactly 1.0 s is dropped. The log truncates, so
    // 12.9 s shows as 12s.
    if (elapsed > shortestSession) {
        UsageTracker::shared().trackPlaybackTime(elapsed);
        Log::info(Log::Area::player, QStringLiteral("📊 Tracked playback session: ") +
                                         QString::number(static_cast<qint64>(elapsed)) +
                                         QLatin1Char('s'));
    }
    if (running) {
        // A running session restarts its stamp here, so the next report counts from now.
        m_playbackStartTime = m_clock->now();
    }
}

void AudioPlayerManager::togglePlayPause() {
    if (!m_hasPlayer) {
        // Stopped audio stays in the player with its title: Play starts it
        // again from the beginning, at the speed the player shows.
        if (!m_item.file.isEmpty()) {
            // A copy is passed, so load's reference never points into m_item, which load replaces
            // through setItem.
            load(PlayerItem(m_item), true, m_playbackRate);
        }
        return;
    }
    if (m_isPlaying) {
        m_engine->pause();
        setIsPlaying(false);
        // Pausing holds the listening time so far. Resuming below sets a new stamp only if the
        // observer is running.
        holdListeningTime();
        Log::info(Log::Area::player, QStringLiteral("⏸️ Paused playback"));
        return;
    }
    const double position = m_engine->position();
    // Only when the duration is known. A duration of 0 means unknown and never causes a replay
    // seek.
    if (m_duration > 0 && position >= m_duration - replayWindow) {
        Log::info(Log::Area::player,
                  QStringLiteral("🔄 At end of audio - seeking to beginning for replay"));
        m_engine->seek(0.0);
    }
    setIsPlaying(true);
    // Before handleReady has started the observer no stamp is set, and an existing stamp is kept
    // rather than reset.
    if (m_timeObserver && !m_playbackStartTime) {
        m_playbackStartTime = m_clock->now();
    }
    m_engine->play();
    // m_playbackRate is applied after play(), since setSpeed may have changed it while paused.
    m_engine->setRate(m_playbackRate);
    Log::info(Log::Area::player, QStringLiteral("▶️ Resumed playback at ") +
                                     number(m_playbackRate) + QStringLiteral("x speed"));
    Log::debug(Log::Area::player, QStringLiteral("   Current player rate: ") +
                                      number(static_cast<float>(m_engine->rate())));
}

void AudioPlayerManager::handlePlaybackFinished() {
    if (!m_hasPlayer) {
        return;
    }
    Log::info(Log::Area::player,
              QStringLiteral("🏁 Playback finished - preserving player for replay"));
    // The session is reported before pausing, so it counts the time up to the end. The stamp is
    // then cleared so that idle time after the end is not counted.
    trackPlaybackSession();
    // Pausing keeps the file loaded, so togglePlayPause can replay it through the replay window.
    m_engine->pause();
    setIsPlaying(false);
    // The time until the next play is not listening.
    m_playbackStartTime.reset();
    Log::debug(Log::Area::player,
               QStringLiteral("✅ Audio ready for replay - player, URL, and duration preserved"));
    const QString name =
        m_item.file.isEmpty() ? QStringLiteral("nil") : QFileInfo(m_item.file.path()).fileName();
    Log::debug(Log::Area::player, QStringLiteral("   currentURL: ") + name);
    Log::debug(Log::Area::player,
               QStringLiteral("   duration: ") + number(m_duration) + QLatin1Char('s'));
    Log::debug(Log::Area::player,
               QStringLiteral("   currentTime: ") + number(m_currentTime) + QLatin1Char('s'));
}

void AudioPlayerManager::stop(bool forceClosePlayer) {
    // The session is reported first, while the start stamp still exists.
    trackPlaybackSession();
    // Ticks are stopped only when they were started on a loaded file.
    if (m_timeObserver && m_hasPlayer) {
        m_engine->stopPositionTicks();
    }
    m_timeObserver = false;
    if (m_hasPlayer) {
        m_engine->pause();
    }
    if (m_hasPlayer) {
        // Once m_hasPlayer is false, engine signals that arrive late for the unloaded file are
        // ignored by every handler.
        m_engine->unload();
        setHasPlayer(false);
    }
    // These properties are reset whether or not a file was loaded.
    setIsPlaying(false);
    setCurrentTime(0.0);
    setDuration(0.0);
    m_playbackStartTime.reset();
    m_heldListeningTime = 0.0;
    m_lastTrackedTime = 0.0;

    if (forceClosePlayer) {
        // Closing keeps the file and title, so the player can still replay it, but drops the
        // context.
        PlayerItem item = m_item;
        item.context.clear();
        setItem(std::move(item));
        MainThread::post(this, [] {
            AppState::shared().askFloatingPlayer(PlayerRequest::hide);
            Log::info(Log::Area::player,
                      QStringLiteral("🔒 Floating player force closed - user must use Cmd+Shift+R"));
        });
    }
}

void AudioPlayerManager::setSpeed(float rate) {
    setPlaybackRate(rate);
    // While paused, only the stored rate changes; togglePlayPause applies it on resume.
    if (m_isPlaying && m_hasPlayer) {
        m_engine->setRate(rate);
    }
    Log::info(Log::Area::player,
              QStringLiteral("🎚️ Speed changed to ") + number(rate) + QLatin1Char('x'));
    Log::debug(Log::Area::player,
               QStringLiteral("   Stored playbackRate: ") + number(m_playbackRate));
    Log::debug(Log::Area::player,
               QStringLiteral("   Current player rate: ") +
                   number(m_hasPlayer ? static_cast<float>(m_engine->rate()) : 0.0f));
    Log::debug(Log::Area::player, QStringLiteral("   Is playing: ") + Log::flag(m_isPlaying));

    // Every call is counted, even when the rate does not change.
    UsageTracker::shared().trackSpeedChange(static_cast<double>(rate));
    followRate(rate);
}

void AudioPlayerManager::letGo(const QUrl& url) {
    // Acts only on the item currently held; an empty URL or another file does nothing.
    if (url.isEmpty() || m_item.file != url) {
        return;
    }
    stop(false);
    setItem({});
    AppState& state = AppState::shared();
    // While processing, the player stays shown for the run under way.
    if (!state.isProcessing()) {
        state.askFloatingPlayer(PlayerRequest::hide);
    }
}

void AudioPlayerManager::stopPreview() {
    // Voice previews have a player of their own; nothing here starts one.
    Log::info(Log::Area::player, QStringLiteral("⏹️ Preview playback stopped"));
}

double AudioPlayerManager::position() const {
    // Returns 0 when nothing is loaded, without asking the engine.
    return m_hasPlayer ? m_engine->position() : 0.0;
}

void AudioPlayerManager::seek(double seconds) {
    // NaN and infinite targets are ignored. Other targets are clamped to 0 and, when the duration
    // is known, to the duration: -3 gives 0, and 95 on a 90 s file gives 90.
    if (!m_hasPlayer || !std::isfinite(seconds)) {
        return;
    }
    double target = std::max(seconds, 0.0);
    if (m_duration > 0) {
        target = std::min(target, m_duration);
    }
    m_engine->seek(target);
}

template <typename T>
void AudioPlayerManager::assign(T& field, T value, void (AudioPlayerManager::*changed)()) {
    // The field is set and the given change signal emitted only when the value differs.
    if (field != value) {
        field = value;
        emit(this->*changed)();
    }
}

void AudioPlayerManager::retitle(const QUrl& file, const QString& title) {
    // Only the item still holding that file is retitled, so a title that arrives late for an
    // earlier file is dropped.
    if (!file.isEmpty() && m_item.file == file && m_item.title != title) {
        m_item.title = title;
        emit currentPlayingTitleChanged();
    }
}

void AudioPlayerManager::setItem(PlayerItem item) {
    // Each part is compared before the swap, and only the signals for parts that changed are
    // emitted. The old item is destroyed with the parameter.
    const bool file = item.file != m_item.file;
    const bool title = item.title != m_item.title;
    const bool context = item.context != m_item.context;
    std::swap(m_item, item);
    if (file) {
        emit currentURLChanged();
    }
    if (title) {
        emit currentPlayingTitleChanged();
    }
    if (context) {
        emit currentPlayingContextChanged();
    }
}

void AudioPlayerManager::setHasPlayer(bool value) {
    assign(m_hasPlayer, value, &AudioPlayerManager::hasPlayerChanged);
}

void AudioPlayerManager::setIsPlaying(bool value) {
    assign(m_isPlaying, value, &AudioPlayerManager::isPlayingChanged);
}

void AudioPlayerManager::setCurrentTime(double value) {
    // playbackProgress() is read before and after the change, and playbackProgressChanged is
    // emitted only when it moved.
    const double progress = playbackProgress();
    assign(m_currentTime, value, &AudioPlayerManager::currentTimeChanged);
    if (!sameProgress(progress, playbackProgress())) {
        emit playbackProgressChanged();
    }
}

void AudioPlayerManager::setDuration(double value) {
    const double progress = playbackProgress();
    assign(m_duration, value, &AudioPlayerManager::durationChanged);
    if (!sameProgress(progress, playbackProgress())) {
        emit playbackProgressChanged();
    }
}

void AudioPlayerManager::followRate(float rate) {
    // Rates that are not listed speeds leave m_currentSpeed unchanged.
    if (const auto speed = speedMatching(rate)) {
        assign(m_currentSpeed, *speed, &AudioPlayerManager::currentSpeedChanged);
    }
}

void AudioPlayerManager::setPlaybackRate(float value) {
    assign(m_playbackRate, value, &AudioPlayerManager::playbackRateChanged);
}
