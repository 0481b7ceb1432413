#pragma once

#include <QString>

// One Lectoria per profile: an exclusive lock on "Lectoria.lock" beside the
// settings, held for as long as the object lives. Two processes that each
// keep their own copy of the settings, the cache index and the library lose
// each other's writes, so only the holder may touch the stores.
//
// The lock is an advisory flock(2): the kernel drops it when its holder ends,
// however it ends (kill -9 included), so a stale lock never stays behind. It
// is not handed to programs Lectoria starts.
class ProfileLock {
public:
    enum class State {
        held,        // this process holds the lock
        busy,        // another process holds it
        unavailable, // the lock file could not be opened; error() says why
    };

    // Takes the lock, waiting up to `waitMs` for a holder that is ending.
    explicit ProfileLock(int waitMs = 0);
    ~ProfileLock();
    ProfileLock(const ProfileLock&) = delete;
    ProfileLock& operator=(const ProfileLock&) = delete;

    State state() const { return m_state; }
    QString error() const { return m_error; }

    // $XDG_CONFIG_HOME/Lectoria/Lectoria.lock, read afresh.
    static QString filePath();

private:
    int m_fd = -1;
    State m_state = State::unavailable;
    QString m_error;
};
