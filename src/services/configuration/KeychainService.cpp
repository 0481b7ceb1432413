/*
 * Reads a secret through SecretStore and reports one of four outcomes: found, absent, locked or
 * unavailable. get is read() without unlocking, reduced to the value when the status is found.
 */
#include "services/configuration/KeychainService.h"

#include "platform/SecretStore.h"

#include <QStringDecoder>

std::optional<QString> KeychainService::get(const QString& key,
                                            const std::optional<QString>& service) const {
    const KeychainRead stored = read(key, false, service);
    return stored.isFound() ? std::optional<QString>(stored.value) : std::nullopt;
}

KeychainRead KeychainService::read(const QString& key, bool unlock,
                                   const std::optional<QString>& service) const {
    using Status = SecretStore::Status;
    const SecretStore::Lookup lookup =
        SecretStore::current().lookup(service.value_or(serviceName), key, unlock);
    switch (lookup.status) {
    case Status::found:
        break;
    case Status::absent:
        return KeychainRead::absent();
    case Status::locked:
        return KeychainRead::locked();
    case Status::unavailable:
        // Returns the default KeychainRead, whose status is unavailable and whose value is empty.
        return {};
    }
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString text = decoder.decode(lookup.secret);
    // Undecodable bytes report as absent rather than unavailable, so callers treat them like a
    // missing key.
    if (decoder.hasError()) {
        return KeychainRead::absent();
    }
    return KeychainRead::found(text);
}
