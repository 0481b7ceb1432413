/*
 * Returns the NotificationCenter held by Singletons, its only permitted constructor.
 */
#include "services/announcements/NotificationCenter.h"

#include "core/Singletons.h"

NotificationCenter& NotificationCenter::defaultCenter() {
    return Singletons::get<NotificationCenter>();
}
