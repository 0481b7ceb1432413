#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

// The desktop's Secret Service (libsecret): a synchronous lookup of the secret
// stored with the attributes service and account. Any failure (no session bus,
// no Secret Service, a locked collection, no such item) reads as absent.
namespace SecretStore {
std::optional<QByteArray> lookup(const QString& service, const QString& account);
} // namespace SecretStore
