#pragma once

#include <QString>

#include <optional>

// Reads passwords from the desktop's Secret Service. Stores nothing and keeps
// no state, so it can be used from any thread.
class KeychainService {
public:
    inline static const QString serviceName = QStringLiteral("com.lectoria.app");

    // The password stored for `key` under `service` (serviceName when none),
    // or none for every kind of failure, including data that is not UTF-8.
    std::optional<QString> get(const QString& key,
                               const std::optional<QString>& service = std::nullopt) const;
};
