#pragma once

#include "models/account/AppUser.h"
#include "models/voices/VoicePreferenceBackend.h"
#include "services/account/BackendRequest.h"
#include "services/configuration/BuildConfig.h"

#include <QDateTime>
#include <QFuture>
#include <QObject>
#include <QString>
#include <QUuid>

#include <optional>
#include <utility>

class QNetworkAccessManager;
class Singletons;
class UserDefaults;

// The hosted backend's REST gateway: the installation's profile row, usage
// events and the linked account's voice preference. No call fails to its
// caller; a failure ends in an empty result and a console line, and the
// backend's key never appears in either.
//
// SUPABASE_URL and SUPABASE_KEY are taken from the environment once, when
// the service is made, for usage events and voice preferences; the profile
// call reads them afresh each time, from the environment (a variable that is
// set wins even when empty), else from the user defaults' keys of the same
// names. A key that cannot be sent, or an address that cannot take a path
// (BuildConfig's rules), sends nothing, as missing ones do; the log says why.
class SupabaseService : public QObject, public VoicePreferenceBackend {
    Q_OBJECT
public:
    // How a usage event's row is sent.
    enum class EventForm {
        // The event's id is the row's key, and a row whose key the table
        // holds is ignored: a resend is stored once. Only a table keyed by a
        // uuid "id" the key may read takes it.
        keyed,
        // A plain insert: the table gives the row its key. Any table takes
        // it, but one sent again after its answer was lost is stored twice.
        plain,
    };

    // What became of a usage event.
    enum class Delivery {
        delivered,   // the gateway holds it (201: stored now, or a keyed row held already)
        retryLater,  // it may take it later: no answer, 401, 403 (the key or the request is
                     // refused, not the event), 408, 429, 5xx, not configured
        rejected,    // it will never take this one (any other 4xx)
        formRefused, // the table takes no keyed row (no such key, or no right to read it);
                     // the same event may go as a plain insert
    };

    struct DeliveryResult {
        Delivery delivery = Delivery::retryLater;
        int status = 0; // the gateway's status; 0 when it gave none
    };

    // What the profile call learnt.
    struct ProfileAnswer {
        std::optional<AppUser> user; // the live row, else the cached one
        bool live = false;           // the gateway itself answered with its rows
    };

    static SupabaseService& shared();

    ~SupabaseService() override;

    // For the calls made from now on (BackendLimits' until then); tests
    // shorten them.
    void setLimits(const BackendLimits& limits) { m_limits = limits; }

    const QString& deviceID() const { return m_deviceID; }
    // The per-install identifier under Preferences::deviceID, made and stored when absent.
    static QString getDeviceID();

    // This installation's profile row (or that of `deviceId`); the cached row
    // when the gateway cannot give one.
    QFuture<std::optional<AppUser>>
    getUserProfile(const std::optional<QString>& deviceId = std::nullopt);
    // The same, telling a live answer from the cache.
    QFuture<ProfileAnswer> fetchUserProfile(const std::optional<QString>& deviceId = std::nullopt);

    // Which event a row is, and when it happened. In the keyed form the id
    // is the row's key, so an event sent again (its answer lost to a cut
    // connection, a time-out, a 5xx or a kill) is stored once.
    struct EventStamp {
        QUuid id;
        QDateTime createdAt;
    };

    QFuture<DeliveryResult> logUsageEvent(const EventStamp& stamp, EventForm form,
                                          const QString& eventType, const QString& provider,
                                          const QString& voiceTier, qint64 characterCount,
                                          qint64 costCents, const std::optional<QString>& feature);
    // Where usage events go; none when the address cannot take the path.
    std::optional<QUrl> usageEventsEndpoint() const;

    QFuture<void> updateVoicePreference(const QString& email, const QString& provider,
                                        const QString& voice) override;
    QFuture<std::optional<VoicePreference>> fetchVoicePreference(const QString& email) override;

    static std::optional<AppUser> getCachedUserProfile();

private:
    friend class Singletons;
    SupabaseService();

    // The address and key a call uses, with where the address is set.
    struct Credentials {
        QString url;
        QString urlPlace;
        ConfiguredKey key;
        bool isEmpty() const { return url.isEmpty() || key.isEmpty(); }
        // Why they cannot be used, naming where each is set; none when
        // they can.
        std::optional<QString> refusal() const;
    };

    // As the profile call reads them.
    static Credentials getCredentials();
    static void cacheUserProfile(const AppUser& user);
    QNetworkRequest request(const QUrl& url, const QString& key) const;
    // Whether the fixed credentials are missing or cannot be used; logs why,
    // once.
    bool fixedCredentialsUnusable();

    BackendLimits m_limits;
    QNetworkAccessManager* m_network = nullptr;
    const Credentials m_fixed;
    QString m_deviceID;
    bool m_reportedFixedCredentials = false;
    bool m_reportedProfileCredentials = false;
    QString m_reportedProfileRefusal;
};
