/*
 * Builds the analytics holder, binding it to the three services it is given and dating the install
 * from the current UTC clock, anew for each construction.
 */
#include "services/account/AnalyticsService.h"

AnalyticsService::AnalyticsService(SupabaseService& supabaseService,
                                   UsageTrackingService& usageTracking, UserDefaults& defaults,
                                   QObject* parent)
    : QObject(parent)
    , m_supabaseService(supabaseService)
    , m_usageTracking(usageTracking)
    , m_defaults(defaults)
    , m_installDate(QDateTime::currentDateTimeUtc()) {}
