/*
 * Keeps secrets in a map keyed by service and account joined with a slash, and answers lookups as
 * a locked keyring would. install hands ownership to the replaceable SecretStore slot and returns
 * a reference that stays valid while that slot holds the fake.
 */
#include "support/FakeSecretStore.h"

FakeSecretStore& FakeSecretStore::install() {
    auto fake = std::make_unique<FakeSecretStore>();
    FakeSecretStore& installed = *fake;
    Replaceable<SecretStore>::replace(std::move(fake));
    return installed;
}

void FakeSecretStore::store(const QString& account, const QByteArray& secret,
                            const QString& service) {
    std::lock_guard lock(m_mutex);
    m_items.insert(service + u'/' + account, secret);
}

void FakeSecretStore::setLocked(bool locked) {
    std::lock_guard lock(m_mutex);
    m_locked = locked;
}

void FakeSecretStore::setUnlockAnswer(bool unlocks) {
    std::lock_guard lock(m_mutex);
    m_unlocks = unlocks;
}

SecretStore::Lookup FakeSecretStore::lookup(const QString& service, const QString& account,
                                            bool unlock) {
    ++m_lookups;
    std::lock_guard lock(m_mutex);
    const auto item = m_items.constFind(service + u'/' + account);
    if (item == m_items.constEnd()) {
        return {Status::absent, {}};
    }
    // A missing item returns before this point, so it is never counted as an unlock request. If
    // the store is locked, unlock is asked and the answer is false, one request is counted and the
    // lookup returns locked. With the answer true, the store stays unlocked for later lookups too.
    if (m_locked && unlock) {
        ++m_unlockRequests;
        m_locked = !m_unlocks;
    }
    if (m_locked) {
        return {Status::locked, {}};
    }
    return {Status::found, *item};
}
