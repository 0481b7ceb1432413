#pragma once

#include "platform/AudioEngine.h"

#include <QStringList>

// An audio engine that plays nothing: it records what it was asked to do and
// sends the events a test tells it to. Like the real one it loads at rate
// 1.0, reports rate 0 while not playing, clamps seeks to the duration and
// emits nothing for a load that was replaced.
class FakeAudioEngine : public AudioEngine {
    Q_OBJECT

public:
    using AudioEngine::AudioEngine;

    // A fake put into the shared player, which owns it.
    static FakeAudioEngine& installInSharedPlayer();

    // What was asked, in order: "load <url>", "unload", "play", "pause",
    // "rate <r>", "seek <s>", "ticks <ms>", "ticks off".
    QStringList calls() const { return m_calls; }
    void clearCalls() { m_calls.clear(); }
    QUrl loadedUrl() const { return m_url; }
    bool isObserving() const { return m_observing; }
    int tickInterval() const { return m_tickInterval; }
    bool isPlayingNow() const { return m_playing; }

    // Events of the current load.
    void completeLoad(double duration);
    void failLoad(const QString& message, Failure failure = Failure::file);
    void changeDuration(double seconds);
    // Playback reaches the end: the position moves to the duration.
    void reachEnd();
    // The position moves; a tick follows while observing.
    void advanceTo(double seconds);
    // The position moves between two ticks.
    void moveWithoutTick(double seconds) { m_position = seconds; }
    // Whether a seek reports its new position at once (the real engine
    // waits for its next tick).
    bool ticksOnSeek = true;
    void setVolume(double volume) { m_volume = volume; }
    void setMuted(bool muted) { m_muted = muted; }

    void load(const QUrl& url) override;
    void unload() override;
    bool isLoaded() const override { return m_loaded; }
    void play() override;
    void pause() override;
    void setRate(double rate) override;
    double rate() const override { return m_playing ? m_rate : 0.0; }
    void seek(double seconds) override;
    double position() const override { return m_position; }
    double duration() const override { return m_duration; }
    double volume() const override { return m_volume; }
    bool isMuted() const override { return m_muted; }
    void startPositionTicks(int intervalMs) override;
    void stopPositionTicks() override;

private:
    QStringList m_calls;
    QUrl m_url;
    bool m_loaded = false;
    bool m_ready = false;
    bool m_playing = false;
    double m_rate = 1.0;
    double m_position = 0.0;
    double m_duration = 0.0;
    double m_volume = 1.0;
    bool m_muted = false;
    bool m_observing = false;
    int m_tickInterval = 0;
    quint64 m_generation = 0;
};
