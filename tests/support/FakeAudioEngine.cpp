/*
 * Test-side calls such as completeLoad, failLoad, reachEnd and advanceTo change the fake's state
 * and emit the engine's signals, while the AudioEngine overrides log each request in m_calls and
 * move the same state. m_ready holds play and seek back until completeLoad, and m_generation grows
 * with each load and unload so a finished queued by seek is dropped once a newer load or unload
 * came.
 */
#include "support/FakeAudioEngine.h"

#include "services/playback/AudioPlayerManager.h"

#include <QMetaObject>

#include <algorithm>
#include <memory>

namespace {
QString number(double value) {
    return QString::number(value, 'g', 10);
}
} // namespace

// The reference is taken before the engine moves into the player, which owns it from then on.
FakeAudioEngine& FakeAudioEngine::installInSharedPlayer() {
    auto engine = std::make_unique<FakeAudioEngine>();
    FakeAudioEngine& fake = *engine;
    AudioPlayerManager::shared().setEngine(std::move(engine));
    return fake;
}

// Ready is set before the duration changes, so a durationChanged handler already sees the load as
// ready.
void FakeAudioEngine::completeLoad(double duration) {
    m_ready = true;
    changeDuration(duration);
    emit ready();
}

void FakeAudioEngine::failLoad(const QString& message, Failure failure) {
    m_loaded = false;
    m_ready = false;
    m_playing = false;
    emit failed(message, failure);
}

void FakeAudioEngine::changeDuration(double seconds) {
    if (seconds != m_duration) {
        m_duration = seconds;
        emit durationChanged(seconds);
    }
}

// A last tick goes out only while observing and if playback was running; finished is emitted
// either way.
void FakeAudioEngine::reachEnd() {
    m_position = m_duration;
    const bool wasPlaying = m_playing;
    m_playing = false;
    if (m_observing && wasPlaying) {
        emit positionTick(m_position);
    }
    emit finished();
}

void FakeAudioEngine::advanceTo(double seconds) {
    m_position = seconds;
    if (m_observing) {
        emit positionTick(seconds);
    }
}

void FakeAudioEngine::load(const QUrl& url) {
    m_calls << QStringLiteral("load ") + url.toString();
    ++m_generation;
    m_url = url;
    m_loaded = true;
    m_ready = false;
    m_playing = false;
    m_rate = 1.0;
    m_position = 0.0;
    m_duration = 0.0;
}

void FakeAudioEngine::unload() {
    m_calls << QStringLiteral("unload");
    ++m_generation;
    m_loaded = false;
    m_ready = false;
    m_playing = false;
    m_position = 0.0;
    m_duration = 0.0;
}

// Logged, but ignored until completeLoad.
void FakeAudioEngine::play() {
    m_calls << QStringLiteral("play");
    if (m_ready) {
        m_playing = true;
    }
}

void FakeAudioEngine::pause() {
    m_calls << QStringLiteral("pause");
    m_playing = false;
}

void FakeAudioEngine::setRate(double rate) {
    m_calls << QStringLiteral("rate ") + number(rate);
    m_rate = rate;
}

// Logged even when ignored before ready. The position is clamped: with duration 60, seek 75 gives
// 60 and seek -3 gives 0; while the duration is 0 there is no upper bound.
void FakeAudioEngine::seek(double seconds) {
    m_calls << QStringLiteral("seek ") + number(seconds);
    if (!m_ready) {
        return;
    }
    m_position = std::max(seconds, 0.0);
    if (m_duration > 0) {
        m_position = std::min(m_position, m_duration);
    }
    if (m_observing && ticksOnSeek) {
        emit positionTick(m_position);
    }
    if (m_duration > 0 && m_position >= m_duration && m_playing) {
        // Like the real engine: the end arrives as an event of its own.
        m_playing = false;
        const quint64 expected = m_generation;
        // finished goes out from the event loop, after seek has returned.
        QMetaObject::invokeMethod(
            this,
            [this, expected] {
                if (expected == m_generation) {
                    emit finished();
                }
            },
            Qt::QueuedConnection);
    }
}

void FakeAudioEngine::startPositionTicks(int intervalMs) {
    m_calls << QStringLiteral("ticks ") + QString::number(intervalMs);
    m_observing = true;
    m_tickInterval = intervalMs;
}

void FakeAudioEngine::stopPositionTicks() {
    m_calls << QStringLiteral("ticks off");
    m_observing = false;
}
