/*
 * Declares a QObject that exposes an optional current session, a list of past sessions, a list of
 * activity events and an install date through const getters. Two signals are declared for changes
 * to the current session and to the history.
 */
#pragma once

#include "models/account/AnalyticsRecords.h"

#include <QDateTime>
#include <QList>
#include <QObject>
#include <QString>

#include <optional>

class SupabaseService;
class UsageTrackingService;
class UserDefaults;

// Holds analytics sessions and activity events for observers. Only the
// holder exists: nothing records, uploads or reads them yet, and nothing in
// the application makes one.
class AnalyticsService : public QObject {
    Q_OBJECT
public:
    // Static and public, so one set of key names is shared by every instance and by any code that
    // reads the same settings.
    inline static const QString sessionHistoryKey = QStringLiteral("analyticsSessionHistory");
    inline static const QString userActivityKey = QStringLiteral("analyticsUserActivity");
    inline static const QString installDateKey = QStringLiteral("analyticsInstallDate");

    AnalyticsService(SupabaseService& supabaseService, UsageTrackingService& usageTracking,
                     UserDefaults& defaults, QObject* parent = nullptr);

    // Each getter returns a reference to the member itself, so a caller that keeps it sees later
    // changes and must not keep it past this object's life.
    const std::optional<AnalyticsSession>& currentSession() const { return m_currentSession; }
    const QList<AnalyticsSession>& sessionHistory() const { return m_sessionHistory; }
    const QList<UserActivityEvent>& userActivityEvents() const { return m_userActivityEvents; }
    const QDateTime& installDate() const { return m_installDate; }

signals:
    void currentSessionChanged();
    void sessionHistoryChanged();

private:
    std::optional<AnalyticsSession> m_currentSession;
    QList<AnalyticsSession> m_sessionHistory;
    // References, not owned, so the services passed to the constructor must outlive this object.
    SupabaseService& m_supabaseService;
    UsageTrackingService& m_usageTracking;
    UserDefaults& m_defaults;
    QList<UserActivityEvent> m_userActivityEvents;
    QDateTime m_installDate;
};
