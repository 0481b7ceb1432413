#pragma once

#include "core/Errors.h"

#include <QByteArray>
#include <QFuture>
#include <QNetworkRequest>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>

#include <optional>
#include <utility>

class QNetworkAccessManager;

// What a 2xx answer must hold to count as one.
enum class ExpectedBody {
    anything, // no check; an empty body is fine
    json,     // a JSON document
    audio,    // MP3 audio: an ID3 header or an MPEG audio frame
};

// Why an exchange with an outside service failed before it gave an answer
// the client could read. text() is the service's name ("speech service") or,
// for network and file failures, the reason.
enum class ServiceRequestErrorKind {
    timedOut,       // no answer within the idle or the total limit
    network,        // the connection failed
    truncated,      // the connection ended before the whole body had come
    emptyBody,      // a 2xx answer with no body where one is expected
    unexpectedBody, // HTML, or not the JSON or audio expected
    tooLarge,       // a 2xx body larger than the limit
    fileError,      // the body could not be written to its file
    redirected,     // a 3xx answer: sent elsewhere, which is not followed
    unframed,       // neither a length nor chunks say where the body ends
    errorAnswer,    // a 2xx answer whose body is the service's JSON error
};

class ServiceRequestError : public KindedError<ServiceRequestError, ServiceRequestErrorKind> {
public:
    static ServiceRequestError make(Kind kind, const QString& text) {
        return ServiceRequestError(kind, 0, text);
    }
    // text(): the service's own message; number(): the status it came with.
    static ServiceRequestError errorAnswer(int status, const QString& message) {
        return ServiceRequestError(Kind::errorAnswer, status, message);
    }
    QString description() const override;

private:
    using KindedError::KindedError;
};

// Whom a request is for. Destroying it withdraws the request while it has
// not left this computer (it waits for a key, or for a free connection): the
// request then fails unsent ("Operation canceled"), and nothing is paid for.
// A request that has left is let finish. GUI thread only.
class RequestScope : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    // Whether the request went out: all of it handed to the connection, or
    // an answer began to come.
    bool hasLeft() const { return m_left; }
    void markLeft() {
        if (!std::exchange(m_left, true)) {
            emit left();
        }
    }

signals:
    void left();

private:
    bool m_left = false;
};

// The answer of an exchange that ended with an HTTP status.
struct ServiceResponse {
    int status = 0;
    // The whole body of a 2xx answer (empty when it went to savedTo); of any
    // other answer, at most maxErrorBytes of its beginning.
    QByteArray body;
    qint64 bodySize = 0; // bytes received, wherever they went
    // The file that holds a 2xx body streamed to Options::saveTo; empty when
    // that file could not take it (a full disk), and `body` holds it instead.
    QString savedTo;
    QByteArray contentType;
    bool isSuccess() const { return status >= 200 && status < 300; }
};

// One request to an outside service, with what every client needs: an idle
// and a total deadline, a transport failure winning over the status, a body
// cut short or of the wrong kind counting as a failure, error bodies read
// only in part, and no redirect followed to another origin (with the
// request's keys). Start it on the GUI thread; the future ends there with
// a ServiceResponse (any status) or a ServiceRequestError. Cancelling the
// future aborts the request.
namespace ServiceRequest {

struct Options {
    QString serviceName = QStringLiteral("service"); // in failure texts
    QByteArray verb = "POST";
    QByteArray body;
    ExpectedBody expect = ExpectedBody::anything;
    int idleTimeoutMs = 60'000;
    int totalTimeoutMs = 180'000;
    qint64 maxBodyBytes = 16 * 1024 * 1024;
    qint64 maxErrorBytes = 16 * 1024;
    // A 2xx body that ends only where the connection closed may have been
    // cut anywhere: when set, such an answer is refused.
    bool needsKnownEnd = false;
    // When set, a 2xx body is streamed into this file (created 0600) instead
    // of memory; it is removed when the exchange fails. When the file cannot
    // be written (no room), the body is kept in memory after all: see
    // ServiceResponse::savedTo.
    QString saveTo;
    // With saveTo and audio expected: the file is written without the
    // Xing/Info frame that may lead the audio, as it arrives.
    bool withoutInfoFrame = false;
    // Told when the request leaves; its end withdraws one that has not. None,
    // or a request without a body: never withdrawn (only cancelling the
    // future aborts it).
    QPointer<RequestScope> scope;
};

QFuture<ServiceResponse> send(QNetworkAccessManager& network, const QNetworkRequest& request,
                              const Options& options);

// The message to show for a failed status, on one line and short: the
// service's own (`error.message`, `message`, or `error` as text, also from
// a JSON body cut short), a plain text body, an HTML page's title,
// "HTTP <status>" when the body says nothing (JSON is never shown as it
// is), or "Unknown error" when it is not text.
QString errorMessage(int status, const QByteArray& body);

// Whether errorMessage found words of the service's own rather than its status alone.
bool saysWhy(int status, const QString& message);

// The service's own message when a body of a success status is its JSON
// error instead (an object whose "error" says why), as errorMessage reads
// it; none for any other body. An answer expecting audio or JSON that holds
// one fails as errorAnswer.
std::optional<QString> errorInBody(int status, const QByteArray& body);

// Whether the URL's host is this computer or its local network (loopback,
// private and link-local addresses, "localhost" and ".local" names).
bool isLocalAddress(const QUrl& url);

// At most maxCharacters of the body on one line, for a log.
QString excerpt(const QByteArray& body, qsizetype maxCharacters = 300);

// Whether the bytes begin like MP3 audio (an ID3 tag or an MPEG audio frame).
bool looksLikeMp3(const QByteArray& head);

} // namespace ServiceRequest
