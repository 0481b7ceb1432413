#include "platform/Preferences.h"

#include "core/Singletons.h"
#include "platform/UserDefaults.h"

#include <cmath>

namespace {

// The names in Lectoria.conf.
const QString defaultSpeedKey = QStringLiteral("defaultSpeed");
const QString autoPlayOnGenerationKey = QStringLiteral("autoPlayOnGeneration");
const QString showNotificationsKey = QStringLiteral("showNotifications");
const QString autoStartOnLoginKey = QStringLiteral("autoStartOnLogin");

} // namespace

Preferences& Preferences::shared() {
    return Singletons::get<Preferences>();
}

Preferences::Preferences()
    : Preferences(UserDefaults::standard()) {}

Preferences::Preferences(UserDefaults& store, QObject* parent)
    : QObject(parent)
    , m_store(store) {}

template <typename T, typename Signal>
void Preferences::store(const QString& key, const T& value, const T& now, Signal changed) {
    m_store.set(key, value);
    if (value != now) {
        emit(this->*changed)();
    }
}

double Preferences::defaultSpeed() const {
    return hasDefaultSpeed() ? m_store.doubleValue(defaultSpeedKey) : 1.0;
}

bool Preferences::hasDefaultSpeed() const {
    const double stored = m_store.doubleValue(defaultSpeedKey);
    return std::isfinite(stored) && stored > 0;
}

void Preferences::setDefaultSpeed(double rate) {
    store(defaultSpeedKey, rate, defaultSpeed(), &Preferences::defaultSpeedChanged);
}

bool Preferences::autoPlayOnGeneration() const {
    return m_store.boolValue(autoPlayOnGenerationKey, true);
}

void Preferences::setAutoPlayOnGeneration(bool on) {
    store(autoPlayOnGenerationKey, on, autoPlayOnGeneration(),
          &Preferences::autoPlayOnGenerationChanged);
}

bool Preferences::showNotifications() const {
    return m_store.boolValue(showNotificationsKey, true);
}

void Preferences::setShowNotifications(bool on) {
    store(showNotificationsKey, on, showNotifications(), &Preferences::showNotificationsChanged);
}

bool Preferences::autoStartOnLogin() const {
    return m_store.boolValue(autoStartOnLoginKey, false);
}

void Preferences::setAutoStartOnLogin(bool on) {
    store(autoStartOnLoginKey, on, autoStartOnLogin(), &Preferences::autoStartOnLoginChanged);
}
