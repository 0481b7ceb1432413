#pragma once

#include "models/usage/UsageStats.h"

#include <QObject>
#include <QString>

class Clock;

// Keeps the lifetime listening statistics in the user defaults under
// "usageStats", saving after every change. GUI thread, except
// trackAudioSaved(), which may be called from any thread.
class UsageTracker : public QObject {
    Q_OBJECT

public:
    inline static const QString statsKey = QStringLiteral("usageStats");

    static UsageTracker& shared();

    // What dates a reset (the system clock until then).
    void setClock(Clock& clock) { m_clock = &clock; }

    const UsageStats& stats() const { return m_stats; }

    void trackPlaybackTime(double duration);
    void trackSpeedChange(double newSpeed);
    void trackAudioSaved();
    void trackDownload();
    // A read-aloud or summary that reached the player: one article read, its
    // source text's words processed.
    void trackArticleProcessed(qint64 words);
    // A podcast made, by the shortcut or from the player.
    void trackPodcastGenerated();
    // A spoken question sent for an answer.
    void trackQuestionAsked();
    void resetStats();
    void save();

private:
    friend class Singletons;
    // Loads the stored statistics; fresh ones when there are none or they do
    // not decode.
    UsageTracker();

    void load();

    Clock* m_clock;
    UsageStats m_stats;
};
