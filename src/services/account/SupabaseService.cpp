/*
 * Talks to a Supabase REST gateway for the account code. It reads and caches this device's user
 * profile, posts usage events, and reads or writes a user's voice preference by email. Every
 * request goes through sendBackendRequest with the service's limits, carrying the key as both
 * apikey and bearer token, and a continuation tied to the service turns each answer into a plain
 * result and logs what went wrong. The profile fetch reads credentials anew on each call, from the
 * environment or else the preferences, while the event and preference calls use fixed credentials
 * read from the environment when the service is built. Repeated configuration problems are logged
 * once, not on every call.
 */
#include "services/account/SupabaseService.h"

#include "core/Async.h"
#include "core/Log.h"
#include "core/Singletons.h"
#include "core/coding/Coding.h"
#include "platform/Preferences.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QNetworkAccessManager>
#include <QUrl>

#include <algorithm>

namespace {

// Table paths, appended to the configured base address by BuildConfig::endpoint.
const QString usersPath = QStringLiteral("/rest/v1/app_users");
const QString usageEventsPath = QStringLiteral("/rest/v1/usage_events");
// Shared by the profile fetch and the fixed-credential check, so both report a missing
// configuration with the same words.
const QString notConfigured = QStringLiteral("⚠️ Supabase credentials not configured");

// A filter's value, encoded so that "+", "&", "%" and the like reach the
// gateway as themselves.
QString filterValue(const QString& value) {
    return QString::fromLatin1(QUrl::toPercentEncoding(value));
}

// A refused key (401, 403) is the installation's fault, not the event's: it
// is sent again once the key is mended.
bool isRetryable(int status) {
    // Retried: a refused key (401, 403), a request time-out (408), a rate limit (429), any server
    // error, and any status below 400 other than the 201 that logUsageEvent counts as delivered,
    // such as a 200. Any other 4xx, such as 400 or 404, is final.
    return status == 401 || status == 403 || status == 408 || status == 429 || status >= 500 ||
           status < 400;
}

// The gateway's own error, from its body: {"code", "message", "details",
// "hint"}. None from a body that is not such an object (a proxy's page, an
// empty one).
struct GatewayError {
    QString code;
    QString message;
};

// Only code and message are read; a body that yields neither counts as no gateway error.
std::optional<GatewayError> gatewayError(const QByteArray& body) {
    const QJsonDocument document = QJsonDocument::fromJson(body);
    // Bad JSON, an empty body and a JSON array all fail this test.
    if (!document.isObject()) {
        return std::nullopt;
    }
    const std::optional<QString> code = Coding::string(document.object().value("code"));
    const std::optional<QString> message = Coding::string(document.object().value("message"));
    if (!code && !message) {
        return std::nullopt;
    }
    // If one of the two is missing, it becomes an empty string.
    return GatewayError{code.value_or(QString()), message.value_or(QString())};
}

// Whether the table refuses the keyed form rather than the event: its "id"
// is of another type (22P02) or always generated (428C9), there is no such
// column (PGRST204, 42703) or no unique key on it (42P10), or row-level
// security lets the key insert but not read, which a conflict target needs
// (42501, which the gateway gives as 401 or 403). A refusal that is the
// event's own refuses the plain insert too.
bool refusesKeyedForm(int status, const std::optional<GatewayError>& error) {
    // Without a gateway code nothing shows that the table's layout is at fault, so the event is
    // judged on its status alone.
    if (!error) {
        return false;
    }
    // For example, 400 with code PGRST204 gives true, while 400 with any code outside this list
    // gives false.
    if (status == 400) {
        static const QStringList layout{QStringLiteral("22P02"), QStringLiteral("428C9"),
                                        QStringLiteral("PGRST204"), QStringLiteral("42703"),
                                        QStringLiteral("42P10")};
        return layout.contains(error->code);
    }
    // A 401 or 403 counts only with 42501; without that code the key itself is taken as refused,
    // and isRetryable sends the event again later.
    return (status == 401 || status == 403) && error->code == QStringLiteral("42501");
}

// The status, and the gateway's code and message, for a log line: cut
// short, without an address's user information, never the key. Its details
// and hint are left out: they may repeat the row's values.
QString refusalText(int status, const std::optional<GatewayError>& error, const QString& key) {
    // With no gateway error the text is the bare status, for example "404".
    QString text = QString::number(status);
    if (!error) {
        return text;
    }
    // Code alone, message alone, or code and message joined: code 42501 with message m gives
    // "42501: m".
    QString said = error->code.isEmpty()      ? error->message
                   : error->message.isEmpty() ? error->code
                                              : error->code + QStringLiteral(": ") + error->message;
    // The key is masked wherever the gateway echoed it, before anything reaches the log; an empty
    // key is skipped.
    if (!key.isEmpty()) {
        said.replace(key, QStringLiteral("…"));
    }
    // The result reads like "403 (42501: m)": the status, then the masked text cut to 300
    // characters with any user information removed from addresses.
    return text + QStringLiteral(" (") +
           Log::withoutUserInfo(bodyExcerpt(said.toUtf8()).value_or(QString())) + QLatin1Char(')');
}

} // namespace

// One instance from the Singletons registry, shared by every caller.
SupabaseService& SupabaseService::shared() {
    return Singletons::get<SupabaseService>();
}

// The network manager is parented to the service, so it is deleted with it. m_fixed is read once,
// from the environment only: later changes to SUPABASE_URL or SUPABASE_KEY reach fetchUserProfile
// but not the event and preference calls.
SupabaseService::SupabaseService()
    : m_network(new QNetworkAccessManager(this))
    , m_fixed{qEnvironmentVariable("SUPABASE_URL"),
              BuildConfig::environmentPlace(QStringLiteral("SUPABASE_URL")),
              BuildConfig::environmentKey("SUPABASE_KEY")} {
    // Read or created now, so every event and preference update this instance sends carries the
    // same device ID.
    m_deviceID = getDeviceID();
    Log::info(Log::Area::account,
              QStringLiteral("✅ Supabase service initialized with device ID: ") + m_deviceID);
}

SupabaseService::~SupabaseService() = default;

QString SupabaseService::getDeviceID() {
    Preferences& preferences = Preferences::shared();
    // A stored ID wins; otherwise a new UUID, upper-case and without braces, is stored so that
    // later runs reuse it.
    if (const std::optional<QString> stored = preferences.deviceID()) {
        return *stored;
    }
    const QString made = QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
    preferences.setDeviceID(made);
    return made;
}

SupabaseService::Credentials SupabaseService::getCredentials() {
    const Preferences& preferences = Preferences::shared();
    const QString url = QStringLiteral("SUPABASE_URL");
    const QString key = QStringLiteral("SUPABASE_KEY");
    Credentials credentials;
    // Each value is chosen on its own: with SUPABASE_URL set but not SUPABASE_KEY, the address
    // comes from the environment and the key from preferences. The recorded place lets a refusal
    // say where the address came from.
    if (qEnvironmentVariableIsSet("SUPABASE_URL")) {
        credentials.url = qEnvironmentVariable("SUPABASE_URL");
        credentials.urlPlace = BuildConfig::environmentPlace(url);
    } else {
        credentials.url = preferences.supabaseURL();
        credentials.urlPlace = BuildConfig::settingPlace(url);
    }
    credentials.key = qEnvironmentVariableIsSet("SUPABASE_KEY")
                          ? BuildConfig::environmentKey("SUPABASE_KEY")
                          : BuildConfig::storedKey(preferences.supabaseKey(), key);
    return credentials;
}

// The key is checked first, so an unusable key is the one reported even when the address is also
// bad; with a usable key, the address decides.
std::optional<QString> SupabaseService::Credentials::refusal() const {
    if (!key.isUsable()) {
        return key.refusal(QStringLiteral("Supabase"));
    }
    return BuildConfig::addressRefusal(url, urlPlace);
}

std::optional<AppUser> SupabaseService::getCachedUserProfile() {
    // No cache gives none, and so does a cache that AppUser cannot decode, with no log line in
    // that case.
    const std::optional<QByteArray> data = Preferences::shared().cachedUserProfile();
    if (!data) {
        return std::nullopt;
    }
    std::optional<AppUser> user = AppUser::fromCacheData(*data);
    if (user) {
        Log::info(Log::Area::account, QStringLiteral("ℹ️ Using cached user profile"));
    }
    return user;
}

// Overwrites any earlier cache; called only after a successful fetch.
void SupabaseService::cacheUserProfile(const AppUser& user) {
    Preferences::shared().setCachedUserProfile(user.toCacheData());
}

// The same key goes out twice: as apikey and as a bearer token.
QNetworkRequest SupabaseService::request(const QUrl& url, const QString& key) const {
    QNetworkRequest request(url);
    request.setRawHeader("apikey", key.toUtf8());
    request.setRawHeader("Authorization", "Bearer " + key.toUtf8());
    return request;
}

// True when the fixed credentials are empty or refused. The reason is logged only the first time
// in this instance's life, since nothing here ever clears the flag.
bool SupabaseService::fixedCredentialsUnusable() {
    QString why;
    if (m_fixed.isEmpty()) {
        why = notConfigured;
    } else if (const std::optional<QString> refusal = m_fixed.refusal()) {
        why = QStringLiteral("❌ ") + *refusal;
    } else {
        return false;
    }
    if (!m_reportedFixedCredentials) {
        m_reportedFixedCredentials = true;
        Log::info(Log::Area::account, why);
    }
    return true;
}

QFuture<std::optional<AppUser>>
SupabaseService::getUserProfile(const std::optional<QString>& deviceId) {
    // Keeps only the user, fetched or cached, and drops the flag for whether the gateway answered.
    return continueOn(fetchUserProfile(deviceId), this,
                      [](const ProfileAnswer& answer) { return answer.user; });
}

QFuture<SupabaseService::ProfileAnswer>
SupabaseService::fetchUserProfile(const std::optional<QString>& deviceId) {
    // With no ID given, this device's own ID is used.
    const QString id = deviceId ? *deviceId : getDeviceID();
    const Credentials credentials = getCredentials();
    if (credentials.isEmpty()) {
        // Said once until the credentials appear: the probe asks every 30 s.
        if (!m_reportedProfileCredentials) {
            m_reportedProfileCredentials = true;
            Log::info(Log::Area::account, notConfigured);
        }
        return readyFuture(ProfileAnswer{getCachedUserProfile(), false});
    }
    // Credentials are present again, so a later loss of them is reported anew.
    m_reportedProfileCredentials = false;
    if (const std::optional<QString> refusal = credentials.refusal()) {
        // Said once until it changes.
        if (*refusal != m_reportedProfileRefusal) {
            m_reportedProfileRefusal = *refusal;
            Log::error(Log::Area::account, QStringLiteral("❌ ") + *refusal);
        }
        return readyFuture(ProfileAnswer{getCachedUserProfile(), false});
    }
    // Cleared once the credentials pass, so the same refusal is logged again if it comes back
    // later.
    m_reportedProfileRefusal.clear();
    // For example, ID AB-1 gives …/rest/v1/app_users?device_id=eq.AB-1&select=* on the configured
    // base.
    const std::optional<QUrl> target =
        BuildConfig::endpoint(credentials.url, usersPath + QStringLiteral("?device_id=eq.") +
                                                   filterValue(id) + QStringLiteral("&select=*"));
    // An address that cannot be built gives a default ProfileAnswer, without the cached profile
    // that the other failures fall back to.
    if (!target) {
        return readyFuture(ProfileAnswer{});
    }
    return continueOn(
        sendBackendRequest(*m_network, request(*target, credentials.key.value), "GET", {},
                           m_limits),
        this, [](const BackendAnswer& answer) {
            // A failed transfer, or below any status but 200, falls back to the cache and marks
            // the gateway as not answered; only the transfer failure and bad rows are logged.
            if (answer.failed) {
                Log::warning(Log::Area::account,
                             QStringLiteral("⚠️ Failed to fetch user profile: ") +
                                 answer.failure);
                return ProfileAnswer{getCachedUserProfile(), false};
            }
            if (answer.status != 200) {
                return ProfileAnswer{getCachedUserProfile(), false};
            }
            QString error;
            // A body that is not a valid list of users is logged with AppUser's reason and treated
            // like an unanswered request.
            const std::optional<QList<AppUser>> rows = AppUser::listFromWire(answer.body, &error);
            if (!rows) {
                Log::warning(Log::Area::account,
                             QStringLiteral("⚠️ Failed to fetch user profile: ") + error);
                return ProfileAnswer{getCachedUserProfile(), false};
            }
            if (rows->isEmpty()) {
                // The gateway answered: it just holds no row for this device.
                return ProfileAnswer{getCachedUserProfile(), true};
            }
            Log::info(Log::Area::account, QStringLiteral("✅ Fetched user profile from Supabase"));
            // Only the first row is used and cached; any further rows for the same device are
            // ignored.
            cacheUserProfile(rows->first());
            return ProfileAnswer{rows->first(), true};
        });
}

// Built from the fixed address, not from the credentials that the profile fetch reads.
std::optional<QUrl> SupabaseService::usageEventsEndpoint() const {
    return BuildConfig::endpoint(m_fixed.url, usageEventsPath);
}

QFuture<SupabaseService::DeliveryResult>
SupabaseService::logUsageEvent(const EventStamp& stamp, EventForm form, const QString& eventType,
                               const QString& provider, const QString& voiceTier,
                               qint64 characterCount, qint64 costCents,
                               const std::optional<QString>& feature) {
    // Unusable fixed credentials give a default DeliveryResult without touching the network.
    if (fixedCredentialsUnusable()) {
        return readyFuture(DeliveryResult{});
    }
    // The keyed form adds on_conflict=id and an id from the stamp, so a resend of the same event
    // is dropped by the table rather than stored twice.
    const bool keyed = form == EventForm::keyed;
    const std::optional<QUrl> target = BuildConfig::endpoint(
        m_fixed.url, usageEventsPath + (keyed ? QStringLiteral("?on_conflict=id") : QString()));
    if (!target) {
        Log::error(Log::Area::account, QStringLiteral("❌ Invalid URL for usage event"));
        return readyFuture(DeliveryResult{});
    }
    // Dated when it happened: an event may wait days to be sent. A time the
    // wire's form cannot carry (an edited queue) is refused by the gateway:
    // such an event goes dated now rather than not at all.
    const int year = stamp.createdAt.toUTC().date().year();
    // For example, an invalid stamp, or one whose UTC year is 10000, is replaced by the current
    // time; a stamp in range is sent as given.
    const QDateTime createdAt = stamp.createdAt.isValid() && year >= 1 && year <= 9999
                                    ? stamp.createdAt
                                    : QDateTime::currentDateTimeUtc();
    QJsonObject event{
        {QStringLiteral("device_id"), m_deviceID},
        {QStringLiteral("event_type"), eventType},
        {QStringLiteral("provider"), provider},
        {QStringLiteral("voice_tier"), voiceTier},
        {QStringLiteral("character_count"), characterCount},
        {QStringLiteral("cost_cents"), costCents},
        {QStringLiteral("platform"), QStringLiteral("linux")},
        {QStringLiteral("created_at"), Coding::encodeISO8601(createdAt)},
    };
    // Sent only when given; otherwise the row leaves the column to the table.
    if (feature) {
        event.insert(QStringLiteral("feature"), *feature);
    }
    QNetworkRequest post = request(*target, m_fixed.key.value);
    post.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));
    if (keyed) {
        // A row whose key the table holds is ignored, not stored again; the
        // gateway answers 201 either way.
        event.insert(QStringLiteral("id"), stamp.id.toString(QUuid::WithoutBraces));
        post.setRawHeader("Prefer", "resolution=ignore-duplicates");
    }
    // Compact JSON, with no whitespace between the fields.
    const QByteArray body = QJsonDocument(event).toJson(QJsonDocument::Compact);
    return continueOn(
        sendBackendRequest(*m_network, post, "POST", body, m_limits), this,
        [keyed, key = m_fixed.key.value](const BackendAnswer& answer) {
            // A failed transfer gives the same default result as unusable credentials.
            if (answer.failed) {
                Log::warning(Log::Area::account,
                             QStringLiteral("⚠️ Error logging usage event: ") + answer.failure);
                return DeliveryResult{};
            }
            // Only 201 counts as delivered; any other status, even another success, goes on to the
            // refusal checks below.
            if (answer.status == 201) {
                Log::info(Log::Area::account, QStringLiteral("✅ Logged usage event to Supabase"));
                return DeliveryResult{Delivery::delivered, answer.status};
            }
            const std::optional<GatewayError> error = gatewayError(answer.body);
            const QString refusal = refusalText(answer.status, error, key);
            // Only the keyed form can be refused as a form; a plain insert that gets the same
            // codes falls through to retry or reject.
            if (keyed && refusesKeyedForm(answer.status, error)) {
                Log::info(Log::Area::account,
                          QStringLiteral("ℹ️ The gateway takes no keyed usage event: ") +
                              refusal);
                return DeliveryResult{Delivery::formRefused, answer.status};
            }
            Log::warning(Log::Area::account,
                         QStringLiteral("⚠️ Failed to log usage event: ") + refusal);
            // For example, 503 gives retryLater, 401 gives retryLater, and 400 without a layout
            // code gives rejected.
            return DeliveryResult{isRetryable(answer.status) ? Delivery::retryLater
                                                             : Delivery::rejected,
                                  answer.status};
        });
}

QFuture<void> SupabaseService::updateVoicePreference(const QString& email, const QString& provider,
                                                     const QString& voice) {
    if (fixedCredentialsUnusable()) {
        return readyFuture();
    }
    // The update is filtered by email, so without one there is no row to match.
    if (email.isEmpty()) {
        Log::warning(
            Log::Area::account,
            QStringLiteral(
                "⚠️ Cannot update voice preference: email is required for account sync"));
        return readyFuture();
    }
    const std::optional<QUrl> target = BuildConfig::endpoint(
        m_fixed.url, usersPath + QStringLiteral("?email=eq.") + filterValue(email));
    if (!target) {
        Log::error(Log::Area::account, QStringLiteral("❌ Invalid URL for voice preference update"));
        return readyFuture();
    }
    // Besides the two preference columns, the row also gets this device's ID.
    const QJsonObject preference{
        {QStringLiteral("preferred_provider"), provider},
        {QStringLiteral("preferred_voice"), voice},
        {QStringLiteral("device_id"), m_deviceID},
    };
    Log::info(Log::Area::account, QStringLiteral("📤 Updating voice preference in Supabase"));
    Log::debug(Log::Area::account, QStringLiteral("   Email: ") + email);
    Log::debug(Log::Area::account,
               QStringLiteral("   Provider: ") + provider + QStringLiteral(", Voice: ") + voice);
    QNetworkRequest patch = request(*target, m_fixed.key.value);
    patch.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));
    // Without it the gateway answers 204 whether or not a row matched.
    patch.setRawHeader("Prefer", "return=representation");
    const QByteArray body = QJsonDocument(preference).toJson(QJsonDocument::Compact);
    return continueOn(
        sendBackendRequest(*m_network, patch, "PATCH", body, m_limits), this,
        [email](const BackendAnswer& answer) {
            if (answer.failed) {
                Log::warning(Log::Area::account,
                             QStringLiteral("⚠️ Error updating voice preference: ") +
                                 answer.failure);
                return;
            }
            // 200 with an empty array means no row matched the email; 204 cannot tell, so it is
            // logged as synced.
            if (answer.status == 200 || answer.status == 204) {
                const QJsonDocument rows = QJsonDocument::fromJson(answer.body);
                // A 200 body that is not an array, or a non-empty array, counts as synced.
                if (answer.status == 200 && rows.isArray() && rows.array().isEmpty()) {
                    Log::warning(Log::Area::account,
                                 QStringLiteral("⚠️ No account found for ") + email +
                                     QStringLiteral(" - voice preference not saved"));
                    return;
                }
                Log::info(Log::Area::account,
                          QStringLiteral("✅ Voice preference synced to Supabase successfully"));
                return;
            }
            // Any other status is logged together with up to 300 characters of the body, which is
            // itself capped at errorBodyLimit bytes, or "no response" when the body is not valid
            // UTF-8.
            Log::warning(Log::Area::account,
                         QStringLiteral("⚠️ Voice preference sync failed with status: ") +
                             QString::number(answer.status));
            Log::debug(Log::Area::account,
                       QStringLiteral("   Response: ") +
                           bodyExcerpt(answer.body).value_or(QStringLiteral("no response")));
        });
}

QFuture<std::optional<VoicePreference>>
SupabaseService::fetchVoicePreference(const QString& email) {
    using Result = std::optional<VoicePreference>;
    // Same guards as the update: fixed credentials first, then the email.
    if (fixedCredentialsUnusable()) {
        return readyFuture(Result());
    }
    if (email.isEmpty()) {
        Log::warning(Log::Area::account,
                     QStringLiteral("⚠️ Cannot fetch voice preference: email is required"));
        return readyFuture(Result());
    }
    // Asks only for the two preference columns of the rows matching the email.
    const std::optional<QUrl> target = BuildConfig::endpoint(
        m_fixed.url, usersPath + QStringLiteral("?email=eq.") + filterValue(email) +
                         QStringLiteral("&select=preferred_provider,preferred_voice"));
    if (!target) {
        Log::error(Log::Area::account, QStringLiteral("❌ Invalid URL for voice preference fetch"));
        return readyFuture(Result());
    }
    return continueOn(
        sendBackendRequest(*m_network, request(*target, m_fixed.key.value), "GET", {}, m_limits),
        this, [](const BackendAnswer& answer) -> Result {
            if (answer.failed) {
                Log::warning(Log::Area::account,
                             QStringLiteral("⚠️ Error fetching voice preference: ") +
                                 answer.failure);
                return std::nullopt;
            }
            if (answer.status != 200) {
                Log::warning(Log::Area::account,
                             QStringLiteral("⚠️ Voice preference fetch failed with status: ") +
                                 QString::number(answer.status));
                return std::nullopt;
            }
            QJsonParseError error;
            const QJsonDocument document = QJsonDocument::fromJson(answer.body, &error);
            // Only bad JSON is logged as an error; valid JSON of another shape ends in the "not
            // found" message below.
            if (error.error != QJsonParseError::NoError) {
                Log::warning(Log::Area::account,
                             QStringLiteral("⚠️ Error fetching voice preference: ") +
                                 error.errorString());
                return std::nullopt;
            }
            // A non-array document yields an empty list here, and the isArray test rejects it as
            // well.
            const QJsonArray rows = document.array();
            const bool allObjects = std::all_of(
                rows.begin(), rows.end(), [](const QJsonValue& row) { return row.isObject(); });
            // For example, [{"preferred_provider":"p","preferred_voice":"v"}] gives p and v, while
            // [1, {…}] gives none because not every row is an object.
            if (document.isArray() && !rows.isEmpty() && allObjects) {
                const QJsonObject first = rows.first().toObject();
                const QJsonValue provider = first.value(QStringLiteral("preferred_provider"));
                const QJsonValue voice = first.value(QStringLiteral("preferred_voice"));
                // A null or missing column, or a number instead of a string, ends in none, just
                // like no row at all.
                if (provider.isString() && voice.isString()) {
                    Log::info(Log::Area::account,
                              QStringLiteral("✅ Fetched voice preference from Supabase: ") +
                                  provider.toString() + QLatin1Char(':') + voice.toString());
                    return VoicePreference{provider.toString(), voice.toString()};
                }
            }
            Log::info(Log::Area::account,
                      QStringLiteral("ℹ️ No voice preference found for user"));
            return std::nullopt;
        });
}
