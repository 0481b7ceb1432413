#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QObject>
#include <QString>
#include <QStringList>

#include <optional>

class UserDefaults;

// The user's preferences in Lectoria.conf (UserDefaults), typed: one
// accessor and default per key, and a change signal where a window follows
// the value. Every reader and writer of these keys goes through here; the key
// names are written nowhere else (the build checks it). A store's own data
// (usage records, sync queues) is kept by that store under its own key.
// Getters are safe from any thread; setters, and so the change signals, on
// the GUI thread.
class Preferences : public QObject {
    Q_OBJECT
    Q_PROPERTY(
        double defaultSpeed READ defaultSpeed WRITE setDefaultSpeed NOTIFY defaultSpeedChanged)
    Q_PROPERTY(bool autoPlayOnGeneration READ autoPlayOnGeneration WRITE setAutoPlayOnGeneration
                   NOTIFY autoPlayOnGenerationChanged)
    Q_PROPERTY(bool showNotifications READ showNotifications WRITE setShowNotifications NOTIFY
                   showNotificationsChanged)
    Q_PROPERTY(bool autoStartOnLogin READ autoStartOnLogin WRITE setAutoStartOnLogin NOTIFY
                   autoStartOnLoginChanged)
    Q_PROPERTY(QString preferredProvider READ preferredProvider WRITE setPreferredProvider NOTIFY
                   preferredProviderChanged)

public:
    // On UserDefaults::standard().
    static Preferences& shared();
    explicit Preferences(UserDefaults& store, QObject* parent = nullptr);

    // The rate new audio starts at ("defaultSpeed"); 1.0 when absent or no
    // rate at all. It may be a rate the pickers do not offer.
    double defaultSpeed() const;
    // Whether a usable rate is stored, rather than the 1.0 of its absence.
    bool hasDefaultSpeed() const;
    void setDefaultSpeed(double rate);
    // Whether generated audio starts playing at once ("autoPlayOnGeneration",
    // on when absent).
    bool autoPlayOnGeneration() const;
    void setAutoPlayOnGeneration(bool on);
    // Whether informational notices are shown ("showNotifications", on when
    // absent). Failures are shown either way.
    bool showNotifications() const;
    void setShowNotifications(bool on);
    // Whether Lectoria starts at login ("autoStartOnLogin", off when
    // absent); the autostart entry is the caller's to write.
    bool autoStartOnLogin() const;
    void setAutoStartOnLogin(bool on);

    // The chosen voice as VoiceChoice writes it, none when absent.
    std::optional<QString> defaultVoice() const;
    void setDefaultVoice(const QString& value);
    // The provider the Voices tab lists first; "Auto" when absent.
    QString preferredProvider() const;
    void setPreferredProvider(const QString& provider);

    // Keys of the speech services kept in the settings (the OpenAI key may
    // also be in the environment or the keyring, which are looked at
    // elsewhere). Read only: the user writes them into the file.
    enum class SpeechKey { openAI, deepgram, cartesia };
    // The name the key is stored under, which messages tell the user; the
    // keyring's account for the OpenAI key has the same name.
    static QString name(SpeechKey key);
    // Empty when absent.
    QString speechKey(SpeechKey key) const;

    // Onboarding and launch state; each flag is off when absent.
    bool onboardingCompleted() const;
    void setOnboardingCompleted(bool done);
    bool hasLaunchedBefore() const;
    void setHasLaunchedBefore(bool launched);
    bool hasViewedOnboarding() const;
    void setHasViewedOnboarding(bool viewed);
    // Whether the next read-aloud key press is the onboarding's test of it.
    bool onboardingShortcutTest() const;
    void setOnboardingShortcutTest(bool testing);
    // When onboarding mode began; none when absent or not a date.
    std::optional<QDateTime> onboardingStartTime() const;
    void setOnboardingStartTime(const QDateTime& when);
    void clearOnboardingStartTime();
    // Whether anything of an earlier launch is stored: a flag of onboarding
    // or launch, set or not.
    bool holdsLaunchState() const;
    // Removes the onboarding flags, for an onboarding that starts afresh.
    void clearOnboardingFlags();
    // Removes the onboarding flags and the linked e-mail address, for a
    // stored state that contradicts itself; the names removed, in order.
    QStringList clearLaunchState();

    // The linked account's address; none when absent.
    std::optional<QString> userEmail() const;
    void setUserEmail(const QString& email);
    void clearUserEmail();
    // This install's identifier; none until one is made.
    std::optional<QString> deviceID() const;
    void setDeviceID(const QString& id);
    // The last account profile fetched, as AppUser encodes it.
    std::optional<QByteArray> cachedUserProfile() const;
    void setCachedUserProfile(const QByteArray& data);
    // Where the account service is, and the web backend's key: empty or none
    // when absent (the environment may hold them; callers decide).
    QString webBackendURL() const;
    std::optional<QString> backendAPIKey() const;
    // The names these two are stored under, which messages tell the user.
    static QString webBackendURLName();
    static QString backendAPIKeyName();
    // The backend's address and key as stored (the environment's variables
    // of the same names come first; the caller reads them).
    QString supabaseURL() const;
    QString supabaseKey() const;

    // The user's own shortcuts, as KeyboardShortcutPreferences encodes them.
    std::optional<QByteArray> customKeyboardShortcuts() const;
    void setCustomKeyboardShortcuts(const QByteArray& data);
    // The actions whose default shortcut the user removed.
    QStringList clearedKeyboardShortcuts() const;
    void setClearedKeyboardShortcuts(const QStringList& actions);

    // The download folder, as FolderBookmark makes it.
    std::optional<QByteArray> downloadLocationBookmark() const;
    void setDownloadLocationBookmark(const QByteArray& data);

signals:
    void defaultSpeedChanged();
    void autoPlayOnGenerationChanged();
    void showNotificationsChanged();
    void autoStartOnLoginChanged();
    void defaultVoiceChanged();
    void preferredProviderChanged();
    void userEmailChanged();

private:
    friend class Singletons;
    Preferences();

    template <typename T, typename Signal>
    void store(const QString& key, const T& value, const T& now, Signal changed);

    UserDefaults& m_store;
};
