#include "services/account/AccountSyncService.h"

#include "core/Async.h"
#include "core/Singletons.h"

AccountSyncService& AccountSyncService::shared() {
    return Singletons::get<AccountSyncService>();
}

AccountSyncService::AccountSyncService() = default;

AccountSyncService::~AccountSyncService() = default;

QFuture<void> AccountSyncService::syncAccountData(const QString&) {
    return readyFuture();
}
