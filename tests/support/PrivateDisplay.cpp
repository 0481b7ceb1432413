/*
 * Starts an Xvfb server in a forked child and learns its display number through a pipe handed over
 * with -displayfd, returning it as ":N". The child arranges to be signalled when the test process
 * dies, silences its output and runs Xvfb. The parent reads the pipe until it sees a newline, a
 * timeout or end of file. The destructor sends SIGTERM and reaps the child.
 */
#include "support/PrivateDisplay.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr int startTimeoutMs = 30000;

// Reads the display number Xvfb writes once it is ready, up to its newline.
QByteArray readDisplayNumber(int fd, QByteArray* error) {
    QByteArray number;
    for (;;) {
        pollfd ready{fd, POLLIN, 0};
        // The 30 s limit restarts with every poll, so a number that arrives in several small
        // writes can stretch the total wait beyond it.
        const int polled = ::poll(&ready, 1, startTimeoutMs);
        if (polled < 0 && errno == EINTR) {
            continue;
        }
        if (polled <= 0) {
            *error = "Xvfb did not report a display within 30 s";
            return {};
        }
        char buffer[16];
        const ssize_t count = ::read(fd, buffer, sizeof buffer);
        if (count < 0 && errno == EINTR) {
            continue;
        }
        // End of file means every write end is closed, for example because Xvfb exited or because
        // exec failed and the child exited with 127.
        if (count <= 0) {
            *error = "Xvfb ended before it reported a display";
            return {};
        }
        number.append(buffer, count);
        if (const qsizetype end = number.indexOf('\n'); end >= 0) {
            return number.left(end).trimmed();
        }
    }
}

} // namespace

PrivateDisplay::~PrivateDisplay() {
    if (m_pid > 0) {
        ::kill(m_pid, SIGTERM);
        ::waitpid(m_pid, nullptr, 0);
    }
}

QByteArray PrivateDisplay::start(QByteArray* error, const QByteArray& screen) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        *error = QByteArray("pipe: ") + std::strerror(errno);
        return {};
    }
    // Taken before fork so the child can tell whether the parent died before prctl took effect.
    const pid_t parent = ::getpid();
    m_pid = ::fork();
    if (m_pid < 0) {
        *error = QByteArray("fork: ") + std::strerror(errno);
        ::close(fds[0]);
        ::close(fds[1]);
        return {};
    }
    if (m_pid == 0) {
        // The server goes when the test process goes, however it ends.
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (::getppid() != parent) {
            ::_exit(1);
        }
        ::close(fds[0]);
        ::fcntl(fds[1], F_SETFD, 0); // inherited by Xvfb
        const QByteArray fd = QByteArray::number(fds[1]);
        // Quiet: Xvfb's notices would be mistaken for the test's output.
        const int devNull = ::open("/dev/null", O_WRONLY);
        if (devNull >= 0) {
            ::dup2(devNull, STDOUT_FILENO);
            ::dup2(devNull, STDERR_FILENO);
        }
        ::execlp("Xvfb", "Xvfb", "-displayfd", fd.constData(), "-screen", "0", screen.constData(),
                 "-nolisten", "tcp", "-noreset", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(fds[1]);
    // The parent closed its own write end just above. Without that, the read would never see end
    // of file if Xvfb dies.
    const QByteArray number = readDisplayNumber(fds[0], error);
    ::close(fds[0]);
    return number.isEmpty() ? QByteArray() : ":" + number;
}
