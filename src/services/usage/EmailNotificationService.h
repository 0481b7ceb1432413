#pragma once

#include <QFuture>
#include <QObject>
#include <QString>
#include <QTimer>

#include <functional>
#include <optional>

class QNetworkAccessManager;

// Tells the web backend (BuildConfig::webBackendAddress, read at every ping)
// that the owner of a linked e-mail address has been using the application,
// at most once per quiet minute, through ServiceRequest. Fire and forget:
// nothing is retried and only unexpected answers are logged.
class EmailNotificationService : public QObject {
    Q_OBJECT
public:
    struct Timing {
        int debounceMs;     // quiet time after the last call before the ping
        int idleTimeoutMs;  // longest wait for data
        int totalTimeoutMs; // longest whole transfer
    };
    static constexpr Timing defaultTiming{60'000, 10'000, 30'000};

    static EmailNotificationService& shared();

    ~EmailNotificationService() override;

    // For the quiet time and pings started from now on (defaultTiming until
    // then); tests shorten it.
    void setTiming(Timing timing) { m_timing = timing; }

    // Restarts the quiet minute with this address; an empty one changes
    // nothing. A ping already on its way is never cancelled.
    void notifyUsageActivityThrottled(const QString& email);

    // Sends one ping at once. The future finishes when the answer is in (or
    // at once when there is nothing to send); it never fails.
    QFuture<void> notifyUsageActivity(const QString& email);

    // The address waiting for the quiet minute to end.
    const std::optional<QString>& pendingActivityEmail() const { return m_pendingActivityEmail; }
    bool isSending() const { return m_sending > 0; }

private:
    friend class Singletons;
    EmailNotificationService();

    void onQuietMinuteOver();
    void sendPending();
    void send(const QString& email, std::function<void()> done);
    // `status`: none when no answer came.
    void finish(std::optional<int> status, const std::function<void()>& done);

    Timing m_timing;
    QNetworkAccessManager* m_network = nullptr;
    QTimer m_activityTimer;
    std::optional<QString> m_pendingActivityEmail;
    int m_sending = 0;
    bool m_sendWhenIdle = false;
    bool m_reportedNoBackend = false;
};
