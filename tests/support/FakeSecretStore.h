#pragma once

#include "platform/SecretStore.h"

#include <QByteArray>
#include <QMap>
#include <QString>

#include <atomic>
#include <mutex>
#include <optional>

// A keyring in memory, with a lock: a locked keyring reads as locked, and a
// lookup that may unlock asks the "user", who unlocks it or not
// (setUnlockAnswer). Lookups come from worker threads.
class FakeSecretStore : public SecretStore {
public:
    // Installs a fake for the rest of the test and returns it.
    static FakeSecretStore& install();

    void store(const QString& account, const QByteArray& secret,
               const QString& service = QStringLiteral("com.lectoria.app"));
    void setLocked(bool locked);
    // Whether the user unlocks when asked (not, unless told).
    void setUnlockAnswer(bool unlocks);
    int unlockRequests() const { return m_unlockRequests; }
    int lookups() const { return m_lookups; }

    Lookup lookup(const QString& service, const QString& account, bool unlock) override;

private:
    mutable std::mutex m_mutex;
    QMap<QString, QByteArray> m_items; // "service/account"
    bool m_locked = false;
    bool m_unlocks = false;
    std::atomic<int> m_unlockRequests = 0;
    std::atomic<int> m_lookups = 0;
};
