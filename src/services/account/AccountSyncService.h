#pragma once

#include <QFuture>
#include <QObject>
#include <QString>

class Singletons;

// Keeps the linked account in step with the web backend. Its outcome is
// recorded in AppState.accountSyncStatus; callers are never failed.
class AccountSyncService : public QObject {
    Q_OBJECT
public:
    static AccountSyncService& shared();
    ~AccountSyncService() override;

    QFuture<void> syncAccountData(const QString& email);

private:
    friend class Singletons;
    AccountSyncService();
};
