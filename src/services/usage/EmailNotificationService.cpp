#include "services/usage/EmailNotificationService.h"

#include "core/Log.h"
#include "core/Singletons.h"
#include "services/configuration/BuildConfig.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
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

EmailNotificationService::EmailNotificationService()
    : m_timing(defaultTiming)
    , m_network(new QNetworkAccessManager(this)) {
    m_activityTimer.setSingleShot(true);
    connect(&m_activityTimer, &QTimer::timeout, this, &EmailNotificationService::onQuietMinuteOver);
    const std::optional<ConfiguredAddress> base = BuildConfig::webBackendAddress();
    Log::info(Log::Area::account,
              QStringLiteral("📧 EmailNotificationService initialized with base URL: ") +
                  Log::withoutUserInfo(base ? base->value : QStringLiteral("(none)")));
}

EmailNotificationService::~EmailNotificationService() {
    // Pings still on their way end here without reaching back into this
    // half-destroyed object.
    const auto replies = m_network->findChildren<QNetworkReply*>();
    for (QNetworkReply* reply : replies) {
        disconnect(reply, nullptr, this, nullptr);
        reply->abort();
    }
}

void EmailNotificationService::notifyUsageActivityThrottled(const QString& email) {
    if (email.isEmpty()) {
        return;
    }
    m_pendingActivityEmail = email;
    m_activityTimer.start(m_timing.debounceMs);
}

QFuture<void> EmailNotificationService::notifyUsageActivity(const QString& email) {
    auto promise = std::make_shared<QPromise<void>>();
    promise->start();
    QFuture<void> future = promise->future();
    send(email, [promise] { promise->finish(); });
    return future;
}

void EmailNotificationService::onQuietMinuteOver() {
    if (!m_pendingActivityEmail) {
        return;
    }
    if (isSending()) {
        // Cancelling the ping on its way would lose it; this one follows it.
        m_sendWhenIdle = true;
        return;
    }
    sendPending();
}

void EmailNotificationService::sendPending() {
    const QString email = *m_pendingActivityEmail;
    m_pendingActivityEmail.reset();
    send(email, [] {});
}

void EmailNotificationService::send(const QString& email, std::function<void()> done) {
    if (email.isEmpty()) {
        done();
        return;
    }
    const std::optional<ConfiguredAddress> base = BuildConfig::webBackendAddress();
    if (!base) {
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
    if (const std::optional<QString> refusal = base->refusal()) {
        Log::error(Log::Area::account,
                   QStringLiteral("❌ Invalid URL for usage tracking endpoint: ") +
                       Log::withoutUserInfo(urlText));
        Log::debug(Log::Area::account, QStringLiteral("   ") + *refusal);
        done();
        return;
    }
    const QUrl url(urlText, QUrl::StrictMode);

    QNetworkRequest request(url);
    request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));
    request.setTransferTimeout(m_timing.idleTimeoutMs);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                         QNetworkRequest::SameOriginRedirectPolicy);
    const QByteArray body =
        QJsonDocument(QJsonObject{{QStringLiteral("email"), email}}).toJson(QJsonDocument::Compact);

    ++m_sending;
    QNetworkReply* reply = m_network->post(request, body);
    QTimer::singleShot(m_timing.totalTimeoutMs, reply, [reply] { reply->abort(); });
    connect(reply, &QNetworkReply::finished, this,
            [this, reply, done = std::move(done)] { finish(reply, done); });
}

void EmailNotificationService::finish(QNetworkReply* reply, const std::function<void()>& done) {
    --m_sending;
    reply->deleteLater();
    // A transport failure (no connection, time-out) carries no status and
    // stays silent, as does 404: the backend may not know the address.
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (status.isValid()) {
        const int code = status.toInt();
        if (code != 200 && code != 404) {
            Log::warning(Log::Area::account,
                         QStringLiteral("⚠️ Usage tracking returned status ") +
                             QString::number(code));
        }
    }
    done();
    if (!isSending() && m_sendWhenIdle) {
        m_sendWhenIdle = false;
        // A fresh call since then restarted the quiet minute; leave it to that.
        if (m_pendingActivityEmail && !m_activityTimer.isActive()) {
            sendPending();
        }
    }
}
