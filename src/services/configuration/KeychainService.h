#pragma once

#include <QString>

#include <optional>

// What the keyring holds for one key.
struct KeychainRead {
    enum class Status { found, absent, locked, unavailable };
    Status status = Status::unavailable;
    QString value; // when found

    static KeychainRead found(const QString& value) { return {Status::found, value}; }
    static KeychainRead absent() { return {Status::absent, {}}; }
    static KeychainRead locked() { return {Status::locked, {}}; }
    bool isFound() const { return status == Status::found; }
    bool isLocked() const { return status == Status::locked; }
};

// Reads passwords from the desktop's Secret Service. Stores nothing and keeps
// no state, so it can be used from any thread; it blocks, so not from the GUI
// thread.
class KeychainService {
public:
    inline static const QString serviceName = QStringLiteral("com.lectoria.app");

    // The password stored for `key` under `service` (serviceName when none),
    // or none for every kind of failure, including data that is not UTF-8.
    std::optional<QString> get(const QString& key,
                               const std::optional<QString>& service = std::nullopt) const;

    // The same, telling a locked keyring from an absent key. With unlock, a
    // locked keyring is asked to unlock (the desktop prompts the user) and
    // the read waits for the answer. Data that is not UTF-8 reads as absent.
    KeychainRead read(const QString& key, bool unlock,
                      const std::optional<QString>& service = std::nullopt) const;
};
