#pragma once

#include "core/Async.h"

#include <QByteArray>
#include <QDateTime>
#include <QFuture>
#include <QJsonArray>
#include <QJsonDocument>
#include <QList>
#include <QString>
#include <QThreadPool>
#include <QUuid>
#include <QtConcurrent>

#include <algorithm>
#include <atomic>
#include <memory>
#include <optional>
#include <type_traits>

// Why a stored list or an audio file of the library or the podcasts could not
// be read or written.
enum class StorageErrorKind {
    fileError,     // the file system refused; the message says what and why
    decodingError, // the document is not a list of valid records
    encodingError, // a record has no JSON form (a duration that is no number)
    noAudio,       // the audio to keep holds nothing a player can play
};

class StorageError : public KindedError<StorageError, StorageErrorKind> {
public:
    static StorageError fileError(const QString& message) {
        return StorageError(Kind::fileError, 0, message);
    }
    static StorageError decodingError(const QString& message) {
        return StorageError(Kind::decodingError, 0, message);
    }
    static StorageError encodingError(const QString& message) {
        return StorageError(Kind::encodingError, 0, message);
    }
    static StorageError noAudio(const QString& message) {
        return StorageError(Kind::noAudio, 0, message);
    }

    QString description() const override { return text(); }

private:
    using KindedError::KindedError;
};

// A folder below Application Support that keeps one audio file per record,
// named by the record's id, and one JSON document listing the records. A
// document kept elsewhere through a link is read and written where the link
// leads, and the link stays.
//
// All file work runs on the folder's own worker thread, one job at a time in
// the order it was asked for, so no two changes of the document overlap and
// a load asked for first sees the document before any later change. Results
// reach the GUI thread in the same order. The helpers marked "worker" run
// inside such a job and fail with StorageError.
class RecordFolder {
public:
    // What the user is told, once a session, when the list is damaged (its
    // copy kept aside) or cannot be read at all (left as it is). The titles
    // go as they are; in `damaged` %1 is the kept copy, in `unreadable` %1
    // is the list and %2 the reason.
    struct Notices {
        QString damagedTitle;
        QString damaged;
        QString unreadableTitle;
        QString unreadable;
    };

    RecordFolder(QString relativePath, QString documentName, Notices notices);
    // Waits for the jobs already asked for.
    ~RecordFolder();

    RecordFolder(const RecordFolder&) = delete;
    RecordFolder& operator=(const RecordFolder&) = delete;

    // The folder, created with its parents when missing; a failure to create
    // it is left to the file work that follows.
    QString path() const;
    QString documentPath() const;
    // The folder's audio file of a record: the upper-case id and ".mp3".
    QString audioPath(const QUuid& id) const;

    // Runs `work` as the next job; the future ends on the GUI thread with its
    // result or its failure.
    template <typename Work> auto run(Work work) {
        using T = std::invoke_result_t<Work>;
        return continueOn(QtConcurrent::run(m_worker.get(), std::move(work)), guiThreadAnchor(),
                          [](QFuture<T> done) {
                              if constexpr (std::is_void_v<T>) {
                                  done.waitForFinished(); // rethrows the job's failure
                              } else {
                                  return done.result();
                              }
                          });
    }

    // Worker: the records of the document in document order; none when there
    // is no document. A record that does not decode is logged and skipped; a
    // document that cannot be read at all counts as empty. Either way the
    // document is first kept aside, so that no later save loses it; when it
    // cannot be, this fails with StorageError.
    template <typename Record> std::optional<QList<Record>> readRecords() const {
        const std::optional<QJsonArray> array = readArray();
        if (!array) {
            return std::nullopt;
        }
        QList<Record> records;
        records.reserve(array->size());
        bool damaged = false;
        for (qsizetype i = 0; i < array->size(); ++i) {
            QString error = QStringLiteral("it is not an object");
            const std::optional<Record> record =
                array->at(i).isObject() ? Record::fromJson(array->at(i).toObject(), &error)
                                        : std::nullopt;
            if (!record) {
                logSkipped(badRecord(i, error));
                damaged = true;
                continue;
            }
            records.append(*record);
        }
        if (damaged) {
            keepDamaged();
        }
        return records;
    }

    // Worker: fails with StorageError when a new document or audio file
    // could not be written in the folder.
    void checkWritable() const;

    // Worker: replaces the document by the records, in one step: a reader
    // sees the old document or the new one, never a part.
    template <typename Record>
    void writeRecords(const QList<Record>& records, QJsonDocument::JsonFormat format) const {
        QJsonArray array;
        for (const Record& record : records) {
            const std::optional<QJsonObject> object = record.toJson();
            if (!object) {
                throw unencodable(record.title);
            }
            array.append(*object);
        }
        writeDocument(QJsonDocument(array).toJson(format));
    }

    // Worker: removes the folder's copy of the record's audio, never a file
    // elsewhere that the record names (which is logged). A copy that is gone
    // already is no failure. Why it could not be removed, or none.
    std::optional<QString> removeAudio(const QUuid& id, const QString& file) const;
    // Worker: why the folder's copy of the record's audio could not be
    // removed now (a folder has its name, the folder cannot be written), or
    // none: asked before a list stops naming it.
    std::optional<QString> whyAudioStays(const QUuid& id) const;

    // Worker: copies the file byte for byte, readable by the owner alone;
    // fails when `to` exists, and with noAudio when the file holds no audio
    // (Mp3Frames::fileHoldsAudio): what cannot play is not kept.
    static void copyFile(const QString& from, const QString& to);
    // Worker: whether both paths name one existing file.
    static bool isSameFile(const QString& a, const QString& b);

private:
    std::optional<QJsonArray> readArray() const;
    void keepDamaged() const;
    // Tells the user, unless this folder told them before.
    void tell(const QString& title, const QString& body) const;
    static void logSkipped(const StorageError& error);
    void writeDocument(const QByteArray& bytes) const;
    StorageError badRecord(qsizetype index, const QString& error) const;
    StorageError unencodable(const QString& title) const;

    QString m_relativePath;
    QString m_documentName;
    Notices m_notices;
    // Set by the worker once the user was told.
    mutable std::atomic<bool> m_told = false;
    // Last, so that it goes first: its jobs use the members above.
    std::unique_ptr<QThreadPool> m_worker;
};

// Lists for the views, newest first: a stable sort on `date`, so that records
// of equal dates keep their order.
template <typename Record> void sortNewestFirst(QList<Record>& records, QDateTime Record::*date) {
    std::stable_sort(records.begin(), records.end(),
                     [date](const Record& a, const Record& b) { return a.*date > b.*date; });
}

// The index of the first record with that id, or -1.
template <typename Record> qsizetype indexOfId(const QList<Record>& records, const QUuid& id) {
    const auto found = std::find_if(records.cbegin(), records.cend(),
                                    [&id](const Record& record) { return record.id == id; });
    return found == records.cend() ? -1 : found - records.cbegin();
}

// Whether two lists hold the same records in the same order, every member
// alike.
template <typename Record> bool sameRecords(const QList<Record>& a, const QList<Record>& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                      [](const Record& x, const Record& y) { return x.toJson() == y.toJson(); });
}
