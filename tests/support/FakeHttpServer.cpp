/*
 * Serves test HTTP: a QTcpServer on localhost, on a port the system picks, hands each connection
 * to a socket whose bytes collect in m_buffers until a whole request (head plus a Content-Length
 * or chunked body) is there. The request is then recorded, signalled and answered by the route
 * table. The FakeResponse action decides how the answer goes out: written at once or after a
 * delay, never, held in m_held until release, aborted, cut short, dripped byte by byte, or written
 * raw. All of it runs on the owning thread's event loop, and a disconnect clears the socket's
 * buffer and held answers.
 */
#include "support/FakeHttpServer.h"

#include "support/Wait.h"

#include <QHostAddress>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <memory>

namespace {

// The query is no part of the key and the method is uppercased, so a route set for "get" and "/a"
// answers "GET /a?x=1" as the key "GET /a".
QString routeKey(const QByteArray& method, const QString& path) {
    return QString::fromLatin1(method.toUpper()) + QLatin1Char(' ') + path;
}

// Any status not listed still goes out with its own number, followed by the word Status.
QByteArray reasonPhrase(int status) {
    switch (status) {
    case 200:
        return "OK";
    case 201:
        return "Created";
    case 204:
        return "No Content";
    case 400:
        return "Bad Request";
    case 401:
        return "Unauthorized";
    case 403:
        return "Forbidden";
    case 404:
        return "Not Found";
    case 409:
        return "Conflict";
    case 429:
        return "Too Many Requests";
    case 500:
        return "Internal Server Error";
    case 503:
        return "Service Unavailable";
    default:
        return "Status";
    }
}

// Decodes a chunked body; false while more data is needed.
bool decodeChunked(const QByteArray& data, qsizetype start, QByteArray& body, qsizetype& end) {
    // Each chunk is a hex size line (extensions after ';' dropped) and that many bytes plus CRLF;
    // "5\r\nhello\r\n0\r\n\r\n" gives body "hello" and end just past the last CRLF. The body is
    // cleared first, so a call that returned false can simply be repeated when more bytes arrive.
    qsizetype pos = start;
    body.clear();
    while (true) {
        const qsizetype lineEnd = data.indexOf("\r\n", pos);
        if (lineEnd < 0) {
            return false;
        }
        bool ok = false;
        const qsizetype size =
            data.mid(pos, lineEnd - pos).split(';').first().trimmed().toLongLong(&ok, 16);
        if (!ok) {
            return false;
        }
        pos = lineEnd + 2;
        // With no trailer fields the next CRLF is the blank line that closes the message.
        if (size == 0) {
            const qsizetype trailerEnd = data.indexOf("\r\n", pos);
            if (trailerEnd < 0) {
                return false;
            }
            end = trailerEnd + 2;
            return true;
        }
        // The chunk needs its bytes and the two after it; those two are skipped, not checked.
        if (data.size() < pos + size + 2) {
            return false;
        }
        body += data.mid(pos, size);
        pos += size + 2;
    }
}

} // namespace

// With a repeated header, the first one received wins.
QByteArray RecordedRequest::header(const QByteArray& name) const {
    for (const auto& [key, value] : headers) {
        if (key.compare(name, Qt::CaseInsensitive) == 0) {
            return value;
        }
    }
    return {};
}

// Tells a header sent with an empty value from one not sent at all, which header() cannot.
bool RecordedRequest::hasHeader(const QByteArray& name) const {
    for (const auto& header : headers) {
        if (header.first.compare(name, Qt::CaseInsensitive) == 0) {
            return true;
        }
    }
    return false;
}

FakeResponse FakeResponse::json(int status, const QByteArray& body) {
    return bytes(status, body, "application/json");
}

FakeResponse FakeResponse::json(int status, const QJsonDocument& document) {
    return json(status, document.toJson(QJsonDocument::Compact));
}

FakeResponse FakeResponse::bytes(int status, const QByteArray& body,
                                 const QByteArray& contentType) {
    FakeResponse response;
    response.status = status;
    response.body = body;
    response.headers.append({"Content-Type", contentType});
    return response;
}

FakeResponse FakeResponse::text(int status, const QByteArray& body) {
    return bytes(status, body, "text/plain; charset=utf-8");
}

// A text/plain body "moved" with the Location header added after Content-Type.
FakeResponse FakeResponse::redirect(int status, const QUrl& to) {
    FakeResponse response = text(status, "moved");
    response.headers.append({"Location", to.toString().toUtf8()});
    return response;
}

FakeResponse FakeResponse::hang() {
    FakeResponse response;
    response.action = Action::Hang;
    return response;
}

FakeResponse FakeResponse::drop() {
    FakeResponse response;
    response.action = Action::Drop;
    return response;
}

FakeResponse FakeResponse::cutShort(int status, const QByteArray& body, qsizetype sentBytes) {
    FakeResponse response = bytes(status, body);
    response.action = Action::CutShort;
    response.sentBytes = sentBytes;
    return response;
}

FakeResponse FakeResponse::drip(int status, const QByteArray& body, int intervalMs) {
    FakeResponse response = bytes(status, body);
    response.action = Action::Drip;
    response.dripIntervalMs = intervalMs;
    return response;
}

FakeResponse FakeResponse::raw(const QByteArray& wire) {
    FakeResponse response;
    response.body = wire;
    response.action = Action::Raw;
    return response;
}

// Port 0 lets the system choose a free port; whether listening worked is left to isListening().
FakeHttpServer::FakeHttpServer()
    : m_server(new QTcpServer(this)) {
    connect(m_server, &QTcpServer::newConnection, this, &FakeHttpServer::onNewConnection);
    m_server->listen(QHostAddress::LocalHost, 0);
}

FakeHttpServer::~FakeHttpServer() = default;

bool FakeHttpServer::isListening() const {
    return m_server->isListening();
}

quint16 FakeHttpServer::port() const {
    return m_server->serverPort();
}

QUrl FakeHttpServer::baseUrl() const {
    return QUrl(QStringLiteral("http://127.0.0.1:%1").arg(port()));
}

QUrl FakeHttpServer::url(const QString& pathAndQuery) const {
    return QUrl(baseUrl().toString() + pathAndQuery);
}

void FakeHttpServer::on(const QByteArray& method, const QString& path,
                        const FakeResponse& response) {
    on(method, path, [response](const RecordedRequest&) { return response; });
}

void FakeHttpServer::on(const QByteArray& method, const QString& path, Handler handler) {
    // Setting the same method and path again replaces the earlier handler.
    m_routes.insert(routeKey(method, path), std::move(handler));
}

void FakeHttpServer::onSequence(const QByteArray& method, const QString& path,
                                QList<FakeResponse> responses) {
    // The queue is shared so every copy of the handler takes from one list: [A, B] answers A, then
    // B, B, B; an empty list answers 500 "no response left".
    auto queue = std::make_shared<QList<FakeResponse>>(std::move(responses));
    on(method, path, [queue](const RecordedRequest&) {
        if (queue->size() > 1) {
            return queue->takeFirst();
        }
        return queue->isEmpty() ? FakeResponse::text(500, "no response left") : queue->first();
    });
}

QList<RecordedRequest> FakeHttpServer::requests(const QByteArray& method,
                                                const QString& path) const {
    QList<RecordedRequest> matching;
    for (const RecordedRequest& request : m_requests) {
        // The method is compared uppercased and the path exactly; the query does not count.
        if (request.method == method.toUpper() && request.path == path) {
            matching.append(request);
        }
    }
    return matching;
}

bool FakeHttpServer::waitForRequests(qsizetype count, int timeoutMs) const {
    // The count covers all requests since the server started, not only new ones.
    return waitUntil([&] { return m_requests.size() >= count; }, timeoutMs);
}

QList<RecordedRequest> FakeHttpServer::heldRequests() const {
    QList<RecordedRequest> requests;
    for (const Held& held : m_held) {
        requests.append(held.request);
    }
    return requests;
}

void FakeHttpServer::release(qsizetype index) {
    // The entry leaves m_held before writing, so index must be valid; the answer is written at
    // once and a delay set on it is not applied.
    const Held held = m_held.takeAt(index);
    writeResponse(held.socket, held.response);
}

void FakeHttpServer::onNewConnection() {
    while (QTcpSocket* socket = m_server->nextPendingConnection()) {
        // Parented to the server, so any socket still open is deleted with it.
        socket->setParent(this);
        m_buffers.insert(socket, {});
        connect(socket, &QTcpSocket::readyRead, this, [this, socket] {
            m_buffers[socket] += socket->readAll();
            processBuffer(socket);
        });
        // Removing held answers here keeps release() from writing to a socket that is gone;
        // deleteLater because the socket is still emitting.
        connect(socket, &QTcpSocket::disconnected, this, [this, socket] {
            m_buffers.remove(socket);
            m_held.removeIf([socket](const Held& held) { return held.socket == socket; });
            socket->deleteLater();
        });
    }
}

void FakeHttpServer::processBuffer(QTcpSocket* socket) {
    QByteArray& buffer = m_buffers[socket];
    // Loops so several requests arriving in one read are each answered in turn.
    while (true) {
        const qsizetype headerEnd = buffer.indexOf("\r\n\r\n");
        if (headerEnd < 0) {
            return;
        }
        // Lines split on '\n' and trimmed, which also drops each '\r'.
        const QList<QByteArray> lines = buffer.left(headerEnd).split('\n');
        const QList<QByteArray> requestLine = lines.first().trimmed().split(' ');
        // A request line without method and target closes the connection unanswered.
        if (requestLine.size() < 2) {
            socket->disconnectFromHost();
            return;
        }
        RecordedRequest request;
        request.method = requestLine[0].toUpper();
        const QUrl target(QString::fromUtf8(requestLine[1]));
        request.path = target.path();
        // The query is kept fully encoded so "+" and "%2B" reach QUrlQuery as the client sent
        // them.
        request.query = QUrlQuery(target.query(QUrl::FullyEncoded));
        for (qsizetype i = 1; i < lines.size(); ++i) {
            const QByteArray line = lines[i].trimmed();
            const qsizetype colon = line.indexOf(':');
            // Lines without a colon, or with nothing before it, are ignored.
            if (colon > 0) {
                request.headers.append({line.left(colon).trimmed(), line.mid(colon + 1).trimmed()});
            }
        }
        const qsizetype bodyStart = headerEnd + 4;
        qsizetype end = bodyStart;
        // Chunked wins over Content-Length; a missing Content-Length reads as 0, so a bodyless
        // request is complete once its head is in.
        if (request.header("Transfer-Encoding").toLower().contains("chunked")) {
            if (!decodeChunked(buffer, bodyStart, request.body, end)) {
                return;
            }
        } else {
            const qsizetype length = request.header("Content-Length").toLongLong();
            if (buffer.size() < bodyStart + length) {
                return;
            }
            request.body = buffer.mid(bodyStart, length);
            end = bodyStart + length;
        }
        // Bytes are consumed only once the whole request is present; until then the buffer waits
        // for the next readyRead.
        buffer.remove(0, end);
        m_requests.append(request);
        emit requestReceived(request);
        answer(socket, request);
        // Answering can remove this socket's entry (an abort emits disconnected), which would
        // leave buffer dangling, so the loop stops.
        if (!m_buffers.contains(socket)) {
            return;
        }
    }
}

void FakeHttpServer::answer(QTcpSocket* socket, const RecordedRequest& request) {
    const auto route = m_routes.constFind(routeKey(request.method, request.path));
    const FakeResponse response = route == m_routes.cend()
                                      ? FakeResponse::text(404, "no route for " + request.method +
                                                                    ' ' + request.path.toUtf8())
                                      : (*route)(request);
    // The request stays recorded and the connection open with nothing written.
    if (response.action == FakeResponse::Action::Hang) {
        return;
    }
    if (response.action == FakeResponse::Action::Hold) {
        m_held.append({socket, request, response});
        return;
    }
    // The QPointer guards a send that runs after a delay, by which time the client may have
    // closed.
    QPointer<QTcpSocket> target(socket);
    auto send = [target, response] {
        if (!target) {
            return;
        }
        if (response.action == FakeResponse::Action::Drop) {
            target->abort();
            return;
        }
        if (response.action == FakeResponse::Action::Raw) {
            target->write(response.body);
            target->disconnectFromHost();
            return;
        }
        // The head announces the full length but only sentBytes go out: a 10-byte body with
        // sentBytes 4 says 10, sends 4, then closes.
        if (response.action == FakeResponse::Action::CutShort) {
            FakeResponse head = response;
            head.body = response.body.left(response.sentBytes);
            writeResponse(target, head, response.body.size());
            target->disconnectFromHost();
            return;
        }
        // The head carries the full length; each tick writes one byte, and the tick after the last
        // stops the timer, which is parented to the socket and dies with it.
        if (response.action == FakeResponse::Action::Drip) {
            FakeResponse head = response;
            head.body.clear();
            writeResponse(target, head, response.body.size());
            auto* timer = new QTimer(target);
            auto sent = std::make_shared<qsizetype>(0);
            QObject::connect(timer, &QTimer::timeout, target, [target, timer, sent, response] {
                if (*sent >= response.body.size()) {
                    timer->stop();
                    return;
                }
                target->write(response.body.mid((*sent)++, 1));
                target->flush();
            });
            timer->start(response.dripIntervalMs);
            return;
        }
        writeResponse(target, response);
    };
    if (response.delayMs > 0) {
        // The server is the context, so a delayed answer is dropped if it is destroyed first.
        QTimer::singleShot(response.delayMs, this, send);
    } else {
        send();
    }
}

void FakeHttpServer::writeResponse(QTcpSocket* socket, const FakeResponse& response,
                                   qsizetype announcedLength) {
    QByteArray head = "HTTP/1.1 " + QByteArray::number(response.status) + ' ' +
                      reasonPhrase(response.status) + "\r\n";
    for (const auto& [name, value] : response.headers) {
        head += name + ": " + value + "\r\n";
    }
    // announcedLength stays -1 except for CutShort and Drip, where it is the full body size while
    // fewer bytes are written.
    head += "Content-Length: " +
            QByteArray::number(announcedLength < 0 ? response.body.size() : announcedLength) +
            "\r\n";
    // Keep-alive lets the client reuse the connection, which the loop in processBuffer serves.
    head += "Connection: keep-alive\r\n\r\n";
    socket->write(head + response.body);
    socket->flush();
}
