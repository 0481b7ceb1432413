/*
 * Looks up a secret by key under the given service, or under serviceName when none is given. It
 * returns the secret only when its bytes decode as valid UTF-8.
 */
#include "services/app/KeychainService.h"

#include "platform/SecretStore.h"

#include <QStringDecoder>

std::optional<QString> KeychainService::get(const QString& key,
                                            const std::optional<QString>& service) const {
    const auto data = SecretStore::lookup(service.value_or(serviceName), key);
    if (!data) {
        return std::nullopt;
    }
    // A stateless decoder judges the whole buffer in one pass, so any invalid sequence sets
    // hasError and a binary secret reads as none.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString text = decoder.decode(*data);
    if (decoder.hasError()) {
        return std::nullopt;
    }
    return text;
}
