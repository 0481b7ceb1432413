/*
 * Gives typed access to the keys of a UserDefaults store. Each getter reads one key and supplies a
 * default when it is absent, and each setter writes it. Setters of values a window follows compare
 * the new value with what the getter returned before the write, and emit the matching signal only
 * when the two differ. The launch-state helpers remove groups of keys together. Tests can build an
 * instance on any store instead of the standard one.
 */
#include "platform/Preferences.h"

#include "core/Singletons.h"
#include "platform/UserDefaults.h"

#include <QCoreApplication>
#include <QVariant>

#include <algorithm>
#include <cmath>

namespace {

// The names in Lectoria.conf.
const QString defaultSpeedKey = QStringLiteral("defaultSpeed");
const QString autoPlayOnGenerationKey = QStringLiteral("autoPlayOnGeneration");
const QString showNotificationsKey = QStringLiteral("showNotifications");
const QString autoStartOnLoginKey = QStringLiteral("autoStartOnLogin");
const QString defaultVoiceKey = QStringLiteral("defaultVoice");
const QString preferredProviderKey = QStringLiteral("preferredProvider");
const QString openAIAPIKeyKey = QStringLiteral("openai_api_key");
const QString deepgramAPIKeyKey = QStringLiteral("deepgram_api_key");
const QString cartesiaAPIKeyKey = QStringLiteral("cartesia_api_key");
const QString onboardingCompletedKey = QStringLiteral("onboardingCompleted");
const QString hasLaunchedBeforeKey = QStringLiteral("hasLaunchedBefore");
const QString hasViewedOnboardingKey = QStringLiteral("hasViewedOnboarding");
const QString onboardingShortcutTestKey = QStringLiteral("onboardingShortcutTest");
const QString onboardingStartTimeKey = QStringLiteral("onboardingStartTime");
const QString userEmailKey = QStringLiteral("userEmail");
const QString deviceIDKey = QStringLiteral("deviceID");
const QString cachedUserProfileKey = QStringLiteral("cachedUserProfile");
const QString webBackendURLKey = QStringLiteral("webBackendURL");
// The stored name "APIKey" differs from the accessor's name; backendAPIKeyName() returns it so
// that messages name the key as it appears in the file.
const QString backendAPIKeyKey = QStringLiteral("APIKey");
const QString customKeyboardShortcutsKey = QStringLiteral("customKeyboardShortcuts");
const QString clearedKeyboardShortcutsKey = QStringLiteral("clearedKeyboardShortcuts");
const QString downloadLocationBookmarkKey = QStringLiteral("downloadLocationBookmark");
// Also the names of the environment variables that come first, read by the
// backend client: the build does not look for these two elsewhere.
const QString supabaseURLEntry = QStringLiteral("SUPABASE_URL");
const QString supabaseKeyEntry = QStringLiteral("SUPABASE_KEY");

} // namespace

// Singletons is a friend, so it can reach the private default constructor, which binds the
// standard store.
Preferences& Preferences::shared() {
    return Singletons::get<Preferences>();
}

Preferences::Preferences()
    : Preferences(UserDefaults::standard()) {
    // A worker may be the first to read a key; the signals belong to the GUI
    // thread all the same.
    if (auto* app = QCoreApplication::instance()) {
        // Without an application object, the instance keeps the thread it was created on.
        moveToThread(app->thread());
    }
}

Preferences::Preferences(UserDefaults& store, QObject* parent)
    : QObject(parent)
    , m_store(store) {}

// The caller passes its getter's result as `now`, and arguments are evaluated before the body
// runs, so `now` is the old value. The key is written even when nothing changes, which turns an
// implied default into a stored one. For example, setAutoPlayOnGeneration(true) with the key
// absent compares true with the default true, stores true and emits nothing.
template <typename T, typename Signal>
void Preferences::store(const QString& key, const T& value, const T& now, Signal changed) {
    m_store.set(key, value);
    if (value != now) {
        emit(this->*changed)();
    }
}

// Only a finite, positive stored rate counts. A stored -2, 0, NaN or infinity reads as 1.0, as
// does an absent key.
double Preferences::defaultSpeed() const {
    return hasDefaultSpeed() ? m_store.doubleValue(defaultSpeedKey) : 1.0;
}

bool Preferences::hasDefaultSpeed() const {
    const double stored = m_store.doubleValue(defaultSpeedKey);
    return std::isfinite(stored) && stored > 0;
}

// The comparison is against the effective rate. Writing 1.0 over an absent key emits nothing, yet
// hasDefaultSpeed() turns true afterwards.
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

std::optional<QString> Preferences::defaultVoice() const {
    return m_store.string(defaultVoiceKey);
}

// The comparison is against the optional, so absence differs from an empty string. Setting "" when
// no voice is stored emits defaultVoiceChanged.
void Preferences::setDefaultVoice(const QString& value) {
    const std::optional<QString> now = defaultVoice();
    m_store.set(defaultVoiceKey, value);
    if (now != value) {
        emit defaultVoiceChanged();
    }
}

QString Preferences::preferredProvider() const {
    return m_store.string(preferredProviderKey).value_or(QStringLiteral("Auto"));
}

void Preferences::setPreferredProvider(const QString& provider) {
    store(preferredProviderKey, provider, preferredProvider(),
          &Preferences::preferredProviderChanged);
}

// Each enumerator returns from the switch. Reaching the line after it would take a value outside
// the enum.
QString Preferences::name(SpeechKey key) {
    switch (key) {
    case SpeechKey::openAI:
        return openAIAPIKeyKey;
    case SpeechKey::deepgram:
        return deepgramAPIKeyKey;
    case SpeechKey::cartesia:
        return cartesiaAPIKeyKey;
    }
    Q_UNREACHABLE();
}

QString Preferences::speechKey(SpeechKey key) const {
    return m_store.string(name(key)).value_or(QString());
}

bool Preferences::onboardingCompleted() const {
    return m_store.boolValue(onboardingCompletedKey);
}

void Preferences::setOnboardingCompleted(bool done) {
    m_store.set(onboardingCompletedKey, done);
}

bool Preferences::hasLaunchedBefore() const {
    return m_store.boolValue(hasLaunchedBeforeKey);
}

void Preferences::setHasLaunchedBefore(bool launched) {
    m_store.set(hasLaunchedBeforeKey, launched);
}

bool Preferences::hasViewedOnboarding() const {
    return m_store.boolValue(hasViewedOnboardingKey);
}

void Preferences::setHasViewedOnboarding(bool viewed) {
    m_store.set(hasViewedOnboardingKey, viewed);
}

bool Preferences::onboardingShortcutTest() const {
    return m_store.boolValue(onboardingShortcutTestKey);
}

void Preferences::setOnboardingShortcutTest(bool testing) {
    m_store.set(onboardingShortcutTestKey, testing);
}

// Only a valid value of type QDateTime counts. A value of any other type, even text in a date's
// shape, reads as none.
std::optional<QDateTime> Preferences::onboardingStartTime() const {
    const QVariant stored = m_store.value(onboardingStartTimeKey);
    if (stored.typeId() != QMetaType::QDateTime || !stored.toDateTime().isValid()) {
        return std::nullopt;
    }
    return stored.toDateTime();
}

void Preferences::setOnboardingStartTime(const QDateTime& when) {
    m_store.set(onboardingStartTimeKey, when);
}

void Preferences::clearOnboardingStartTime() {
    m_store.remove(onboardingStartTimeKey);
}

// The match is case-sensitive. "onboardingCompleted", "onboardingShortcutTest" and
// "onboardingStartTime" match "onboarding", but "hasViewedOnboarding" does not, and
// "hasLaunchedBefore" is matched by name. A key that is present counts whatever its value.
bool Preferences::holdsLaunchState() const {
    const QStringList keys = m_store.allKeys();
    return std::any_of(keys.cbegin(), keys.cend(), [](const QString& key) {
        return key.contains(QLatin1String("onboarding")) || key == hasLaunchedBeforeKey;
    });
}

// The shortcut-test flag and the start time stay, and no signal is emitted.
void Preferences::clearOnboardingFlags() {
    for (const QString& key :
         {hasLaunchedBeforeKey, onboardingCompletedKey, hasViewedOnboardingKey}) {
        m_store.remove(key);
    }
}

// The names returned are, in order, onboardingCompleted, hasLaunchedBefore, hasViewedOnboarding
// and userEmail. The address goes through clearUserEmail(), so its signal fires when one was
// stored.
QStringList Preferences::clearLaunchState() {
    const QStringList flags = {onboardingCompletedKey, hasLaunchedBeforeKey,
                               hasViewedOnboardingKey};
    for (const QString& key : flags) {
        m_store.remove(key);
    }
    clearUserEmail();
    return flags + QStringList{userEmailKey};
}

std::optional<QString> Preferences::userEmail() const {
    return m_store.string(userEmailKey);
}

void Preferences::setUserEmail(const QString& email) {
    const std::optional<QString> now = userEmail();
    m_store.set(userEmailKey, email);
    if (now != email) {
        emit userEmailChanged();
    }
}

// The signal fires only when an address was stored before the removal. Clearing an absent address
// is silent.
void Preferences::clearUserEmail() {
    const bool linked = userEmail().has_value();
    m_store.remove(userEmailKey);
    if (linked) {
        emit userEmailChanged();
    }
}

std::optional<QString> Preferences::deviceID() const {
    return m_store.string(deviceIDKey);
}

void Preferences::setDeviceID(const QString& id) {
    m_store.set(deviceIDKey, id);
}

std::optional<QByteArray> Preferences::cachedUserProfile() const {
    return m_store.data(cachedUserProfileKey);
}

void Preferences::setCachedUserProfile(const QByteArray& data) {
    m_store.set(cachedUserProfileKey, data);
}

// An absent URL reads as an empty string, the same as one stored empty.
QString Preferences::webBackendURL() const {
    return m_store.string(webBackendURLKey).value_or(QString());
}

std::optional<QString> Preferences::backendAPIKey() const {
    return m_store.string(backendAPIKeyKey);
}

QString Preferences::webBackendURLName() {
    return webBackendURLKey;
}

QString Preferences::backendAPIKeyName() {
    return backendAPIKeyKey;
}

// An empty string means not stored, so that a caller that checks the environment first can tell
// the two cases apart only by emptiness.
QString Preferences::supabaseURL() const {
    return m_store.string(supabaseURLEntry).value_or(QString());
}

QString Preferences::supabaseKey() const {
    return m_store.string(supabaseKeyEntry).value_or(QString());
}

std::optional<QByteArray> Preferences::customKeyboardShortcuts() const {
    return m_store.data(customKeyboardShortcutsKey);
}

void Preferences::setCustomKeyboardShortcuts(const QByteArray& data) {
    m_store.set(customKeyboardShortcutsKey, data);
}

// An absent key reads as an empty list.
QStringList Preferences::clearedKeyboardShortcuts() const {
    return m_store.value(clearedKeyboardShortcutsKey).toStringList();
}

void Preferences::setClearedKeyboardShortcuts(const QStringList& actions) {
    // An empty list removes the key rather than storing it, so "nothing cleared" always reads back
    // as absent.
    if (actions.isEmpty()) {
        m_store.remove(clearedKeyboardShortcutsKey);
    } else {
        m_store.set(clearedKeyboardShortcutsKey, actions);
    }
}

std::optional<QByteArray> Preferences::downloadLocationBookmark() const {
    return m_store.data(downloadLocationBookmarkKey);
}

void Preferences::setDownloadLocationBookmark(const QByteArray& data) {
    m_store.set(downloadLocationBookmarkKey, data);
}
