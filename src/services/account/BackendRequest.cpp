#include "services/account/BackendRequest.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPromise>
#include <QStringDecoder>
#include <QTimer>

#include <memory>

namespace {

constexpr qsizetype excerptLength = 300;

struct Transfer {
    QPromise<BackendAnswer> promise;
    BackendAnswer answer;
    bool timedOut = false;
    bool tooLarge = false;
    bool errorBodyCut = false;
};

bool isTransportError(QNetworkReply::NetworkError error) {
    // Qt numbers connection, TLS and proxy failures below 200; the codes
    // from 200 on stand for HTTP error statuses, which are answers.
    return error != QNetworkReply::NoError && error < QNetworkReply::ContentAccessDenied;
}

} // namespace

QFuture<BackendAnswer> sendBackendRequest(QNetworkAccessManager& network, QNetworkRequest request,
                                          const QByteArray& method, const QByteArray& body,
                                          const BackendLimits& limits) {
    auto transfer = std::make_shared<Transfer>();
    transfer->promise.start();
    QFuture<BackendAnswer> future = transfer->promise.future();

    request.setTransferTimeout(limits.idleMs);
    QNetworkReply* reply = body.isEmpty() && method == "GET"
                               ? network.get(request)
                               : network.sendCustomRequest(request, method, body);
    QTimer::singleShot(limits.totalMs, reply, [transfer, reply] {
        transfer->timedOut = true;
        reply->abort();
    });
    QObject::connect(reply, &QNetworkReply::readyRead, reply, [transfer, reply, limits] {
        const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        QByteArray& received = transfer->answer.body;
        if (status >= 400) {
            // Only the start of an error body is worth reading.
            received += reply->read(limits.errorBodyLimit - received.size());
            if (received.size() >= limits.errorBodyLimit) {
                transfer->errorBodyCut = true;
                reply->abort();
            }
            return;
        }
        received += reply->readAll();
        if (received.size() > limits.bodyLimit) {
            transfer->tooLarge = true;
            reply->abort();
        }
    });
    QObject::connect(reply, &QNetworkReply::finished, reply, [transfer, reply] {
        reply->deleteLater();
        BackendAnswer& answer = transfer->answer;
        const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
        answer.status = status.toInt();
        if (!transfer->errorBodyCut && !transfer->tooLarge && reply->isOpen()) {
            answer.body += reply->readAll();
        }
        const QVariant declared = reply->header(QNetworkRequest::ContentLengthHeader);
        auto fail = [&](const QString& why) {
            answer.failed = true;
            answer.failure = why;
        };
        if (transfer->errorBodyCut) {
            // Deliberately not read to the end: the status is the answer.
        } else if (transfer->timedOut) {
            fail(QStringLiteral("The server did not answer in time"));
        } else if (transfer->tooLarge) {
            fail(QStringLiteral("The answer was too large"));
        } else if (reply->error() == QNetworkReply::OperationCanceledError) {
            // The transfer timeout cancels a request that waited too long.
            fail(QStringLiteral("The server did not answer in time"));
        } else if (isTransportError(reply->error())) {
            fail(reply->errorString());
        } else if (!status.isValid()) {
            fail(QStringLiteral("The server sent no HTTP answer"));
        } else if (declared.isValid() && answer.body.size() < declared.toLongLong()) {
            fail(QStringLiteral("The answer was cut off"));
        }
        transfer->promise.addResult(answer);
        transfer->promise.finish();
    });
    return future;
}

std::optional<QString> bodyExcerpt(const QByteArray& body) {
    QStringDecoder decoder(QStringDecoder::Utf8);
    QString text = decoder.decode(body);
    if (decoder.hasError()) {
        return std::nullopt;
    }
    if (text.size() > excerptLength) {
        text = text.left(excerptLength) + QStringLiteral("…");
    }
    return text;
}
