/*
 * Reports usage activity by posting the user's e-mail to the web backend. The throttled entry
 * point keeps only the latest address and restarts a single-shot timer. When the timer fires, the
 * address is sent unless a ping is already in flight; in that case m_sendWhenIdle hands the send
 * over to finish. notifyUsageActivity sends at once and returns a future. m_sending counts pings
 * in flight: send raises it, and finish lowers it, logs odd statuses, runs the caller's callback,
 * then sends any deferred address.
 */
#include "services/usage/EmailNotificationService.h"

#include "core/Async.h"
#include "core/Log.h"
#include "core/ServiceRequest.h"
#include "core/Singletons.h"
#include "services/configuration/BuildConfig.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkRequest>
#include <QPromise>
#include <QUrl>

#include <memory>

namespace {
const QString endpointPath = QStringLiteral("/api/email/usage-tracked");
} // namespace

EmailNotificationService& EmailNotificationService::shared() {
    return Singletons::get<EmailNotificationService>();
}

// The network manager is parented to this object and is deleted with it. The timer is single-shot,
// so repeated calls restart one countdown instead of stacking ticks.
EmailNotificationService::EmailNotificationService()
    : m_timing(defaultTiming)
    , m_network(new QNetworkAccessManager(this)) {
    m_activityTimer.setSingleShot(true);
    connect(&m_activityTimer, &QTimer::timeout, this, &EmailNotificationService::onQuietMinuteOver);
    // The address is read here only for the log line; send reads it again for every ping.
    const std::optional<ConfiguredAddress> base = BuildConfig::webBackendAddress();
    Log::info(Log::Area::account,
              QStringLiteral("📧 EmailNotificationService initialized with base URL: ") +
                  Log::withoutUserInfo(base ? base->value : QStringLiteral("(none)")));
}

// Pings still on their way end with the network, and tell nobody.
EmailNotificationService::~EmailNotificationService() = default;

// With the default 60000 ms, calls at 0 s and 30 s lead to one ping at about 90 s with the second
// address. Starting an active QTimer restarts it, and the earlier address is overwritten.
void EmailNotificationService::notifyUsageActivityThrottled(const QString& email) {
    if (email.isEmpty()) {
        return;
    }
    m_pendingActivityEmail = email;
    m_activityTimer.start(m_timing.debounceMs);
}

// The shared_ptr keeps the promise alive until send's callback runs. Every path through send calls
// that callback, so the future always finishes and is never cancelled.
QFuture<void> EmailNotificationService::notifyUsageActivity(const QString& email) {
    auto promise = std::make_shared<QPromise<void>>();
    promise->start();
    QFuture<void> future = promise->future();
    send(email, [promise] { promise->finish(); });
    return future;
}

// There is nothing to do if the address was already taken by sendPending.
void EmailNotificationService::onQuietMinuteOver() {
    if (!m_pendingActivityEmail) {
        return;
    }
    // isSending also counts pings from notifyUsageActivity.
    if (isSending()) {
        // Cancelling the ping on its way would lose it; this one follows it.
        m_sendWhenIdle = true;
        return;
    }
    sendPending();
}

// The address is copied and cleared before sending, so a throttled call made during the send
// starts a fresh pending address.
void EmailNotificationService::sendPending() {
    const QString email = *m_pendingActivityEmail;
    m_pendingActivityEmail.reset();
    send(email, [] {});
}

// Every early return still calls done, which is what lets notifyUsageActivity's future finish.
void EmailNotificationService::send(const QString& email, std::function<void()> done) {
    if (email.isEmpty()) {
        done();
        return;
    }
    const std::optional<ConfiguredAddress> base = BuildConfig::webBackendAddress();
    if (!base) {
        // The missing-backend warning is logged once for the life of the service, not on every
        // ping.
        if (!m_reportedNoBackend) {
            m_reportedNoBackend = true;
            Log::warning(Log::Area::account,
                         QStringLiteral("⚠️ No web backend configured (LECTORIA_WEB_URL or "
                                        "webBackendURL): usage activity is not reported"));
        }
        done();
        return;
    }
    const QString urlText = base->value + endpointPath;
    // The full URL is logged without user info, and the refusal's detail only at debug level.
    if (const std::optional<QString> refusal = base->refusal()) {
        Log::error(Log::Area::account,
                   QStringLiteral("❌ Invalid URL for usage tracking endpoint: ") +
                       Log::withoutUserInfo(urlText));
        Log::debug(Log::Area::account, QStringLiteral("   ") + *refusal);
        done();
        return;
    }
    // StrictMode makes QUrl reject malformed text instead of fixing it up.
    const QUrl url(urlText, QUrl::StrictMode);

    QNetworkRequest request(url);
    request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));
    ServiceRequest::Options options;
    options.serviceName = QStringLiteral("web backend");
    options.body =
        QJsonDocument(QJsonObject{{QStringLiteral("email"), email}}).toJson(QJsonDocument::Compact);
    options.idleTimeoutMs = m_timing.idleTimeoutMs;
    options.totalTimeoutMs = m_timing.totalTimeoutMs;
    // Only the status is read.
    options.maxBodyBytes = 64 * 1024;
    // Error bodies are cut off at 1 KiB.
    options.maxErrorBytes = 1024;

    // The counter rises before the request starts. Both callbacks go through finish, which lowers
    // it again.
    ++m_sending;
    whenFinishedAs<ServiceRequestError>(
        ServiceRequest::send(*m_network, request, options), this,
        [this, done](const ServiceResponse& response) { finish(response.status, done); },
        [this, done](const ServiceRequestError&) { finish(std::nullopt, done); },
        [](const QString& message) {
            return ServiceRequestError::make(ServiceRequestErrorKind::network, message);
        });
}

void EmailNotificationService::finish(std::optional<int> status,
                                      const std::function<void()>& done) {
    // Lowered first, so isSending below already leaves out this ping.
    --m_sending;
    // A transport failure (no connection, time-out) carries no status and
    // stays silent, as does 404: the backend may not know the address.
    if (status && *status != 200 && *status != 404) {
        Log::warning(Log::Area::account, QStringLiteral("⚠️ Usage tracking returned status ") +
                                             QString::number(*status));
    }
    // The caller's done runs before any deferred send starts.
    done();
    // The deferred send waits until no ping at all is in flight. The flag is cleared even when the
    // timer has taken over.
    if (!isSending() && m_sendWhenIdle) {
        m_sendWhenIdle = false;
        // A fresh call since then restarted the quiet minute; leave it to that.
        if (m_pendingActivityEmail && !m_activityTimer.isActive()) {
            sendPending();
        }
    }
}
