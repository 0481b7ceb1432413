#include "services/usage/UsageLogStore.h"

#include "core/AtomicFile.h"
#include "core/Log.h"

#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QSet>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace {

QString lastError() {
    return QString::fromLocal8Bit(std::strerror(errno));
}

// The record of one line, or none when the line is no whole record.
std::optional<TTSUsageLog> recordOf(const QByteArray& line) {
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(line, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject()) {
        return std::nullopt;
    }
    return TTSUsageLog::fromJson(document.object());
}

// Writes all of `bytes`, or fails with errno set.
bool writeAll(int fd, const QByteArray& bytes) {
    qsizetype done = 0;
    while (done < bytes.size()) {
        const ssize_t written = ::write(fd, bytes.constData() + done, bytes.size() - done);
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            if (written == 0) {
                errno = ENOSPC;
            }
            return false;
        }
        done += written;
    }
    return true;
}

// Why a store that names no file is no first start: it is a link (or a chain
// of them) whose file would be in a folder that is not there, such as a
// folder of dotfiles not mounted. None for a file simply missing.
std::optional<QString> leadsNowhere(const QString& path) {
    const AtomicFile::Target file = AtomicFile::target(path);
    if (!file.refusal.isEmpty() || file.path == path) {
        return std::nullopt;
    }
    const QString folder = QFileInfo(file.path).absolutePath();
    struct stat info {};
    if (::stat(QFile::encodeName(folder).constData(), &info) == 0 && S_ISDIR(info.st_mode)) {
        return std::nullopt;
    }
    return QStringLiteral("it is a link into a folder that is not there, ") + folder;
}

// Whether what is written next at the end of the file starts a line: a line
// cut short there (a file left damaged) must not swallow it.
bool startsLine(int fd, off_t size) {
    char last = '\n';
    return size == 0 || ::pread(fd, &last, 1, size - 1) != 1 || last == '\n';
}

} // namespace

UsageLogStore::UsageLogStore(QString path, Unsaved unsaved, Holding holding)
    : m_path(std::move(path))
    , m_name(QFileInfo(m_path).fileName())
    , m_unsaved(std::move(unsaved))
    , m_holding(std::move(holding))
    , m_worker(std::make_unique<QThreadPool>()) {
    m_worker->setMaxThreadCount(1);
}

UsageLogStore::~UsageLogStore() {
    // Quitting: what a full disk held back gets its last chance.
    retry();
    m_worker->waitForDone();
    if (!m_unwritten.isEmpty()) {
        Log::error(Log::Area::usage,
                   QStringLiteral("❌ ") + QString::number(m_unwritten.count('\n')) +
                       QStringLiteral(" usage records could not be saved to ") + m_path);
    }
}

struct UsageLogStore::Read {
    QList<TTSUsageLog> logs;
    // Their lines, each with its line break.
    QByteArray good;
    qsizetype bad = 0;
    bool readable = true;
    QString reason;     // why it is not
    bool found = false; // a file was there, and read
    // Not readable because it leads nowhere: the records may be there
    // another time.
    bool nowhere = false;
};

UsageLogStore::Read UsageLogStore::readNow() {
    Read read;
    const AtomicFile::Contents file = AtomicFile::read(m_path);
    if (file.status == AtomicFile::Contents::Status::unreadable) {
        read.readable = false;
        read.reason = file.reason;
        return read;
    }
    if (file.status == AtomicFile::Contents::Status::missing) {
        if (const std::optional<QString> why = leadsNowhere(m_path)) {
            read.readable = false;
            read.nowhere = true;
            read.reason = *why;
            return read;
        }
    }
    read.found = file.status == AtomicFile::Contents::Status::read;
    read.good.reserve(file.bytes.size());
    qsizetype start = 0;
    while (start < file.bytes.size()) {
        qsizetype end = file.bytes.indexOf('\n', start);
        // A last line without its line break was cut short.
        const bool whole = end >= 0;
        if (!whole) {
            end = file.bytes.size();
        }
        const QByteArray line = file.bytes.mid(start, end - start);
        start = end + 1;
        if (line.trimmed().isEmpty()) {
            continue;
        }
        const std::optional<TTSUsageLog> log = whole ? recordOf(line) : std::nullopt;
        if (!log) {
            ++read.bad;
            continue;
        }
        read.logs.append(*log);
        read.good += line;
        read.good += '\n';
    }
    return read;
}

UsageLogStore::Loaded UsageLogStore::loadNow(const QByteArray& imported) {
    Loaded loaded;
    Read read = readNow();
    if (read.nowhere) {
        // Appended to once the folder is there; never replaced by what this
        // session alone knows.
        Log::error(Log::Area::usage,
                   QStringLiteral("❌ The usage records ") + m_path +
                       QStringLiteral(" cannot be read (") + read.reason +
                       QStringLiteral("): they are not replaced this session, and new records "
                                      "are added to them once the folder is there"));
        m_unread = read.reason;
    } else if (!read.readable) {
        Log::error(Log::Area::usage,
                   QStringLiteral("❌ The usage records ") + m_path +
                       QStringLiteral(" cannot be read (") + read.reason +
                       QStringLiteral("): new records are kept in memory for this session and the "
                                      "file is left as it is"));
        leaveAlone(QStringLiteral("it cannot be read: ") + read.reason);
    } else if (read.found && !AtomicFile::isWritable(m_path)) {
        // Made read-only: left as it is, mode and all.
        Log::error(Log::Area::usage,
                   QStringLiteral("❌ The usage records ") + m_path +
                       QStringLiteral(" are read-only: new records are kept in memory for this "
                                      "session and the file is left as it is"));
        leaveAlone(QStringLiteral("it is read-only"));
    } else {
        AtomicFile::keepOwnerOnly(m_path);
    }
    loaded.logs = std::move(read.logs);
    QByteArray good = std::move(read.good);
    const qsizetype bad = read.bad;
    if (bad > 0) {
        if (const std::optional<QString> copy = AtomicFile::keepDamaged(m_path)) {
            Log::warning(Log::Area::usage,
                         QStringLiteral("⚠️ Skipped ") + QString::number(bad) +
                             QStringLiteral(" usage records of \"") + m_name +
                             QStringLiteral("\" that cannot be read; kept a copy as ") + *copy);
        } else {
            Log::error(Log::Area::usage,
                       QStringLiteral("❌ The usage records ") + m_path +
                           QStringLiteral(" are damaged and could not be kept aside: new records "
                                          "are kept in memory for this session"));
            leaveAlone(QStringLiteral("it is damaged, and no copy of it could be kept aside"));
        }
    }
    QList<TTSUsageLog> moved;
    if (!imported.isEmpty()) {
        QSet<QUuid> stored;
        for (const TTSUsageLog& log : std::as_const(loaded.logs)) {
            stored.insert(log.id);
        }
        for (const TTSUsageLog& log : TTSUsageLog::decodeList(imported)) {
            if (!stored.contains(log.id)) {
                moved.append(log);
            }
        }
    }
    loaded.imported = moved.size();
    if (!moved.isEmpty()) {
        QByteArray lines;
        for (const TTSUsageLog& log : std::as_const(moved)) {
            if (const std::optional<QByteArray> line = log.toCompactJson()) {
                lines += *line;
                lines += '\n';
            }
        }
        good.prepend(lines);
        moved += loaded.logs;
        loaded.logs = std::move(moved);
    }
    // Written here, on the worker, so that no record appended meanwhile is
    // lost to it.
    if ((bad > 0 || loaded.imported > 0) && !m_unread) {
        loaded.importStored = replaceNow(good) && loaded.imported > 0;
    }
    loaded.usable = m_writable && !m_unread;
    return loaded;
}

void UsageLogStore::append(const TTSUsageLog& log) {
    append(log, {});
}

void UsageLogStore::append(const TTSUsageLog& log, std::function<void()> written) {
    m_worker->start([this, log, written = std::move(written)] {
        const std::optional<QByteArray> line = log.toCompactJson();
        if (!line) {
            Log::warning(Log::Area::usage,
                         QStringLiteral("⚠️ A usage record has no JSON form and is not saved"));
            return;
        }
        m_unwritten += *line;
        m_unwritten += '\n';
        if (written) {
            m_whenWritten.append(written);
        }
        appendNow();
    });
}

void UsageLogStore::replace(const QList<TTSUsageLog>& logs, std::function<void()> written) {
    m_worker->start([this, logs, written = std::move(written)] {
        QByteArray lines;
        for (const TTSUsageLog& log : logs) {
            if (const std::optional<QByteArray> line = log.toCompactJson()) {
                lines += *line;
                lines += '\n';
            }
        }
        // Records not read are not known to be among these.
        if (m_unread) {
            Log::error(Log::Area::usage, QStringLiteral("❌ The usage records ") + m_path +
                                             QStringLiteral(" are not replaced: they were not "
                                                            "read (") +
                                             *m_unread + QStringLiteral(")"));
            return;
        }
        if (replaceNow(lines) && written) {
            written();
        }
    });
}

void UsageLogStore::forget(const QSet<QUuid>& sessions) {
    m_worker->start([this, sessions] {
        if (!m_writable) {
            return;
        }
        qsizetype dropped = 0;
        // The lines of the records of other sessions.
        const auto keep = [&](const QList<TTSUsageLog>& logs) {
            QByteArray kept;
            for (const TTSUsageLog& log : logs) {
                if (sessions.contains(log.sessionId)) {
                    ++dropped;
                } else if (const std::optional<QByteArray> line = log.toCompactJson()) {
                    kept += *line;
                    kept += '\n';
                }
            }
            return kept;
        };
        QList<TTSUsageLog> held;
        for (const QByteArray& line : m_unwritten.split('\n')) {
            if (const std::optional<TTSUsageLog> log = recordOf(line)) {
                held.append(*log);
            }
        }
        const QByteArray stillHeld = keep(held);
        const qsizetype droppedHeld = dropped;
        // What is on disk now, not what was read at the start: nothing
        // noted since is dropped.
        const Read read = readNow();
        if (!read.readable || read.bad > 0) {
            if (!m_unread) {
                Log::error(Log::Area::usage,
                           QStringLiteral("❌ The usage records ") + m_path +
                               QStringLiteral(" changed under Lectoria and are left as they are "
                                              "until the next start"));
            }
        } else if (const QByteArray kept = keep(read.logs); dropped > droppedHeld) {
            // The lines held back follow those on disk, as they would have.
            replaceNow(kept + stillHeld);
        }
        // Those of the sessions forgotten are needed no more, written or not.
        if (droppedHeld > 0 && !m_unwritten.isEmpty()) {
            m_unwritten = stillHeld;
        }
        tellHolding();
    });
}

void UsageLogStore::then(std::function<void()> job) {
    m_worker->start(std::move(job));
}

void UsageLogStore::retry() {
    m_worker->start([this] { appendNow(); });
}

void UsageLogStore::waitForWrites() {
    m_worker->waitForDone();
}

void UsageLogStore::leaveAlone(const QString& reason) {
    m_writable = false;
    m_refusal = reason;
}

void UsageLogStore::tellUnsaved(const QString& reason) {
    setKeeping(m_writable ? Keeping::State::held : Keeping::State::leftAlone, reason);
    if (!m_unsaved || std::exchange(m_writable ? m_toldHeld : m_toldLeftAlone, true)) {
        return;
    }
    m_unsaved(reason, !m_writable);
}

void UsageLogStore::setKeeping(Keeping::State state, const QString& reason) {
    const QMutexLocker locker(&m_keepingLock);
    m_keeping = {state, reason};
}

UsageLogStore::Keeping UsageLogStore::keeping() const {
    const QMutexLocker locker(&m_keepingLock);
    return m_keeping;
}

void UsageLogStore::tellHolding() {
    if (m_holding) {
        m_holding(m_writable && !m_unwritten.isEmpty());
    }
}

void UsageLogStore::appendNow() {
    if (m_unwritten.isEmpty()) {
        return;
    }
    if (!m_writable) {
        tellUnsaved(m_refusal);
        return;
    }
    std::optional<QString> failure =
        AtomicFile::makeFolder(QFileInfo(m_path).absolutePath(), AtomicFile::Access::ownerOnly);
    // Where a link the user keeps the records through leads; no link there
    // once it is resolved.
    const AtomicFile::Target file = AtomicFile::target(m_path);
    if (!failure && !file.refusal.isEmpty()) {
        failure = file.refusal;
    }
    // Open for reading too: startsLine reads the last byte.
    const int fd =
        failure ? -1
                : ::open(QFile::encodeName(file.path).constData(),
                         O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
    if (!failure && fd < 0) {
        // A link into a folder not there yet says so, not "no such file".
        const int error = errno;
        failure = error == ENOENT ? leadsNowhere(m_path) : std::nullopt;
        if (!failure) {
            failure = QString::fromLocal8Bit(std::strerror(error));
        }
    }
    if (fd >= 0) {
        struct stat info {};
        if (::fstat(fd, &info) != 0) {
            failure = lastError();
        } else if (!S_ISREG(info.st_mode)) {
            // Something else took the file's place: it is left alone.
            failure = QStringLiteral("it is not a regular file");
            leaveAlone(*failure);
        } else {
            // The owner's alone, as every store written; a file that cannot
            // be made so (another user's) still takes the records.
            if ((info.st_mode & 07777) != 0600) {
                [[maybe_unused]] const int changed = ::fchmod(fd, 0600);
            }
            if (!writeAll(fd, startsLine(fd, info.st_size) ? m_unwritten : '\n' + m_unwritten) ||
                ::fdatasync(fd) != 0) {
                failure = lastError();
                // No part of a line stays: the next try writes it whole. Should
                // this fail too, that try first ends the cut line (startsLine).
                [[maybe_unused]] const int truncated = ::ftruncate(fd, info.st_size);
            }
        }
        ::close(fd);
    }
    if (failure) {
        if (!m_toldUnwritten) {
            Log::error(Log::Area::usage, QStringLiteral("❌ Could not save usage records to ") +
                                             m_path + QStringLiteral(": ") + *failure +
                                             QStringLiteral("; they are kept and tried again"));
            m_toldUnwritten = true;
        }
        tellUnsaved(*failure);
        tellHolding();
        return;
    }
    m_unwritten.clear();
    m_toldUnwritten = false;
    setKeeping(Keeping::State::written);
    for (const auto& written : std::exchange(m_whenWritten, {})) {
        written();
    }
    tellHolding();
}

bool UsageLogStore::replaceNow(const QByteArray& lines) {
    if (!m_writable) {
        return false;
    }
    if (const auto failure = AtomicFile::makeFolder(QFileInfo(m_path).absolutePath(),
                                                    AtomicFile::Access::ownerOnly)) {
        Log::error(Log::Area::usage, QStringLiteral("❌ Could not save usage records to ") + m_path +
                                         QStringLiteral(": ") + *failure);
        return false;
    }
    if (const auto failure = AtomicFile::write(m_path, lines, AtomicFile::Access::ownerOnly,
                                               AtomicFile::Links::follow)) {
        Log::error(Log::Area::usage, QStringLiteral("❌ Could not save usage records to ") + m_path +
                                         QStringLiteral(": ") + *failure);
        return false;
    }
    // What was not written yet was of the records now written whole.
    m_unwritten.clear();
    setKeeping(Keeping::State::written);
    for (const auto& written : std::exchange(m_whenWritten, {})) {
        written();
    }
    return true;
}
