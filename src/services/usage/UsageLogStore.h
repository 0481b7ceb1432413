#pragma once

#include "models/usage/TTSUsageLog.h"

#include <QByteArray>
#include <QFuture>
#include <QList>
#include <QMutex>
#include <QSet>
#include <QString>
#include <QThreadPool>
#include <QtConcurrent/QtConcurrentRun>

#include <functional>
#include <memory>
#include <optional>

// A list of usage records that grows at its end: one compact JSON record per
// line, in a file of the owner's alone (0600 in a 0700 folder). Adding a
// record appends its line, so a long history costs a new record no more than
// a short one; the whole file is written only when records are taken away
// (the month's rollover) or brought in.
//
// Reads and writes run on the store's own worker thread, one at a time in the
// order asked for; the GUI thread decodes and encodes nothing. An appended line is written
// whole and fsync'ed, or taken back (a full disk) and written with the next
// record; a line cut short by a killed process is dropped when the file is
// next read. The whole file is replaced through AtomicFile. A file with a
// line that does not decode is kept aside ("<name>.damaged-<UTC timestamp>")
// and written anew with the records that do. A file that cannot be read
// (not a regular file, no permission), or a damaged one that could not be
// kept aside, is never written: the records live in memory for the session.
// Each case is logged, and the first record that cannot be written is told
// to `unsaved`. Lines held back are tried again with the next record, at
// retry() and as the store goes (quitting); `holding` hears when lines are
// held back and when they are all written.
//
// A file the user keeps elsewhere through a link (a folder of dotfiles) is
// read, appended to and replaced where the link leads; the link stays. A
// link into a folder that is not there (a folder of dotfiles not mounted)
// is no empty store: its records are not known for the session, so it is
// never replaced, but records are appended once the folder is there.
class UsageLogStore {
public:
    // Called on the worker for the first record asked for that cannot be
    // written, once while records are held back and tried again and once
    // when the file is left as it is for the session: why, and which.
    using Unsaved = std::function<void(const QString& reason, bool leftAlone)>;
    // Called on the worker after each try to write: whether lines are still
    // held back.
    using Holding = std::function<void(bool holding)>;

    explicit UsageLogStore(QString path, Unsaved unsaved = {}, Holding holding = {});
    // Tries the lines held back once more, and waits for the writes asked for.
    ~UsageLogStore();

    UsageLogStore(const UsageLogStore&) = delete;
    UsageLogStore& operator=(const UsageLogStore&) = delete;

    const QString& path() const { return m_path; }

    // What a load found.
    struct Loaded {
        // The stored records in the order they were added, those brought in
        // first.
        QList<TTSUsageLog> logs;
        // Records of the imported list the file did not hold, and whether
        // the file holds them now.
        qsizetype imported = 0;
        bool importStored = false;
        // Whether the file was read and is to be written: not when it is left
        // as it is for the session, nor when its records could not be reached.
        bool usable = true;
    };

    // What became of the records asked for, as of the last try to write them.
    struct Keeping {
        enum class State {
            written,   // on disk (or none asked for)
            held,      // held back, and tried again
            leftAlone, // kept in memory: the file is left as it is for the session
        };
        State state = State::written;
        QString reason; // why they are not written
    };
    // Any thread. Held lines that leave (forget) do not change it: only a
    // write does.
    Keeping keeping() const;

    // Reads the file on the worker, before every write asked for after this
    // call, and brings in the records of `imported` (a JSON list, as earlier
    // versions kept them) that it does not hold yet; `digest` then makes of
    // it what the caller needs, still on the worker. Called once, before any
    // change.
    template <typename T> QFuture<T> load(QByteArray imported, std::function<T(Loaded)> digest) {
        return QtConcurrent::run(
            m_worker.get(), [this, imported = std::move(imported), digest = std::move(digest)] {
                return digest(loadNow(imported));
            });
    }

    void append(const TTSUsageLog& log);
    // The same; `written` runs on the worker once the line is on disk (never
    // when it could not be written).
    void append(const TTSUsageLog& log, std::function<void()> written);
    // Replaces every stored record; `written` runs on the worker once the
    // records are on disk (never when they could not be written, nor when
    // those on disk were not read).
    void replace(const QList<TTSUsageLog>& logs, std::function<void()> written = {});
    // Takes away the records of these sessions from what the file holds then
    // (read again first) and from the lines held back, even when the file
    // cannot be read or rewritten; every other record stays, held back or
    // not.
    void forget(const QSet<QUuid>& sessions);
    // Tries the lines held back again.
    void retry();
    // Runs `job` on the worker once the writes asked for so far have been
    // tried.
    void then(std::function<void()> job);
    // Waits for the writes asked for so far.
    void waitForWrites();

private:
    // Worker: the file's records, with the imported ones brought in.
    Loaded loadNow(const QByteArray& imported);
    // Worker: writes the lines not yet on disk at the end of the file.
    void appendNow();
    // Worker: the file becomes `lines`.
    bool replaceNow(const QByteArray& lines);
    // Worker: the records of the file, and how many of its lines are not.
    struct Read;
    Read readNow();

    // Worker: the file is left as it is for the session, for this reason.
    void leaveAlone(const QString& reason);
    // Worker: tells `unsaved`, the first time.
    void tellUnsaved(const QString& reason);
    // Worker: tells `holding` whether lines are held back.
    void tellHolding();
    // Worker: the outcome of a try to write.
    void setKeeping(Keeping::State state, const QString& reason = {});

    QString m_path;
    QString m_name;
    Unsaved m_unsaved;
    Holding m_holding;
    bool m_writable = true; // worker only
    QString m_refusal;      // worker: why it is not
    // Worker: why the records on disk were not read (a link that leads
    // nowhere); none when they were. The file is then never replaced.
    std::optional<QString> m_unread;
    // Worker: lines asked for but not on disk yet (a full disk).
    QByteArray m_unwritten;
    // Worker: what waits for those lines to be on disk.
    QList<std::function<void()>> m_whenWritten;
    bool m_toldUnwritten = false;
    bool m_toldHeld = false;
    bool m_toldLeftAlone = false;
    mutable QMutex m_keepingLock;
    Keeping m_keeping; // under m_keepingLock
    // Last, so that it goes first: its jobs use the members above.
    std::unique_ptr<QThreadPool> m_worker;
};
