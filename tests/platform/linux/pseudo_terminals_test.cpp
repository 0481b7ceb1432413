#include "platform/linux/PseudoTerminals.h"
#include "support/Wait.h"

#include <QProcess>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

namespace {

// `script` (util-linux) holds the master side of a pseudo-terminal for the
// command it runs, as a terminal does.
const QString underATerminal = QStringLiteral("script -q -c 'sleep 600' /dev/null");

class Processes {
public:
    ~Processes() {
        for (QProcess* process : m_started) {
            process->kill();
            process->waitForFinished(3000);
            delete process;
        }
    }
    qint64 start(const QString& command) {
        auto* process = new QProcess;
        m_started << process;
        // `; :` keeps the shell as the parent of what it runs.
        process->start(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), command + " ; :"});
        EXPECT_TRUE(process->waitForStarted(5000));
        return process->processId();
    }

private:
    QList<QProcess*> m_started;
};

// Whether a child of `pid` holding a pseudo-terminal is up yet.
bool scriptRunsUnder(qint64 pid) {
    return PseudoTerminals::heldBy(pid).value_or(false);
}

} // namespace

TEST(PseudoTerminalsTest, APseudoTerminalIsFoundInTheProcessOrWhatItStarted) {
    Processes processes;
    // The process itself: this test, once it opens one.
    EXPECT_EQ(PseudoTerminals::heldBy(getpid()), false);
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    EXPECT_EQ(PseudoTerminals::heldBy(getpid()), true);
    ::close(master);
    EXPECT_EQ(PseudoTerminals::heldBy(getpid()), false);

    // Opened through the devpts instance's own multiplexer, as where
    // /dev/ptmx links to it (containers).
    const int instanceMaster = ::open("/dev/pts/ptmx", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (instanceMaster >= 0) {
        EXPECT_EQ(PseudoTerminals::heldBy(getpid()), true);
        ::close(instanceMaster);
    } else {
        // Mode 000 where the system mounts it so: only root opens it.
        EXPECT_NE(geteuid(), 0u) << "root could not open /dev/pts/ptmx";
    }

    // One it started, two levels down (the shell, then script).
    const qint64 shell = processes.start(underATerminal);
    EXPECT_TRUE(waitUntil([&] { return scriptRunsUnder(shell); }));

    // A program running no terminal, nor starting one.
    const qint64 plain = processes.start(QStringLiteral("sleep 600"));
    EXPECT_EQ(PseudoTerminals::heldBy(plain), false);
}

TEST(PseudoTerminalsTest, AProcessThatCannotBeLookedIntoIsUnknown) {
    EXPECT_EQ(PseudoTerminals::heldBy(0), std::nullopt);
    EXPECT_EQ(PseudoTerminals::heldBy(-1), std::nullopt);
    // No such process (pids stop well below this).
    EXPECT_EQ(PseudoTerminals::heldBy(std::numeric_limits<int>::max()), std::nullopt);
}
