#include "platform/ProfileLock.h"

#include "core/AtomicFile.h"
#include "platform/UserDefaults.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QFileInfo>
#include <QThread>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace {

constexpr int retryMs = 20;

QString reasonFor(int error) {
    return QString::fromLocal8Bit(std::strerror(error));
}

} // namespace

QString ProfileLock::filePath() {
    return QFileInfo(UserDefaults::defaultFilePath()).absolutePath() +
           QStringLiteral("/Lectoria.lock");
}

ProfileLock::ProfileLock(int waitMs) {
    const QString path = filePath();
    // A folder the user made read-only may still hold the lock file: the
    // open says whether it does.
    const std::optional<QString> refusal =
        AtomicFile::makeFolder(QFileInfo(path).absolutePath(), AtomicFile::Access::ownerOnly);
    m_fd = ::open(QFile::encodeName(path).constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW,
                  0600);
    if (m_fd < 0) {
        m_error = refusal.value_or(reasonFor(errno));
        return;
    }
    const QDeadlineTimer deadline(waitMs);
    while (::flock(m_fd, LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        if (error == EINTR) {
            continue;
        }
        if (error != EWOULDBLOCK) {
            m_error = reasonFor(error);
            return;
        }
        if (deadline.hasExpired()) {
            m_state = State::busy;
            return;
        }
        // flock has no wait with a limit; a holder that is ending lets go
        // within moments.
        QThread::msleep(retryMs);
    }
    m_state = State::held;
}

ProfileLock::~ProfileLock() {
    if (m_fd >= 0) {
        ::close(m_fd);
    }
}
