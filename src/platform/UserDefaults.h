#pragma once

#include <QByteArray>
#include <QMap>
#include <QString>
#include <QStringList>
#include <QVariant>

#include <memory>
#include <mutex>
#include <optional>

class QThreadPool;

// The user-defaults store: $XDG_CONFIG_HOME/Lectoria/Lectoria.conf, in Qt's
// INI format. A missing Boolean reads false and a missing number 0; JSON
// documents are stored as byte arrays. Safe from any thread.
//
// Reads come from memory. Writes are coalesced and saved on a worker thread,
// each save whole through AtomicFile (the old file stays when the disk is
// full, and the failure is logged); synchronize() and the destructor save
// what is pending before they return. The file and its folder are the
// owner's alone (0600, 0700). A file kept elsewhere through a link is read
// and saved where the link leads, and the link stays.
//
// A damaged file (cut short: its last byte is no line break; not in the INI
// format; or a value holding JSON that does not decode, which the first save
// checks) is kept aside as "<name>.damaged-<timestamp>" before anything
// replaces it. A file that
// cannot be read at all (not a regular file, no permission), or a damaged
// one that could not be kept aside, is never replaced: the settings live in
// memory for the session. Each case is logged.
class UserDefaults {
public:
    static UserDefaults& standard();

    // The store of another settings file (a test's, a benchmark's); the
    // application's is standard().
    explicit UserDefaults(const QString& filePath);
    ~UserDefaults();

    QString filePath() const;

    bool contains(const QString& key) const;
    QStringList allKeys() const;
    QVariant value(const QString& key) const;

    bool boolValue(const QString& key) const;
    // `absent` when the key is missing.
    bool boolValue(const QString& key, bool absent) const;
    double doubleValue(const QString& key) const;
    qint64 integerValue(const QString& key) const;
    // Absent when the key is missing or holds data rather than text.
    std::optional<QString> string(const QString& key) const;
    std::optional<QByteArray> data(const QString& key) const;

    void set(const QString& key, const QVariant& value);
    void remove(const QString& key);
    // Saves what is pending now; false when the last save failed.
    bool synchronize();

    static QString defaultFilePath();
    // defaultFilePath() as messages name it: "~/" for the home folder.
    static QString shownFilePath();

private:
    friend class Singletons;
    // Of defaultFilePath().
    UserDefaults();

    void load();
    void scheduleSave();
    // Saves the newest values if they are not on disk yet. Caller holds
    // m_saveMutex.
    bool saveNow();
    // Keeps the damaged file aside and says so; false when it could not.
    bool keepAside(const QString& damage);

    QString m_filePath;
    mutable std::mutex m_mutex; // guards the values and the counters below
    QMap<QString, QVariant> m_values;
    quint64 m_version = 0;      // bumped by every change
    quint64 m_savedVersion = 0; // the version on disk
    bool m_saveQueued = false;
    bool m_writable = true; // false when the file must be left as it is
    bool m_lastSaveFailed = false;
    std::mutex m_saveMutex; // one save at a time
    // The values as loaded, until the first save has checked that what holds
    // JSON decodes. Guarded by m_saveMutex.
    std::optional<QMap<QString, QVariant>> m_uncheckedValues;
    std::unique_ptr<QThreadPool> m_worker;
};
