/*
 * Wraps the shared ServiceRequest machinery so that the account code gets one BackendAnswer type,
 * whether or not the exchange worked. sendBackendRequest copies the caller's limits into request
 * options, sends, and resolves a promise-backed future with either the status and body or a
 * failure record holding a text, the error kind and whether the address is local. bodyExcerpt
 * turns a body into a short UTF-8 snippet for log lines.
 */
#include "services/account/BackendRequest.h"

#include "core/Async.h"
#include "core/ServiceRequest.h"

#include <QNetworkAccessManager>
#include <QPromise>
#include <QStringDecoder>

#include <memory>

namespace {

constexpr qsizetype excerptLength = 300;

// The texts the account screens and logs have always shown.
QString failureText(const ServiceRequestError& error) {
    // Three kinds get fixed wording; any other kind, a network failure for one, falls back to the
    // error's own description.
    switch (error.kind()) {
    case ServiceRequestErrorKind::timedOut:
        return QStringLiteral("The server did not answer in time");
    case ServiceRequestErrorKind::tooLarge:
        return QStringLiteral("The answer was too large");
    case ServiceRequestErrorKind::truncated:
        return QStringLiteral("The answer was cut off");
    default:
        return error.description();
    }
}

} // namespace

QFuture<BackendAnswer> sendBackendRequest(QNetworkAccessManager& network, QNetworkRequest request,
                                          const QByteArray& method, const QByteArray& body,
                                          const BackendLimits& limits) {
    ServiceRequest::Options options;
    options.serviceName = QStringLiteral("server");
    options.verb = method;
    options.body = body;
    options.idleTimeoutMs = limits.idleMs;
    options.totalTimeoutMs = limits.totalMs;
    options.maxBodyBytes = limits.bodyLimit;
    options.maxErrorBytes = limits.errorBodyLimit;

    // Shared because both handlers capture `finish`, which keeps the promise alive until one of
    // them adds the result; start() runs before any result can arrive.
    auto promise = std::make_shared<QPromise<BackendAnswer>>();
    promise->start();
    auto finish = [promise](const BackendAnswer& answer) {
        promise->addResult(answer);
        promise->finish();
    };
    whenFinishedAs<ServiceRequestError>(
        ServiceRequest::send(network, request, options), &network,
        [finish](const ServiceResponse& response) {
            BackendAnswer answer;
            answer.status = response.status;
            answer.body = response.body;
            finish(answer);
        },
        [finish,
         local = ServiceRequest::isLocalAddress(request.url())](const ServiceRequestError& error) {
            BackendAnswer answer;
            answer.failed = true;
            answer.failure = failureText(error);
            answer.failureKind = error.kind();
            answer.localService = local;
            finish(answer);
        },
        [](const QString& message) {
            return ServiceRequestError::make(ServiceRequestErrorKind::network, message);
        });
    return promise->future();
}

std::optional<QString> bodyExcerpt(const QByteArray& body) {
    QStringDecoder decoder(QStringDecoder::Utf8);
    QString text = decoder.decode(body);
    // Any invalid UTF-8 sequence gives no excerpt at all, rather than text with replacement
    // characters.
    if (decoder.hasError()) {
        return std::nullopt;
    }
    // Counted in UTF-16 code units: for example, a 350-unit text keeps its first 300 units and
    // gains an ellipsis, while a 300-unit text is kept whole.
    if (text.size() > excerptLength) {
        text = text.left(excerptLength) + QStringLiteral("…");
    }
    return text;
}
