#pragma once

#include "core/Replaceable.h"

#include <QByteArray>
#include <QString>

#include <memory>

// The desktop's Secret Service: the secret stored with the attributes
// service and account. A lookup blocks (it talks to another process and may
// wait for the user): call it off the GUI thread. Safe to call from any
// thread.
class SecretStore {
public:
    enum class Status {
        found,       // the item is there and unlocked: `secret` holds it
        absent,      // no such item
        locked,      // the item is there but its collection is locked
        unavailable, // no session bus or no Secret Service
    };
    struct Lookup {
        Status status = Status::unavailable;
        QByteArray secret; // "" for an item stored with an empty secret
    };

    static SecretStore& current() { return Replaceable<SecretStore>::current(); }
    static std::unique_ptr<SecretStore> makeDefault();

    virtual ~SecretStore() = default;

    // With unlock, a locked item makes the Secret Service ask the user (its
    // own prompt), and the lookup waits for the answer; without, a locked
    // item reads as locked at once.
    virtual Lookup lookup(const QString& service, const QString& account, bool unlock) = 0;
};
