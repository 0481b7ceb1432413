#include "platform/ProfileLock.h"
#include "support/DiskFaults.h"
#include "support/StoreFaults.h"
#include "support/TestEnvironment.h"

#include <gtest/gtest.h>

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <thread>

#include <cerrno>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

// One Lectoria per profile. The lock is taken in this process (an flock on
// a file description of its own conflicts with another of the same process
// as with another process's).
class ProfileLockTest : public IsolatedTest {
protected:
    // The state a lock taken on another thread, waiting up to waitMs, ends
    // in; none when it has not ended after 20 s: `letGo` then ends the
    // holder, so that the taker ends, and the test fails instead of hanging.
    static std::optional<ProfileLock::State> stateOfATaker(int waitMs,
                                                           const std::function<void()>& letGo) {
        auto taking =
            std::async(std::launch::async, [waitMs] { return ProfileLock(waitMs).state(); });
        if (taking.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
            letGo();
            taking.wait();
            return std::nullopt;
        }
        return taking.get();
    }
};

TEST_F(ProfileLockTest, OneHolderAtATimeAndTheNextOnceItEnds) {
    auto first = std::make_unique<ProfileLock>();
    ASSERT_EQ(first->state(), ProfileLock::State::held) << first->error().toStdString();
    EXPECT_EQ(stateOfATaker(0, [&first] { first.reset(); }), ProfileLock::State::busy);
    first.reset();
    const ProfileLock third;
    EXPECT_EQ(third.state(), ProfileLock::State::held);
}

// A Lectoria that is ending still holds the lock for a moment: the next one
// waits for it rather than giving up at once.
TEST_F(ProfileLockTest, ATakerWaitsForAHolderThatIsEnding) {
    auto holder = std::make_unique<ProfileLock>();
    ASSERT_EQ(holder->state(), ProfileLock::State::held);
    const int triesBefore = DiskFaults::busyLockTries();
    // Ends the holder once the taker has found it there.
    std::thread ending([&holder, triesBefore] {
        QDeadlineTimer limit(20'000);
        while (DiskFaults::busyLockTries() == triesBefore && !limit.hasExpired()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        holder.reset();
    });
    // The thread above lets go within 20 s in any case.
    const std::optional<ProfileLock::State> state = stateOfATaker(20'000, [] {});
    ending.join();
    EXPECT_GT(DiskFaults::busyLockTries(), triesBefore) << "the taker never found the holder";
    EXPECT_EQ(state, ProfileLock::State::held);
}

// A holder that stays is waited for only up to the taker's limit.
TEST_F(ProfileLockTest, AHolderThatStaysIsWaitedForUpToTheLimit) {
    auto holder = std::make_unique<ProfileLock>();
    ASSERT_EQ(holder->state(), ProfileLock::State::held);
    EXPECT_EQ(stateOfATaker(300, [&holder] { holder.reset(); }), ProfileLock::State::busy)
        << "none: the taker waited past its limit of 0.3 s";
}

// A program Lectoria starts (a player, a browser) does not inherit the
// lock: once Lectoria ends, the next one takes it though the program runs on.
TEST_F(ProfileLockTest, AProgramStartedByTheHolderDoesNotKeepTheLock) {
    auto holder = std::make_unique<ProfileLock>();
    ASSERT_EQ(holder->state(), ProfileLock::State::held);
    // Both ends close at exec: the read end sees the end of the pipe once
    // the child is the program, whatever the spawn waited for.
    int started[2] = {-1, -1};
    ASSERT_EQ(::pipe2(started, O_CLOEXEC), 0);
    pid_t child = 0;
    const char* const arguments[] = {"sleep", "60", nullptr};
    const int spawned =
        ::posix_spawnp(&child, "sleep", nullptr, nullptr, const_cast<char**>(arguments), environ);
    ::close(started[1]);
    char byte = 0;
    while (spawned == 0 && ::read(started[0], &byte, 1) < 0 && errno == EINTR) {
    }
    ::close(started[0]);
    ASSERT_EQ(spawned, 0);
    holder.reset();
    const ProfileLock next;
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    EXPECT_EQ(next.state(), ProfileLock::State::held);
}

// The lock file is the owner's alone, in a folder of the owner's alone; a
// link in its place is not followed, and a file that cannot be opened is
// told apart from a holder.
TEST_F(ProfileLockTest, TheLockFileIsTheOwnersOwnAndNoLinkIsFollowed) {
    const QString path = ProfileLock::filePath();
    EXPECT_EQ(QFileInfo(path).absolutePath(), configDir() + QStringLiteral("/Lectoria"));
    {
        const ProfileLock lock;
        ASSERT_EQ(lock.state(), ProfileLock::State::held);
        EXPECT_EQ(modeOf(path), 0600);
        EXPECT_EQ(modeOf(QFileInfo(path).absolutePath()), 0700);
    }

    ASSERT_TRUE(QFile::remove(path));
    const QString elsewhere = homeDir() + QStringLiteral("/elsewhere.lock");
    ASSERT_TRUE(QFile::link(elsewhere, path));
    {
        const ProfileLock lock;
        EXPECT_EQ(lock.state(), ProfileLock::State::unavailable);
        EXPECT_FALSE(lock.error().isEmpty());
    }
    EXPECT_FALSE(QFileInfo::exists(elsewhere)) << "the link was followed";

    ASSERT_TRUE(QFile::remove(path));
    ASSERT_TRUE(QFile(path).open(QIODevice::WriteOnly));
    ASSERT_EQ(::chmod(QFile::encodeName(path).constData(), 0), 0);
    const ModesBind modes;
    const ProfileLock lock;
    EXPECT_EQ(lock.state(), ProfileLock::State::unavailable);
    EXPECT_FALSE(lock.error().isEmpty());
}

} // namespace
