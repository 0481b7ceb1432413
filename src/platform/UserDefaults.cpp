#include "platform/UserDefaults.h"

#include "core/AtomicFile.h"
#include "core/Log.h"
#include "core/Singletons.h"
#include "platform/IniText.h"

#include <QDir>
#include <QFileInfo>
#include <QSettings>
#include <QStandardPaths>
#include <QThreadPool>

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
    : m_filePath(filePath)
    , m_worker(std::make_unique<QThreadPool>()) {
    m_worker->setMaxThreadCount(1);
    load();
}

UserDefaults::~UserDefaults() {
    m_worker->waitForDone();
    std::lock_guard save(m_saveMutex);
    saveNow();
}

void UserDefaults::load() {
    const QFileInfo file(m_filePath);
    if (file.exists() && !file.isFile()) {
        Log::console(QStringLiteral("❌ The settings path ") + m_filePath +
                     QStringLiteral(" is not a file: settings will not be saved"));
        m_writable = false;
        return;
    }
    if (!file.exists()) {
        if (!QFileInfo(file.absolutePath()).isWritable() &&
            QFileInfo::exists(file.absolutePath())) {
            Log::console(QStringLiteral("❌ The settings folder ") + file.absolutePath() +
                         QStringLiteral(" is not writable: settings will not be saved"));
        }
        return;
    }
    if (!file.isWritable()) {
        Log::console(QStringLiteral("❌ The settings file ") + m_filePath +
                     QStringLiteral(" is not writable: settings will not be saved"));
    }
    QSettings settings(m_filePath, QSettings::IniFormat);
    for (const QString& key : settings.allKeys()) {
        m_values.insert(key, settings.value(key));
    }
    if (settings.status() == QSettings::AccessError) {
        Log::console(QStringLiteral("❌ The settings file ") + m_filePath +
                     QStringLiteral(" cannot be read: it is left as it is"));
        m_writable = false;
    } else if (settings.status() == QSettings::FormatError) {
        if (const auto copy = AtomicFile::keepDamaged(m_filePath)) {
            Log::console(QStringLiteral("⚠️ The settings file could not be read; kept it as ") +
                         *copy);
        } else {
            Log::console(QStringLiteral("❌ The settings file ") + m_filePath +
                         QStringLiteral(" could not be read nor kept aside: it is left as it is"));
            m_writable = false;
        }
    }
}

QString UserDefaults::filePath() const {
    return m_filePath;
}

bool UserDefaults::contains(const QString& key) const {
    std::lock_guard lock(m_mutex);
    return m_values.contains(key);
}

QStringList UserDefaults::allKeys() const {
    std::lock_guard lock(m_mutex);
    return m_values.keys();
}

QVariant UserDefaults::value(const QString& key) const {
    std::lock_guard lock(m_mutex);
    return m_values.value(key);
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
    {
        std::lock_guard lock(m_mutex);
        m_values.insert(key, value);
        ++m_version;
    }
    scheduleSave();
}

void UserDefaults::remove(const QString& key) {
    {
        std::lock_guard lock(m_mutex);
        // A group goes with everything under it, as in QSettings.
        const QString prefix = key + u'/';
        const bool removed = m_values.remove(key) > 0;
        const qsizetype before = m_values.size();
        m_values.removeIf([&prefix](const auto& item) { return item.key().startsWith(prefix); });
        if (!removed && before == m_values.size()) {
            return;
        }
        ++m_version;
    }
    scheduleSave();
}

bool UserDefaults::synchronize() {
    std::lock_guard save(m_saveMutex);
    return saveNow();
}

void UserDefaults::scheduleSave() {
    {
        std::lock_guard lock(m_mutex);
        if (m_saveQueued) {
            return; // the queued save takes this change along
        }
        m_saveQueued = true;
    }
    m_worker->start([this] {
        std::lock_guard save(m_saveMutex);
        saveNow();
    });
}

bool UserDefaults::saveNow() {
    QMap<QString, QVariant> values;
    quint64 version = 0;
    {
        std::lock_guard lock(m_mutex);
        m_saveQueued = false;
        if (m_version == m_savedVersion || !m_writable) {
            return !m_lastSaveFailed;
        }
        values = m_values; // shared until the next change
        version = m_version;
    }
    const QByteArray text = IniText::write(values);
    std::optional<QString> failure = AtomicFile::makeFolder(QFileInfo(m_filePath).absolutePath());
    if (!failure) {
        failure = AtomicFile::write(m_filePath, text);
    }
    std::lock_guard lock(m_mutex);
    if (failure) {
        if (!m_lastSaveFailed) {
            Log::console(QStringLiteral("❌ Could not save the settings to ") + m_filePath +
                         QStringLiteral(": ") + *failure);
        }
        m_lastSaveFailed = true;
        return false;
    }
    m_lastSaveFailed = false;
    m_savedVersion = version;
    return true;
}
