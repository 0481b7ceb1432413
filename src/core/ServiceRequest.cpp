#include "core/ServiceRequest.h"

#include "core/AtomicFile.h"
#include "core/Log.h"
#include "core/Mp3Frames.h"

#include <QFile>
#include <QFutureWatcher>
#include <QHostAddress>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPointer>
#include <QPromise>
#include <QRegularExpression>
#include <QStringDecoder>
#include <QTimer>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace {

using Kind = ServiceRequestErrorKind;

bool looksLikeHtml(const QByteArray& contentType, const QByteArray& head) {
    if (contentType.toLower().contains("text/html")) {
        return true;
    }
    const QByteArray start = head.left(64).trimmed().toLower();
    return start.startsWith("<!doctype") || start.startsWith("<html") ||
           start.startsWith("<head") || start.startsWith("<body");
}

// One exchange; lives as the reply's child and goes with it.
class Exchange : public QObject {
public:
    Exchange(QNetworkReply* reply, const ServiceRequest::Options& options)
        : QObject(reply)
        , m_reply(reply)
        , m_options(options) {
        m_promise.start();
        m_total.setSingleShot(true);
        m_idle.setSingleShot(true);
        connect(&m_total, &QTimer::timeout, this, [this] { fail(Kind::timedOut); });
        connect(&m_idle, &QTimer::timeout, this, [this] { fail(Kind::timedOut); });
        m_total.start(options.totalTimeoutMs);
        m_idle.start(options.idleTimeoutMs);
        auto active = [this] {
            if (!m_settled) {
                m_idle.start(m_options.idleTimeoutMs);
            }
        };
        connect(reply, &QNetworkReply::uploadProgress, this,
                [this, active](qint64 sent, qint64 total) {
                    // All of it is in the socket, which Qt says before the
                    // bytes go (requestSent comes once they have gone).
                    if (total > 0 && sent == total) {
                        left();
                    }
                    active();
                });
        connect(reply, &QNetworkReply::metaDataChanged, this, [this, active] {
            left();
            active();
        });
        connect(reply, &QNetworkReply::readyRead, this, [this, active] {
            left();
            active();
            take();
        });
        if (RequestScope* scope = options.scope; scope && options.body.isEmpty()) {
            // Qt says nothing of a request without a body going out: it
            // cannot be known to wait, and is never withdrawn.
            left();
        } else if (scope) {
            connect(reply, &QNetworkReply::requestSent, this, [this] { left(); });
            // Still waiting for a connection: nobody is served by sending it.
            connect(scope, &QObject::destroyed, this, [this] {
                if (m_left || m_settled) {
                    return;
                }
                failWith(Kind::network, QStringLiteral("Operation canceled"));
                // Gone at once, this exchange with it: a reply aborted before
                // Qt has started it (a turn of the event loop after it was
                // made) would be sent all the same.
                delete m_reply;
            });
        }
        connect(reply, &QNetworkReply::finished, this, [this] { finished(); });
        m_watcher.setFuture(m_promise.future());
        connect(&m_watcher, &QFutureWatcher<ServiceResponse>::canceled, this, [this] {
            if (!m_settled) {
                settle();
                m_promise.finish();
            }
        });
    }

    ~Exchange() override {
        if (!m_settled) {
            // The network manager went first.
            m_settled = true;
            discardFile();
            m_promise.setException(ServiceRequestError::make(
                Kind::network, QStringLiteral("The request was abandoned")));
            m_promise.finish();
        }
    }

    QFuture<ServiceResponse> future() { return m_promise.future(); }

private:
    // The request is out: it is let finish whoever wanted it.
    void left() {
        if (!std::exchange(m_left, true) && m_options.scope) {
            m_options.scope->markLeft();
        }
    }

    std::optional<int> status() const {
        const QVariant value = m_reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
        return value.isValid() ? std::optional<int>(value.toInt()) : std::nullopt;
    }

    bool successStatus() const {
        const auto code = status();
        return code && *code >= 200 && *code < 300;
    }

    // Reads what has come; false once the exchange has ended.
    bool take() {
        if (m_settled) {
            return false;
        }
        const auto code = status();
        if (!code) {
            return true;
        }
        if (!successStatus()) {
            const qint64 room = m_options.maxErrorBytes - m_body.size();
            if (room > 0) {
                m_body += m_reply->read(room);
            }
            if (m_body.size() >= m_options.maxErrorBytes) {
                // Enough to say what went wrong: the rest is not read.
                answer();
                return false;
            }
            return true;
        }
        // An answer that says it is too large is refused unread: reading it
        // only to throw it away would hold the GUI thread for seconds.
        bool announced = false;
        const qint64 length = m_reply->rawHeader("Content-Length").toLongLong(&announced);
        if (announced && length > m_options.maxBodyBytes) {
            fail(Kind::tooLarge);
            return false;
        }
        while (m_reply->bytesAvailable() > 0) {
            const QByteArray data = m_reply->read(64 * 1024);
            // Enough to tell the kind of body, or to read an error in it.
            const qint64 headSize = std::max<qint64>(64, m_options.maxErrorBytes);
            if (m_head.size() < headSize) {
                m_head += data.left(headSize - m_head.size());
            }
            m_received += data.size();
            if (m_options.expect == ExpectedBody::audio) {
                m_frames.add(data);
            }
            if (m_received > m_options.maxBodyBytes) {
                fail(Kind::tooLarge);
                return false;
            }
            if (m_options.saveTo.isEmpty()) {
                m_body += data;
            } else if (!writeToFile(m_options.withoutInfoFrame ? m_withoutInfoFrame.add(data)
                                                               : data)) {
                return false;
            }
        }
        return true;
    }

    // Writes into the file the body streams into; when the file cannot be
    // written (no room there), what it holds and what follows is kept in
    // memory instead: a body that came is not lost for lack of room in one
    // folder. False once the exchange has ended.
    bool writeToFile(const QByteArray& data) {
        if (m_inMemory) {
            m_body += data;
            return true;
        }
        const QByteArray name = QFile::encodeName(m_options.saveTo);
        if (m_fd < 0) {
            m_fd = ::open(name.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            if (m_fd < 0) {
                return keepInMemory(errno, data);
            }
            m_fileMade = true;
            ::fchmod(m_fd, 0600);
        }
        if (const int error = AtomicFile::writeAll(m_fd, data.constData(), data.size())) {
            return keepInMemory(error, data);
        }
        m_written += data.size();
        return true;
    }

    // The file took the first m_written bytes, and perhaps some of `data`,
    // which it could not take whole: what it holds is read back and kept,
    // with the rest of `data`, in memory from now on; the file goes.
    bool keepInMemory(int error, const QByteArray& data) {
        QByteArray written;
        if (m_fd >= 0) {
            QFile file(m_options.saveTo);
            if (file.open(QIODevice::ReadOnly)) {
                written = file.readAll();
            }
            ::close(m_fd);
            m_fd = -1;
            discardFile();
            if (written.size() < m_written) {
                failWith(Kind::fileError, QString::fromLocal8Bit(std::strerror(error)));
                return false;
            }
        }
        Log::warning(Log::Area::speech, QStringLiteral("⚠️ Could not write the answer to ") +
                                            m_options.saveTo + QStringLiteral(" (") +
                                            QString::fromLocal8Bit(std::strerror(error)) +
                                            QStringLiteral("): it is kept in memory"));
        m_inMemory = true;
        m_body = written + data.mid(written.size() - m_written);
        return true;
    }

    void finished() {
        if (!take()) {
            return;
        }
        const QNetworkReply::NetworkError error = m_reply->error();
        const auto code = status();
        // An error status is an answer whatever Qt calls it; on a success
        // status, a transport failure wins.
        if (!code || (successStatus() && error != QNetworkReply::NoError)) {
            if (code && error == QNetworkReply::RemoteHostClosedError) {
                fail(Kind::truncated);
            } else if (error == QNetworkReply::TimeoutError) {
                fail(Kind::timedOut);
            } else if (error == QNetworkReply::NoError) {
                failWith(Kind::network, QStringLiteral("The answer is not an HTTP answer"));
            } else {
                failWith(Kind::network, Log::withoutUserInfo(m_reply->errorString()));
            }
            return;
        }
        if (!successStatus()) {
            answer();
            return;
        }
        const QByteArray declared = m_reply->rawHeader("Content-Length");
        bool known = false;
        const qint64 length = declared.toLongLong(&known);
        if (known && !m_reply->hasRawHeader("Content-Encoding") && m_received != length) {
            fail(Kind::truncated);
            return;
        }
        // Qt drops the length of a body it decompresses, and keeps it here.
        const bool lengthKnown =
            known || m_reply->attribute(QNetworkRequest::OriginalContentLengthAttribute).isValid();
        const bool chunked = m_reply->rawHeader("Transfer-Encoding").toLower().contains("chunked");
        if (m_options.needsKnownEnd && !lengthKnown && !chunked) {
            fail(Kind::unframed);
            return;
        }
        // Qt may end a chunked answer where the connection closed, without
        // its last chunk: audio must at least end where a frame ends.
        if (chunked && m_options.expect == ExpectedBody::audio && !m_frames.endsWhole()) {
            fail(Kind::truncated);
            return;
        }
        if (m_options.expect != ExpectedBody::anything) {
            if (m_received == 0) {
                fail(Kind::emptyBody);
                return;
            }
            // The service's own error with a success status: said as an
            // error status would be.
            if (const auto message = ServiceRequest::errorInBody(
                    *code, m_options.saveTo.isEmpty() ? m_body : m_head)) {
                settleWith(ServiceRequestError::errorAnswer(*code, *message));
                return;
            }
            const QByteArray contentType = m_reply->rawHeader("Content-Type");
            const bool fits = !looksLikeHtml(contentType, m_head) &&
                              (m_options.expect == ExpectedBody::audio
                                   ? ServiceRequest::looksLikeMp3(m_head)
                                   : !QJsonDocument::fromJson(m_body).isNull());
            if (!fits) {
                fail(Kind::unexpectedBody);
                return;
            }
        }
        if (m_options.withoutInfoFrame && !m_options.saveTo.isEmpty() &&
            !writeToFile(m_withoutInfoFrame.finish())) {
            return;
        }
        if (!m_options.saveTo.isEmpty() && !m_inMemory && m_fd < 0) {
            // An empty body that may be empty still makes its file.
            if (!writeToFile({})) {
                return;
            }
        }
        if (m_fd >= 0) {
            const int closed = ::close(m_fd);
            m_fd = -1;
            if (closed != 0) {
                failWith(Kind::fileError, QString::fromLocal8Bit(std::strerror(errno)));
                return;
            }
        }
        answer();
    }

    void answer() {
        if (const auto code = status(); code && *code >= 300 && *code < 400) {
            // Only a redirect to another origin, or one without a target,
            // is left unfollowed.
            fail(Kind::redirected);
            return;
        }
        ServiceResponse response;
        response.status = status().value_or(0);
        response.body = std::exchange(m_body, {});
        if (m_fileMade && successStatus()) {
            response.savedTo = m_options.saveTo;
        }
        response.bodySize = std::max<qint64>(m_received, response.body.size());
        response.contentType = m_reply->rawHeader("Content-Type");
        settle();
        m_promise.addResult(response);
        m_promise.finish();
    }

    void fail(Kind kind) { failWith(kind, m_options.serviceName); }

    void failWith(Kind kind, const QString& text) {
        settleWith(ServiceRequestError::make(kind, text));
    }

    void settleWith(const ServiceRequestError& error) {
        if (m_settled) {
            return;
        }
        settle();
        discardFile();
        m_promise.setException(error);
        m_promise.finish();
    }

    // Ends the exchange: no more reading, no more timers.
    void settle() {
        m_settled = true;
        m_total.stop();
        m_idle.stop();
        if (m_reply->isRunning()) {
            QObject::disconnect(m_reply, nullptr, this, nullptr);
            m_reply->abort();
        }
        if (m_promise.isCanceled()) {
            discardFile();
        }
    }

    void discardFile() {
        if (m_fd >= 0) {
            ::close(m_fd);
            m_fd = -1;
        }
        if (std::exchange(m_fileMade, false)) {
            ::unlink(QFile::encodeName(m_options.saveTo).constData());
        }
    }

    QNetworkReply* m_reply;
    ServiceRequest::Options m_options;
    QPromise<ServiceResponse> m_promise;
    QFutureWatcher<ServiceResponse> m_watcher;
    QTimer m_total;
    QTimer m_idle;
    int m_fd = -1;           // the file the body streams into, while it is open
    bool m_fileMade = false; // saveTo was made by this exchange, and is there
    bool m_inMemory = false; // saveTo could not take the body: it is in m_body
    qint64 m_written = 0;    // bytes the file took whole
    QByteArray m_body;
    QByteArray m_head;
    Mp3Frames::Boundaries m_frames;
    Mp3Frames::WithoutInfoFrame m_withoutInfoFrame;
    qint64 m_received = 0;
    bool m_settled = false;
    bool m_left = false; // the request has left this computer
};

} // namespace

QString ServiceRequestError::description() const {
    switch (kind()) {
    case Kind::timedOut:
        return QStringLiteral("The ") + text() + QStringLiteral(" did not answer in time");
    case Kind::network:
    case Kind::fileError:
        return text();
    case Kind::truncated:
        return QStringLiteral("The connection to the ") + text() +
               QStringLiteral(" was lost before its answer was complete");
    case Kind::emptyBody:
        return QStringLiteral("The ") + text() + QStringLiteral(" sent an empty answer");
    case Kind::unexpectedBody:
        return QStringLiteral("The ") + text() +
               QStringLiteral(" sent an answer it should not have");
    case Kind::tooLarge:
        return QStringLiteral("The ") + text() +
               QStringLiteral(" sent an answer too large to take");
    case Kind::redirected:
        return QStringLiteral("The ") + text() +
               QStringLiteral(" sent the request elsewhere, which Lectoria does not follow");
    case Kind::unframed:
        return QStringLiteral("The ") + text() +
               QStringLiteral(" sent an answer without its length, which may be incomplete");
    case Kind::errorAnswer:
        return text();
    }
    return text();
}

namespace ServiceRequest {

QFuture<ServiceResponse> send(QNetworkAccessManager& network, const QNetworkRequest& request,
                              const Options& options) {
    QNetworkRequest copy(request);
    // Our own idle timer says what happened; Qt's would say "Operation canceled".
    copy.setTransferTimeout(0);
    // The request's keys go to its own origin only.
    copy.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                      QNetworkRequest::SameOriginRedirectPolicy);
    QNetworkReply* reply = network.sendCustomRequest(copy, options.verb, options.body);
    auto* exchange = new Exchange(reply, options);
    QObject::connect(reply, &QNetworkReply::finished, reply, &QObject::deleteLater);
    return exchange->future();
}

namespace {
QString statusOnly(int status) {
    return QStringLiteral("HTTP ") + QString::number(status);
}
} // namespace

QString errorMessage(int status, const QByteArray& body) {
    const QString statusText = statusOnly(status);
    const QByteArray start = body.left(64).trimmed();
    if (start.startsWith('{') || start.startsWith('[')) {
        const QJsonObject object = QJsonDocument::fromJson(body).object();
        const QJsonValue error = object.value(QStringLiteral("error"));
        for (const QJsonValue& candidate : {error.toObject().value(QStringLiteral("message")),
                                            object.value(QStringLiteral("message")), error}) {
            if (candidate.isString() && !candidate.toString().trimmed().isEmpty()) {
                return excerpt(candidate.toString().toUtf8());
            }
        }
        // A body read only in part does not parse: its first message still says why.
        static const QRegularExpression message(
            QStringLiteral("\"message\"\\s*:\\s*(\"(?:[^\"\\\\]|\\\\.)*\")"));
        const QString found = message.match(QString::fromUtf8(body)).captured(1);
        const QJsonArray decoded =
            QJsonDocument::fromJson(QByteArray("[") + found.toUtf8() + "]").array();
        const QString text = decoded.isEmpty() ? QString() : decoded.first().toString();
        return text.trimmed().isEmpty() ? statusText : excerpt(text.toUtf8());
    }
    if (looksLikeHtml({}, body)) {
        static const QRegularExpression title(QStringLiteral("<title[^>]*>([^<]*)</title>"),
                                              QRegularExpression::CaseInsensitiveOption);
        const QString found =
            excerpt(title.match(QString::fromUtf8(body.left(4096))).captured(1).toUtf8());
        return found.isEmpty() ? statusText : found;
    }
    // An incomplete character at the end of a cut body is no error.
    QStringDecoder decoder(QStringDecoder::Utf8);
    const QString text = decoder.decode(body);
    if (decoder.hasError()) {
        return QStringLiteral("Unknown error");
    }
    const QString line = excerpt(text.toUtf8());
    return line.isEmpty() ? statusText : line;
}

bool saysWhy(int status, const QString& message) {
    return !message.isEmpty() && message != statusOnly(status);
}

std::optional<QString> errorInBody(int status, const QByteArray& body) {
    if (!body.left(64).trimmed().startsWith('{')) {
        return std::nullopt;
    }
    const QJsonValue error = QJsonDocument::fromJson(body).object().value(QStringLiteral("error"));
    if (!error.isObject() && !(error.isString() && !error.toString().trimmed().isEmpty())) {
        return std::nullopt;
    }
    const QString message = errorMessage(status, body);
    return saysWhy(status, message) ? std::optional(message) : std::nullopt;
}

QString excerpt(const QByteArray& body, qsizetype maxCharacters) {
    QStringDecoder decoder(QStringDecoder::Utf8);
    QString text = decoder.decode(body.left(maxCharacters * 4));
    text = text.simplified();
    if (text.size() > maxCharacters) {
        text = text.left(maxCharacters) + QStringLiteral("…");
    }
    return text;
}

bool isLocalAddress(const QUrl& url) {
    const QString host = url.host().toLower();
    if (host == QLatin1String("localhost") || host.endsWith(QLatin1String(".localhost")) ||
        host.endsWith(QLatin1String(".local"))) {
        return true;
    }
    const QHostAddress address(host);
    if (address.isNull()) {
        return false;
    }
    if (address.isLoopback() || address.isLinkLocal()) {
        return true;
    }
    for (const char* subnet : {"10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16", "fc00::/7"}) {
        if (address.isInSubnet(QHostAddress::parseSubnet(QString::fromLatin1(subnet)))) {
            return true;
        }
    }
    return false;
}

bool looksLikeMp3(const QByteArray& head) {
    if (head.startsWith("ID3")) {
        return true;
    }
    if (head.size() < 4) {
        return false;
    }
    const auto b = [&](int i) { return static_cast<unsigned char>(head.at(i)); };
    // Frame sync, a known version and layer, a valid bit rate and sample rate.
    const bool sync = b(0) == 0xFF && (b(1) & 0xE0) == 0xE0;
    const bool version = (b(1) & 0x18) != 0x08;
    const bool layer = (b(1) & 0x06) != 0x00;
    const bool bitRate = (b(2) & 0xF0) != 0xF0 && (b(2) & 0xF0) != 0x00;
    const bool sampleRate = (b(2) & 0x0C) != 0x0C;
    return sync && version && layer && bitRate && sampleRate;
}

} // namespace ServiceRequest
