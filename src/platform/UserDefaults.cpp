#include "platform/UserDefaults.h"

#include "core/AtomicFile.h"
#include "core/Log.h"
#include "core/Singletons.h"
#include "platform/IniText.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QStandardPaths>
#include <QThreadPool>

namespace {

// Why a settings text is damaged, or none: every line of it ends in a line
// break, so a file cut short ends without one.
std::optional<QString> damageOf(const QByteArray& text, const IniText::Values& read) {
    if (!text.isEmpty() && !text.endsWith('\n')) {
        return QStringLiteral("it ends in the middle of a line");
    }
    if (!read.wellFormed) {
        return QStringLiteral("it is not in the settings format");
    }
    return std::nullopt;
}

// Why the values are damaged, or none: a value that holds a JSON document
// must decode.
std::optional<QString> jsonDamageOf(const QMap<QString, QVariant>& values) {
    for (auto it = values.cbegin(); it != values.cend(); ++it) {
        if (it->typeId() != QMetaType::QByteArray) {
            continue;
        }
        const QByteArray value = it->toByteArray().trimmed();
        if (!value.startsWith('{') && !value.startsWith('[')) {
            continue; // data of another kind, such as a folder's path
        }
        QJsonParseError error{};
        QJsonDocument::fromJson(value, &error);
        if (error.error != QJsonParseError::NoError) {
            return QStringLiteral("the value of \"%1\" is not valid JSON").arg(it.key());
        }
    }
    return std::nullopt;
}

} // namespace

UserDefaults& UserDefaults::standard() {
    return Singletons::get<UserDefaults>();
}

QString UserDefaults::defaultFilePath() {
    // The same file QSettings("Lectoria", "Lectoria") uses natively, computed
    // afresh so that a changed XDG_CONFIG_HOME is honoured.
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) +
           QStringLiteral("/Lectoria/Lectoria.conf");
}

QString UserDefaults::shownFilePath() {
    const QString path = defaultFilePath();
    const QString home = QDir::homePath();
    if (home.isEmpty() || home == QStringLiteral("/") ||
        !path.startsWith(home + QLatin1Char('/'))) {
        return path;
    }
    return QStringLiteral("~") + path.mid(home.size());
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
    const AtomicFile::Contents file = AtomicFile::read(m_filePath);
    const QString folder = QFileInfo(m_filePath).absolutePath();
    // A folder that is there but cannot be written (the user made it
    // read-only) is left as it is; a missing one is made at the first save.
    if (QFileInfo(folder).isDir()) {
        if (const auto refusal = AtomicFile::makeFolder(folder, AtomicFile::Access::ownerOnly)) {
            Log::error(Log::Area::settings,
                       QStringLiteral("❌ The settings folder ") + folder +
                           QStringLiteral(" cannot be written (") + *refusal +
                           QStringLiteral("): settings are kept in memory for this session and "
                                          "the folder is left as it is"));
            m_writable = false;
        }
    }
    if (file.status == AtomicFile::Contents::Status::missing) {
        return;
    }
    const std::optional<IniText::Values> read = file.status == AtomicFile::Contents::Status::read
                                                    ? IniText::read(file.bytes)
                                                    : std::nullopt;
    if (!read) {
        const QString reason =
            file.reason.isEmpty() ? QStringLiteral("it could not be parsed") : file.reason;
        Log::error(Log::Area::settings,
                   QStringLiteral("❌ The settings file ") + m_filePath +
                       QStringLiteral(" cannot be read (") + reason +
                       QStringLiteral("): settings are kept in memory for this session and the "
                                      "file is left as it is"));
        m_writable = false;
        return;
    }
    m_values = read->values;
    if (!m_writable) {
        return; // nothing in the folder changes
    }
    // Asked with the rights this process writes with. A file the user made
    // read-only is left so, mode and all: a save would put a new one in its
    // place.
    if (!AtomicFile::isWritable(m_filePath)) {
        Log::error(Log::Area::settings,
                   QStringLiteral("❌ The settings file ") + m_filePath +
                       QStringLiteral(" is not writable: settings will not be saved"));
        m_writable = false;
        return;
    }
    if (const std::optional<QString> damage = damageOf(file.bytes, *read)) {
        if (!keepAside(*damage)) {
            m_writable = false;
            return;
        }
    } else {
        // Decoding every JSON value costs as much as its owners' reading: it
        // waits for the first save, which the worker makes as a rule.
        m_uncheckedValues = m_values;
    }
    // An older file may be open to others; it holds the account and perhaps
    // keys, which are the owner's alone, whether or not this session saves.
    AtomicFile::keepOwnerOnly(m_filePath);
}

bool UserDefaults::keepAside(const QString& damage) {
    if (const auto copy = AtomicFile::keepDamaged(m_filePath)) {
        Log::warning(Log::Area::settings, QStringLiteral("⚠️ The settings file is damaged (") +
                                              damage + QStringLiteral("); kept a copy as ") +
                                              *copy);
        return true;
    }
    Log::error(Log::Area::settings,
               QStringLiteral("❌ The settings file ") + m_filePath +
                   QStringLiteral(" is damaged (") + damage +
                   QStringLiteral(") and could not be kept aside: settings are kept in memory for "
                                  "this session"));
    return false;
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
    if (m_uncheckedValues) {
        const std::optional<QString> damage = jsonDamageOf(*m_uncheckedValues);
        m_uncheckedValues.reset();
        if (damage && !keepAside(*damage)) {
            std::lock_guard lock(m_mutex);
            m_writable = false;
            return false;
        }
    }
    const QByteArray text = IniText::write(values);
    // The usage history, the account and perhaps keys: the owner's alone.
    std::optional<QString> failure =
        AtomicFile::makeFolder(QFileInfo(m_filePath).absolutePath(), AtomicFile::Access::ownerOnly);
    if (!failure) {
        // A file the user keeps elsewhere through a link stays there.
        failure = AtomicFile::write(m_filePath, text, AtomicFile::Access::ownerOnly,
                                    AtomicFile::Links::follow);
    }
    std::lock_guard lock(m_mutex);
    if (failure) {
        if (!m_lastSaveFailed) {
            Log::error(Log::Area::settings, QStringLiteral("❌ Could not save the settings to ") +
                                                m_filePath + QStringLiteral(": ") + *failure);
        }
        m_lastSaveFailed = true;
        return false;
    }
    m_lastSaveFailed = false;
    m_savedVersion = version;
    return true;
}
