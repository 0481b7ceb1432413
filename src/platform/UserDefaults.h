#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QVariant>

#include <memory>
#include <mutex>
#include <optional>

class QSettings;

// The user-defaults store: $XDG_CONFIG_HOME/Lectoria/Lectoria.conf. A missing
// Boolean reads false and a missing number 0; JSON documents are stored as
// byte arrays. Safe from any thread; every write reaches the disk at once.
class UserDefaults {
public:
    static UserDefaults& standard();

    UserDefaults();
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
    void synchronize();

    static QString defaultFilePath();

private:
    mutable std::mutex m_mutex;
    std::unique_ptr<QSettings> m_settings;
};
