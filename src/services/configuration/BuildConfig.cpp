/*
 * Turns raw text from the preferences and the environment into keys and addresses, each tagged
 * with the place it was read from. apiKey and webBackendAddress choose a source by precedence.
 * Every key is trimmed through key(), and its place string comes from environmentPlace or
 * settingPlace, which refusal messages quote. addressRefusal and endpoint share isWebAddress, so
 * both apply the same scheme-and-host test.
 */
#include "services/configuration/BuildConfig.h"

#include "platform/Preferences.h"
#include "platform/UserDefaults.h"

#include <QUrl>

#include <algorithm>

// Accepts only code units 0x20 through 0x7E, so a trailing tab (0x09) or an é (0xE9) makes a key
// unusable. An empty value passes, because all_of over an empty range is true.
bool ConfiguredKey::isUsable() const {
    return std::all_of(value.cbegin(), value.cend(),
                       [](QChar c) { return c.unicode() >= 0x20 && c.unicode() < 0x7f; });
}

QString ConfiguredKey::refusal(const QString& service) const {
    return QStringLiteral("The ") + service + QStringLiteral(" API key in ") + place +
           QStringLiteral(" holds a line break, another control character or a character "
                          "outside ASCII, which a request cannot carry, so nothing was sent. "
                          "Set the key again as ") +
           service + QStringLiteral(" gave it.");
}

std::optional<QString> ConfiguredAddress::refusal() const {
    return BuildConfig::addressRefusal(value, place);
}

// storedKey trims the value, so a stored key made only of spaces counts as empty and falls through
// to API_KEY.
std::optional<ConfiguredKey> BuildConfig::apiKey() {
    const ConfiguredKey stored =
        storedKey(Preferences::shared().backendAPIKey().value_or(QString()),
                  Preferences::backendAPIKeyName());
    if (!stored.isEmpty()) {
        return stored;
    }
    if (!qEnvironmentVariableIsSet("API_KEY")) {
        return std::nullopt;
    }
    return environmentKey("API_KEY");
}

// The environment variable wins over the preference. Each is trimmed before the emptiness test,
// and the place follows whichever source was chosen.
std::optional<ConfiguredAddress> BuildConfig::webBackendAddress() {
    const char* variable = "LECTORIA_WEB_URL";
    ConfiguredAddress address{qEnvironmentVariable(variable).trimmed(),
                              environmentPlace(QString::fromLatin1(variable))};
    if (address.value.isEmpty()) {
        address = {Preferences::shared().webBackendURL().trimmed(),
                   settingPlace(Preferences::webBackendURLName())};
    }
    // Chopping happens after the source is chosen. An environment value of just "/" therefore does
    // not fall back to the preference; it becomes empty and yields none.
    while (address.value.endsWith(u'/')) {
        address.value.chop(1);
    }
    if (address.value.isEmpty()) {
        return std::nullopt;
    }
    return address;
}

ConfiguredKey BuildConfig::key(const QString& raw, QString place) {
    return {raw.trimmed(), std::move(place)};
}

ConfiguredKey BuildConfig::environmentKey(const char* variable) {
    return key(qEnvironmentVariable(variable), environmentPlace(QString::fromLatin1(variable)));
}

ConfiguredKey BuildConfig::storedKey(const QString& raw, const QString& name) {
    return key(raw, settingPlace(name));
}

ConfiguredKey BuildConfig::storedKey(Preferences::SpeechKey key) {
    return storedKey(Preferences::shared().speechKey(key), Preferences::name(key));
}

QString BuildConfig::environmentPlace(const QString& variable) {
    return QStringLiteral("the ") + variable + QStringLiteral(" environment variable");
}

QString BuildConfig::settingPlace(const QString& name) {
    return u'"' + name + QStringLiteral("\" in ") + UserDefaults::shownFilePath();
}

namespace {

// An http or https URL with a host: what a request can be sent to.
bool isWebAddress(const QUrl& url) {
    return url.isValid() && !url.host().isEmpty() &&
           (url.scheme() == QLatin1String("https") || url.scheme() == QLatin1String("http"));
}

} // namespace

// Reports only the first failure, checked in this order: scheme and host, then query, then
// fragment, then user info. Under StrictMode a malformed string is invalid, so it lands in the
// first case.
std::optional<QString> BuildConfig::addressRefusal(const QString& address, const QString& place) {
    const QUrl url(address, QUrl::StrictMode);
    QString why;
    if (!isWebAddress(url)) {
        why = QStringLiteral("must be an http:// or https:// address with a host name");
    } else if (url.hasQuery()) {
        why = QStringLiteral("must not have a query (a part after \"?\")");
    } else if (url.hasFragment()) {
        why = QStringLiteral("must not have a fragment (a part after \"#\")");
    } else if (!url.userInfo().isEmpty()) {
        why = QStringLiteral("must not have a user name or password (a part before \"@\")");
    } else {
        return std::nullopt;
    }
    return QStringLiteral("The address in ") + place + u' ' + why + u'.';
}

// The joined string is checked again with isWebAddress. A pathAndQuery that breaks parsing
// therefore gives none rather than a bad URL.
std::optional<QUrl> BuildConfig::endpoint(const QString& address, const QString& pathAndQuery) {
    QString base = address;
    // "https://host/v1/" must not give "/v1//audio/speech".
    while (base.endsWith(QLatin1Char('/'))) {
        base.chop(1);
    }
    const QUrl url(base + pathAndQuery, QUrl::StrictMode);
    return isWebAddress(url) ? std::optional<QUrl>(url) : std::nullopt;
}
