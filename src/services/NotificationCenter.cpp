#include "services/NotificationCenter.h"

#include "platform/Singletons.h"

NotificationCenter& NotificationCenter::defaultCenter() {
    return Singletons::get<NotificationCenter>();
}
