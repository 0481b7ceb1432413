#pragma once

#include "models/TTSUsageLog.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QThreadPool>

#include <functional>
#include <memory>
#include <optional>

// A list of usage records that grows at its end: one compact JSON record per
// line, in a file of the owner's alone (0600 in a 0700 folder). Adding a
// record appends its line, so a long history costs a new record no more than
// a short one; the whole file is written only when records are taken away
// (the month's rollover) or brought in.
//
// Writes run on the store's own worker thread, one at a time in the order
// asked for; the GUI thread encodes nothing. An appended line is written
// whole and fsync'ed, or taken back (a full disk) and written with the next
// record; a line cut short by a killed process is dropped when the file is
// next read. The whole file is replaced through AtomicFile. A file with a
// line that does not decode is kept aside ("<name>.damaged-<UTC timestamp>")
// and written anew with the records that do. A file that cannot be read
// (not a regular file, no permission), or a damaged one that could not be
// kept aside, is never written: the records live in memory for the session.
// Each case is logged.
class UsageLogStore {
public:
    explicit UsageLogStore(QString path);
    // Waits for the writes asked for.
    ~UsageLogStore();

    UsageLogStore(const UsageLogStore&) = delete;
    UsageLogStore& operator=(const UsageLogStore&) = delete;

    const QString& path() const { return m_path; }

    // The stored records in the order they were added; reads the file on
    // the calling thread, and is called once, before any change.
    QList<TTSUsageLog> load();
    // Whether load() found a file.
    bool existed() const { return m_existed; }

    void append(const TTSUsageLog& log);
    // Replaces every stored record; `written` runs on the worker once the
    // records are on disk (never when they could not be written).
    void replace(const QList<TTSUsageLog>& logs, std::function<void()> written = {});
    // Waits for the writes asked for so far.
    void waitForWrites();

private:
    // Worker: writes the lines not yet on disk at the end of the file.
    void appendNow();
    // Worker: the file becomes `lines`.
    bool replaceNow(const QByteArray& lines);

    QString m_path;
    QString m_name;
    bool m_existed = false;
    bool m_writable = true; // read from the worker only after load()
    // Worker: lines asked for but not on disk yet (a full disk).
    QByteArray m_unwritten;
    bool m_toldUnwritten = false;
    // Last, so that it goes first: its jobs use the members above.
    std::unique_ptr<QThreadPool> m_worker;
};
