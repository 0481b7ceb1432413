/*
 * Keeps one UsageStats value in memory, read once from the user defaults as the tracker is built
 * and written back whole after every change. Each track call adds to its counters and then calls
 * save(), so nothing waits for a later flush. trackAudioSaved posts itself to the GUI thread when
 * called from elsewhere, and resetStats replaces every counter with fresh ones dated by the clock
 * set through setClock.
 */
#include "services/usage/UsageTracker.h"

#include "core/Clock.h"
#include "core/Log.h"
#include "core/MainThread.h"
#include "core/Singletons.h"
#include "platform/UserDefaults.h"

#include <QCoreApplication>

UsageTracker& UsageTracker::shared() {
    return Singletons::get<UsageTracker>();
}

UsageTracker::UsageTracker()
    : m_clock(&Clock::system()) {
    // Created on first use, which may be a worker thread's; it still belongs
    // to the GUI thread.
    if (auto* app = QCoreApplication::instance(); app && thread() != app->thread()) {
        // The object's thread becomes the GUI thread's, so calls posted with it as context run
        // there.
        moveToThread(app->thread());
    }
    load();
}

void UsageTracker::load() {
    const auto data = UserDefaults::standard().data(statsKey);
    // No stored data: the default-constructed statistics stay.
    if (!data) {
        return;
    }
    // Data that does not decode is ignored without a message, and the defaults stay.
    if (const auto stored = UsageStats::decode(*data)) {
        m_stats = *stored;
    }
}

void UsageTracker::save() {
    UserDefaults::standard().set(statsKey, m_stats.encode());
}

void UsageTracker::trackPlaybackTime(double duration) {
    m_stats.totalListeningTime += duration;
    save();
}

void UsageTracker::trackSpeedChange(double newSpeed) {
    m_stats.playbackSpeedSum += newSpeed;
    // Kept as a running sum and count from which a mean follows: speeds 1.0 then 1.5 leave a sum
    // of 2.5 and a count of 2.
    m_stats.playbackSpeedCount += 1;
    save();
}

void UsageTracker::trackAudioSaved() {
    // The library saves clips from a worker thread; the statistics are only
    // ever touched on the GUI thread.
    if (!MainThread::isCurrent()) {
        // The posted call re-enters this method on the GUI thread, where the check passes.
        MainThread::post(this, [this] { trackAudioSaved(); });
        return;
    }
    m_stats.totalSavedAudio += 1;
    save();
    Log::info(Log::Area::usage, QStringLiteral("📊 Tracked saved audio | Total: ") +
                                    QString::number(m_stats.totalSavedAudio));
}

void UsageTracker::trackDownload() {
    m_stats.totalDownloads += 1;
    save();
    Log::info(Log::Area::usage, QStringLiteral("📊 Tracked download | Total: ") +
                                    QString::number(m_stats.totalDownloads));
}

void UsageTracker::trackArticleProcessed(qint64 words) {
    m_stats.totalArticlesProcessed += 1;
    m_stats.totalWordsProcessed += words;
    save();
}

void UsageTracker::trackPodcastGenerated() {
    m_stats.totalPodcastsGenerated += 1;
    save();
}

void UsageTracker::trackQuestionAsked() {
    m_stats.totalQuestionsAsked += 1;
    save();
}

void UsageTracker::resetStats() {
    // Every counter back to zero, the reset moment recorded.
    m_stats = UsageStats();
    // Set after the fresh statistics replace the old, which would otherwise drop it.
    m_stats.lastResetDate = m_clock->now();
    save();
    Log::info(Log::Area::usage, QStringLiteral("📊 Stats reset"));
}
