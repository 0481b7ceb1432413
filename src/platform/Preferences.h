#pragma once

#include <QObject>
#include <QString>

class UserDefaults;

// The user's preferences in Lectoria.conf (UserDefaults), typed: one
// accessor, default and change signal per key. Every reader and writer of
// these keys goes through here; the key names are written nowhere else
// (the build checks it). Getters are safe from any thread; setters, and so
// the change signals, on the GUI thread.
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

signals:
    void defaultSpeedChanged();
    void autoPlayOnGenerationChanged();
    void showNotificationsChanged();
    void autoStartOnLoginChanged();

private:
    friend class Singletons;
    Preferences();

    template <typename T, typename Signal>
    void store(const QString& key, const T& value, const T& now, Signal changed);

    UserDefaults& m_store;
};
