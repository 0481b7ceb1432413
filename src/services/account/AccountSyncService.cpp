#include "services/account/AccountSyncService.h"

#include "core/Async.h"
#include "core/Log.h"
#include "core/ServiceAdvice.h"
#include "core/Singletons.h"
#include "models/AppState.h"
#include "platform/UserDefaults.h"
#include "services/account/SupabaseService.h"
#include "services/configuration/BuildConfig.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QNetworkAccessManager>
#include <QRegularExpression>
#include <QUrl>

#include <memory>

namespace {
const QString fetchPath = QStringLiteral("/api/account/fetch");

ServiceAdvice webBackend() {
    return {QStringLiteral("web backend"),
            QStringLiteral("the API_KEY environment variable or \"APIKey\" in ") +
                UserDefaults::shownFilePath(),
            QStringLiteral("LECTORIA_WEB_URL or webBackendURL"), false};
}

// What went wrong, then on a line of its own what to do about it.
QString withAdvice(const QString& what, const QString& advice) {
    return advice.isEmpty() ? what : what + u'\n' + advice;
}

// A failed status as the account shows it: the backend's own message when
// its body has one, never the body itself.
QString statusText(const BackendAnswer& answer) {
    const QString message = ServiceRequest::errorMessage(answer.status, answer.body);
    QString what = QStringLiteral("Sync failed with status ") + QString::number(answer.status);
    if (ServiceRequest::saysWhy(answer.status, message)) {
        what += QStringLiteral(": ") + message;
    }
    return withAdvice(what, webBackend().forStatus(answer.status, message));
}
} // namespace

QString AccountError::description() const {
    switch (kind()) {
    case Kind::syncFailed:
        return QStringLiteral("Account sync failed: ") + text();
    case Kind::invalidEmail:
        return QStringLiteral("Invalid email format");
    case Kind::notFound:
        return QStringLiteral("Account not found");
    case Kind::noBackend:
        // Said to someone about to link, who may never have linked before.
        return QStringLiteral("Linking an email needs the address of Lectoria's web backend: "
                              "set webBackendURL in ") +
               UserDefaults::shownFilePath() +
               QStringLiteral(" while Lectoria is not running, or start Lectoria with the "
                              "environment variable LECTORIA_WEB_URL set.");
    }
    return QString();
}

AccountSyncService& AccountSyncService::shared() {
    return Singletons::get<AccountSyncService>();
}

AccountSyncService::AccountSyncService()
    : m_timing(defaultTiming)
    , m_network(new QNetworkAccessManager(this)) {
    Log::info(Log::Area::account, QStringLiteral("🔗 AccountSyncService initialized"));
    const std::optional<ConfiguredAddress> base = BuildConfig::webBackendAddress();
    Log::debug(Log::Area::account,
               QStringLiteral("   Base URL: ") +
                   Log::withoutUserInfo(base ? base->value : QStringLiteral("(none)")));
}

AccountSyncService::~AccountSyncService() = default;

bool AccountSyncService::hasBackend() {
    return BuildConfig::webBackendAddress().has_value();
}

bool AccountSyncService::isValidEmail(const QString& email) {
    static const QRegularExpression pattern(QRegularExpression::anchoredPattern(
        QStringLiteral(R"([A-Z0-9a-z._%+-]+@[A-Za-z0-9.-]+\.[A-Za-z]{2,64})")));
    return pattern.match(email).hasMatch();
}

QFuture<void> AccountSyncService::syncAccountData(const QString& email) {
    AppState& state = AppState::shared();
    if (email.isEmpty()) {
        Log::warning(Log::Area::account,
                     QStringLiteral("⚠️ Cannot sync account: email is empty"));
        state.setAccountSyncStatus(AccountSyncStatus::error(QStringLiteral("Email is required")));
        return readyFuture();
    }
    Log::info(Log::Area::account,
              QStringLiteral("🔄 Syncing account data for ") + email + QStringLiteral("..."));
    state.setAccountSyncStatus(AccountSyncStatus::syncing());

    const std::optional<ConfiguredAddress> base = BuildConfig::webBackendAddress();
    if (!base && !m_reportedNoBackend) {
        m_reportedNoBackend = true;
        Log::warning(Log::Area::account,
                     QStringLiteral("⚠️ No web backend configured (LECTORIA_WEB_URL or "
                                    "webBackendURL): the account cannot be synced"));
    }
    const QString urlText = (base ? base->value : QString()) + fetchPath;
    const std::optional<QString> refusal = base ? base->refusal() : std::nullopt;
    if (!base || refusal) {
        Log::error(Log::Area::account, QStringLiteral("❌ Invalid URL for account sync endpoint: ") +
                                           Log::withoutUserInfo(urlText));
        if (refusal) {
            Log::debug(Log::Area::account, QStringLiteral("   ") + *refusal);
        }
        state.setAccountSyncStatus(AccountSyncStatus::error(
            withAdvice(QStringLiteral("Invalid endpoint"), refusal.value_or(QString()))));
        return readyFuture();
    }
    const std::optional<ConfiguredKey> apiKey = BuildConfig::apiKey();
    if (apiKey && !apiKey->isUsable()) {
        const QString why = apiKey->refusal(webBackend().service);
        Log::error(Log::Area::account, QStringLiteral("❌ ") + why);
        state.setAccountSyncStatus(AccountSyncStatus::error(why));
        return readyFuture();
    }

    QNetworkRequest request(QUrl(urlText, QUrl::StrictMode));
    request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));
    if (apiKey && !apiKey->isEmpty()) {
        request.setRawHeader("X-API-Key", apiKey->value.toUtf8());
    } else {
        Log::warning(
            Log::Area::account,
            QStringLiteral("⚠️ No API key configured - account sync may fail with 401 error"));
    }
    const QByteArray body =
        QJsonDocument(QJsonObject{{QStringLiteral("email"), email}}).toJson(QJsonDocument::Compact);
    BackendLimits limits;
    limits.idleMs = m_timing.idleTimeoutMs;
    limits.totalMs = m_timing.totalTimeoutMs;

    auto promise = std::make_shared<QPromise<void>>();
    promise->start();
    QFuture<void> future = promise->future();
    auto finish = [promise] { promise->finish(); };
    whenFinished(
        sendBackendRequest(*m_network, request, "POST", body, limits), this,
        [this, email, finish,
         keySent = request.hasRawHeader("X-API-Key")](const BackendAnswer& answer) {
            handleAnswer(email, answer, keySent, [this, finish](QFuture<void> next) {
                continueOn(next, this, finish).onFailed([finish] { finish(); });
            });
        },
        [finish](const QString&) { finish(); });
    return future;
}

void AccountSyncService::handleAnswer(const QString& email, const BackendAnswer& answer,
                                      bool keySent,
                                      const std::function<void(QFuture<void>)>& then) {
    AppState& state = AppState::shared();
    auto setError = [&](const QString& message) {
        state.setAccountSyncStatus(AccountSyncStatus::error(message));
        then(readyFuture());
    };
    auto logBody = [&](const QString& prefix) {
        if (const std::optional<QString> excerpt = bodyExcerpt(answer.body)) {
            Log::debug(Log::Area::account, prefix + *excerpt);
        }
    };
    if (answer.failed) {
        Log::error(Log::Area::account,
                   QStringLiteral("❌ Failed to sync account data: ") + answer.failure);
        setError(withAdvice(answer.failure,
                            webBackend().forFailure(answer.failureKind, answer.localService)));
        return;
    }
    switch (answer.status) {
    case 200: {
        QJsonParseError error;
        const QJsonDocument document = QJsonDocument::fromJson(answer.body, &error);
        if (error.error != QJsonParseError::NoError || !document.isObject()) {
            Log::warning(Log::Area::account, QStringLiteral("⚠️ Failed to parse account data"));
            setError(QStringLiteral("Invalid response format"));
            return;
        }
        state.setAccountSyncStatus(AccountSyncStatus::synced());
        Log::info(Log::Area::account,
                  QStringLiteral("✅ Account data synced successfully for ") + email);
        Log::info(Log::Area::account, QStringLiteral("🔄 Triggering voice preference sync..."));
        then(state.syncVoicePreferenceFromSupabase(SupabaseService::shared()));
        return;
    }
    case 404:
        Log::info(
            Log::Area::account,
            QStringLiteral("ℹ️ Customer not found in backend - this is normal for new users"));
        state.setAccountSyncStatus(AccountSyncStatus::synced());
        Log::info(Log::Area::account,
                  QStringLiteral("🔄 Triggering voice preference sync for new user..."));
        then(state.syncVoicePreferenceFromSupabase(SupabaseService::shared()));
        return;
    case 401:
        Log::error(Log::Area::account, QStringLiteral("❌ Sync failed: Unauthorized (401)"));
        if (!keySent) {
            Log::debug(Log::Area::account,
                       QStringLiteral("   API key missing or not provided in request"));
        }
        logBody(QStringLiteral("   Response: "));
        setError(
            withAdvice(QStringLiteral("Authentication failed."),
                       keySent ? webBackend().forStatus(401, QString()) : webBackend().noKey()));
        return;
    case 403:
        Log::error(Log::Area::account, QStringLiteral("❌ Sync failed: Forbidden (403)"));
        logBody(QStringLiteral("   Response: "));
        setError(statusText(answer));
        return;
    default:
        Log::warning(Log::Area::account, QStringLiteral("⚠️ Account sync returned status ") +
                                             QString::number(answer.status));
        logBody(QStringLiteral("Response: "));
        setError(statusText(answer));
        return;
    }
}

QFuture<QString> AccountSyncService::linkAccount(const QString& email) {
    if (email.isEmpty() || !isValidEmail(email)) {
        return failedFuture<QString>(AccountError::invalidEmail());
    }
    // Nothing to link to: storing the address would show a linked account
    // that can never sync.
    if (!hasBackend()) {
        return failedFuture<QString>(AccountError::noBackend());
    }
    Log::info(Log::Area::account,
              QStringLiteral("🔗 Linking account for ") + email + QStringLiteral("..."));
    AppState::shared().setUserEmail(email);
    auto promise = std::make_shared<QPromise<QString>>();
    promise->start();
    QFuture<QString> future = promise->future();
    continueOn(syncAccountData(email), this, [promise] {
        const AccountSyncStatus status = AppState::shared().accountSyncStatus();
        if (status.kind() == AccountSyncStatus::Kind::synced) {
            promise->addResult(QStringLiteral("Account linked successfully"));
        } else {
            const QString message = status.kind() == AccountSyncStatus::Kind::error
                                        ? status.message()
                                        : QStringLiteral("Unknown error");
            promise->setException(AccountError::syncFailed(message));
        }
        promise->finish();
    });
    return future;
}
