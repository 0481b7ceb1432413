#pragma once

#include "platform/Preferences.h"

#include <QString>
#include <QUrl>

#include <optional>

// A service's key as read from one place. The white space around it (the
// line break of a pasted key, or of `echo KEY | secret-tool store`) is no
// part of it; what is left goes into a request as it is, so a key that still
// holds anything a header cannot carry is never sent.
struct ConfiguredKey {
    QString value; // without the white space around it
    QString place; // where it was read, as messages name it

    bool isEmpty() const { return value.isEmpty(); }
    // Nothing but ASCII's printable characters and the space: no line break
    // or other control character, nothing a header cannot carry.
    bool isUsable() const;
    // Why a key that is not usable is not sent, naming its place and never
    // the key itself.
    QString refusal(const QString& service) const;
};

// A service's address as read from one place. Request paths go after it.
struct ConfiguredAddress {
    QString value; // without the white space around it nor slashes at its end
    QString place; // where it was read, as messages name it

    // Why it cannot be used (BuildConfig::addressRefusal), naming its place;
    // none when it can.
    std::optional<QString> refusal() const;
};

// Configuration values that are not built into the program: the addresses and
// keys of the outside services, from the environment and the settings. Linux
// has no information dictionary: its place is taken by the user defaults.
class BuildConfig {
public:
    BuildConfig() = delete;

    // The web backend's key: the stored one (Preferences) when it is a non-empty
    // string, else the environment's API_KEY (even when empty), else none.
    static std::optional<ConfiguredKey> apiKey();
    // The web backend's address, for account linking and the usage-activity
    // ping: the LECTORIA_WEB_URL environment variable, else
    // Preferences::webBackendURL, the first that holds more than white space;
    // none when neither does. Read afresh at every call.
    static std::optional<ConfiguredAddress> webBackendAddress();

    // Every key is read through one of these.
    static ConfiguredKey key(const QString& raw, QString place);
    static ConfiguredKey environmentKey(const char* variable);
    // A key kept in Lectoria.conf under `name`.
    static ConfiguredKey storedKey(const QString& raw, const QString& name);
    // A speech service's key kept in Lectoria.conf.
    static ConfiguredKey storedKey(Preferences::SpeechKey key);

    // Where a value is set, as messages name it: "the NAME environment
    // variable", "\"name\" in <the settings file>" (its real path).
    static QString environmentPlace(const QString& variable);
    static QString settingPlace(const QString& name);

    // Why the address of a service, set in `place`, cannot be used; none
    // when it can. Request paths are added after it, so it must be an http
    // or https address with a host and without a query or a fragment; a user
    // name or password would go nowhere (Qt drops it), so it is refused too.
    static std::optional<QString> addressRefusal(const QString& address, const QString& place);
    // The service's address followed by a request's path (and query), with or
    // without a "/" ending the address; none when that is no http or https
    // URL with a host.
    static std::optional<QUrl> endpoint(const QString& address, const QString& pathAndQuery);
};
