#include "services/AccountSyncService.h"

#include "platform/Singletons.h"

AccountSyncService& AccountSyncService::shared() {
    return Singletons::get<AccountSyncService>();
}

AccountSyncService::AccountSyncService() = default;

AccountSyncService::~AccountSyncService() = default;

QFuture<void> AccountSyncService::syncAccountData(const QString&) {
    return QtFuture::makeReadyFuture();
}
