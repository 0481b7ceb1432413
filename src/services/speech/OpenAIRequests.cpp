/*
 * Sends JSON POSTs to the OpenAI REST API and reports every outcome as an OpenAIError on the GUI
 * thread. post() builds the endpoint from the base URL. If a key is already held, it sends at
 * once. Otherwise it waits on OpenAIKey::apiKey() and relays send()'s future into a promise of its
 * own, which a destroyed scope may fail first. send() adds the bearer key, the limits and the JSON
 * body, then maps a non-200 status, an error inside a 200 body and each ServiceRequestError kind
 * onto OpenAIError. warmUp() only opens a connection to the same host.
 */
#include "services/speech/OpenAIRequests.h"

#include "core/Async.h"
#include "core/Log.h"
#include "core/MainThread.h"
#include "services/configuration/BuildConfig.h"
#include "services/speech/OpenAIError.h"
#include "services/speech/OpenAIKey.h"

#include <QJsonDocument>
#include <QNetworkRequest>
#include <QPromise>

namespace {

const QString defaultBaseURL = QStringLiteral("https://api.openai.com/v1");

// Hands the answer, or the failure, of one future on to the promise.
void relay(QFuture<ServiceResponse> from, QObject* context,
           const std::shared_ptr<QPromise<ServiceResponse>>& to) {
    // The last argument builds the error for a failure that arrives only as a message, so the
    // promise always ends with a result or an OpenAIError.
    whenFinishedAs<OpenAIError>(
        from, context,
        [to](const ServiceResponse& response) {
            to->addResult(response);
            to->finish();
        },
        [to](const OpenAIError& error) {
            to->setException(error);
            to->finish();
        },
        &OpenAIError::networkError);
}

} // namespace

OpenAIRequests::OpenAIRequests(OpenAIKey& key)
    : m_key(key) {}

QString OpenAIRequests::baseURL() {
    // An empty OPENAI_BASE_URL counts as unset.
    const QString configured = qEnvironmentVariable("OPENAI_BASE_URL");
    return configured.isEmpty() ? defaultBaseURL : configured;
}

std::optional<QString> OpenAIRequests::baseURLRefusal() {
    return BuildConfig::addressRefusal(
        baseURL(), BuildConfig::environmentPlace(OpenAIError::wording().addressPlace));
}

std::optional<QUrl> OpenAIRequests::endpoint(const QString& path) {
    // A refused base URL yields no endpoint, so post() can fail with the refusal's wording instead
    // of sending anywhere.
    if (baseURLRefusal()) {
        return std::nullopt;
    }
    return BuildConfig::endpoint(baseURL(), path);
}

void OpenAIRequests::warmUp() {
    const QUrl url(baseURL());
    // A base URL without a host gives nothing to connect to, and a refused one must not be
    // contacted even without a request.
    if (url.host().isEmpty() || baseURLRefusal()) {
        return;
    }
    // url.port(443) gives 443 only when the URL names no port; any scheme other than https or http
    // opens nothing.
    if (url.scheme() == QLatin1String("https")) {
        m_network.connectToHostEncrypted(url.host(), static_cast<quint16>(url.port(443)));
    } else if (url.scheme() == QLatin1String("http")) {
        m_network.connectToHost(url.host(), static_cast<quint16>(url.port(80)));
    }
}

QFuture<ServiceResponse> OpenAIRequests::post(const QString& path, const QJsonObject& body,
                                              bool logExchange, ServiceRequest::Options options,
                                              QObject* scope) {
    const auto url = endpoint(path);
    if (!url) {
        auto promise = std::make_shared<QPromise<ServiceResponse>>();
        promise->start();
        // Delivered from the event loop like every other result.
        MainThread::post(this, [promise, why = baseURLRefusal().value_or(QString())] {
            promise->setException(OpenAIError::invalidURL(why));
            promise->finish();
        });
        return promise->future();
    }
    // A RequestScope's end withdraws the request while it has not left.
    options.scope = qobject_cast<RequestScope*>(scope);
    if (options.scope) {
        // From then on Stop lets it finish: it is paid for.
        connect(options.scope, &RequestScope::left, this, [path] {
            Log::debug(Log::Area::speech, QStringLiteral("📤 Request sent: ") + path);
        });
    }
    // With a key at hand, send()'s own future is returned directly, with no relaying promise.
    if (const auto key = m_key.heldKey()) {
        return send(*url, *key, body, logExchange, options);
    }
    auto promise = std::make_shared<QPromise<ServiceResponse>>();
    promise->start();
    // Set once the request has been handed to send(); from then on, destroying the scope no longer
    // fails the promise here.
    const auto handedOn = std::make_shared<bool>(false);
    if (scope) {
        // Given up while the key is looked for: nothing is sent.
        connect(scope, &QObject::destroyed, this, [promise, handedOn] {
            // Both checks keep a promise that has already ended from taking a second exception.
            if (!*handedOn && !promise->future().isFinished()) {
                promise->setException(
                    OpenAIError::networkError(QStringLiteral("Operation canceled")));
                promise->finish();
            }
        });
    }
    whenFinishedAs<OpenAIError>(
        m_key.apiKey(), this,
        [=, this](const QString& key) {
            // The scope may have failed the promise while the key was looked for; then nothing is
            // sent.
            if (promise->future().isFinished()) {
                return;
            }
            *handedOn = true;
            relay(send(*url, key, body, logExchange, options), this, promise);
        },
        [promise](const OpenAIError& error) {
            if (!promise->future().isFinished()) {
                promise->setException(error);
                promise->finish();
            }
        },
        &OpenAIError::networkError);
    return promise->future();
}

QFuture<ServiceResponse> OpenAIRequests::send(const QUrl& url, const QString& key,
                                              const QJsonObject& body, bool logExchange,
                                              ServiceRequest::Options options) {
    auto promise = std::make_shared<QPromise<ServiceResponse>>();
    promise->start();
    QFuture<ServiceResponse> future = promise->future();
    QNetworkRequest request(url);
    // Derived from the key on every send, so a key found later is used without rebuilding
    // anything.
    request.setRawHeader("Authorization", "Bearer " + key.toUtf8());
    request.setRawHeader("Content-Type", "application/json");
    options.body = QJsonDocument(body).toJson(QJsonDocument::Compact);
    // The deadlines are read when the request is sent, so setLimits affects only later requests
    // and overrides whatever the caller's options held.
    options.idleTimeoutMs = m_limits.idleTimeoutMs;
    options.totalTimeoutMs = m_limits.totalTimeoutMs;
    QFuture<ServiceResponse> exchange = ServiceRequest::send(m_network, request, options);
    whenFinishedAs<ServiceRequestError>(
        exchange, this,
        [promise, logExchange](const ServiceResponse& response) {
            if (logExchange) {
                Log::debug(Log::Area::speech, QStringLiteral("📥 Received response from OpenAI"));
                Log::debug(Log::Area::speech,
                           QStringLiteral("   - Status code: ") + QString::number(response.status));
                Log::debug(Log::Area::speech, QStringLiteral("   - Response size: ") +
                                                  QString::number(response.bodySize) +
                                                  QStringLiteral(" bytes"));
            }
            // Any other status fails, 201 included, with the message ServiceRequest extracts from
            // the body.
            if (response.status != 200) {
                const QString message =
                    ServiceRequest::errorMessage(response.status, response.body);
                if (logExchange) {
                    Log::error(Log::Area::speech, QStringLiteral("❌ OpenAI API error: ") +
                                                      QString::number(response.status));
                    Log::debug(Log::Area::speech, QStringLiteral("   - Error response: ") +
                                                      ServiceRequest::excerpt(response.body));
                }
                promise->setException(OpenAIError::apiError(response.status, message));
            } else if (const auto message =
                           ServiceRequest::errorInBody(response.status, response.body)) {
                // The service's own error, though sent as a success.
                promise->setException(OpenAIError::apiError(response.status, *message));
            } else {
                // The only path that gives a result: status 200 and no error in the body.
                promise->addResult(response);
            }
            promise->finish();
        },
        [promise, local = ServiceRequest::isLocalAddress(url)](const ServiceRequestError& error) {
            using Kind = ServiceRequestErrorKind;
            // `local` was captured when send() ran, so connectionFailed can word a failure to
            // reach a local address differently.
            switch (error.kind()) {
            // All three malformed-body kinds become the same invalidResponse, and their
            // descriptions are dropped.
            case Kind::emptyBody:
            case Kind::unexpectedBody:
            case Kind::unframed:
                promise->setException(OpenAIError::invalidResponse());
                break;
            case Kind::fileError:
                promise->setException(OpenAIError::fileError(error.description()));
                break;
            case Kind::timedOut:
                promise->setException(OpenAIError::timedOut(error.description()));
                break;
            case Kind::tooLarge:
                promise->setException(OpenAIError::tooLarge(error.description()));
                break;
            case Kind::redirected:
                promise->setException(OpenAIError::redirected(error.description()));
                break;
            // Keeps the service's own status and text, like the non-200 path above.
            case Kind::errorAnswer:
                promise->setException(OpenAIError::apiError(error.number(), error.text()));
                break;
            // Every remaining kind, the network kind made below included, is reported as a failed
            // connection.
            default:
                promise->setException(OpenAIError::connectionFailed(error.description(), local));
            }
            promise->finish();
        },
        [](const QString& message) {
            // A failure given only as a message becomes a network-kind error, so it reaches the
            // default branch.
            return ServiceRequestError::make(ServiceRequestErrorKind::network, message);
        });
    return future;
}
