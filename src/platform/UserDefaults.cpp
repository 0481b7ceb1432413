#include "platform/UserDefaults.h"

#include "core/Singletons.h"

#include <QSettings>
#include <QStandardPaths>

UserDefaults& UserDefaults::standard() {
    return Singletons::get<UserDefaults>();
}

QString UserDefaults::defaultFilePath() {
    // The same file QSettings("Lectoria", "Lectoria") uses natively, computed
    // afresh so that a changed XDG_CONFIG_HOME is honoured.
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) +
           QStringLiteral("/Lectoria/Lectoria.conf");
}

UserDefaults::UserDefaults()
    : UserDefaults(defaultFilePath()) {}

UserDefaults::UserDefaults(const QString& filePath)
    : m_settings(std::make_unique<QSettings>(filePath, QSettings::IniFormat)) {}

UserDefaults::~UserDefaults() = default;

QString UserDefaults::filePath() const {
    return m_settings->fileName();
}

bool UserDefaults::contains(const QString& key) const {
    std::lock_guard lock(m_mutex);
    return m_settings->contains(key);
}

QStringList UserDefaults::allKeys() const {
    std::lock_guard lock(m_mutex);
    return m_settings->allKeys();
}

QVariant UserDefaults::value(const QString& key) const {
    std::lock_guard lock(m_mutex);
    return m_settings->value(key);
}

bool UserDefaults::boolValue(const QString& key) const {
    return value(key).toBool();
}

bool UserDefaults::boolValue(const QString& key, bool absent) const {
    const QVariant stored = value(key);
    return stored.isValid() ? stored.toBool() : absent;
}

double UserDefaults::doubleValue(const QString& key) const {
    bool ok = false;
    const double result = value(key).toDouble(&ok);
    return ok ? result : 0.0;
}

qint64 UserDefaults::integerValue(const QString& key) const {
    bool ok = false;
    const qint64 result = value(key).toLongLong(&ok);
    return ok ? result : 0;
}

std::optional<QString> UserDefaults::string(const QString& key) const {
    const QVariant stored = value(key);
    if (!stored.isValid() || stored.typeId() == QMetaType::QByteArray) {
        return std::nullopt;
    }
    if (!stored.canConvert<QString>()) {
        return std::nullopt;
    }
    return stored.toString();
}

std::optional<QByteArray> UserDefaults::data(const QString& key) const {
    const QVariant stored = value(key);
    if (stored.typeId() != QMetaType::QByteArray) {
        return std::nullopt;
    }
    return stored.toByteArray();
}

void UserDefaults::set(const QString& key, const QVariant& value) {
    std::lock_guard lock(m_mutex);
    m_settings->setValue(key, value);
    m_settings->sync();
}

void UserDefaults::remove(const QString& key) {
    std::lock_guard lock(m_mutex);
    m_settings->remove(key);
    m_settings->sync();
}

void UserDefaults::synchronize() {
    std::lock_guard lock(m_mutex);
    m_settings->sync();
}
