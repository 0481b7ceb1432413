#pragma once

#include <QByteArray>
#include <QHash>
#include <QJsonDocument>
#include <QList>
#include <QObject>
#include <QPair>
#include <QString>
#include <QUrl>
#include <QUrlQuery>

#include <functional>

class QTcpServer;
class QTcpSocket;

// One request as the server saw it.
struct RecordedRequest {
    QByteArray method;
    QString path;
    QUrlQuery query;
    QList<QPair<QByteArray, QByteArray>> headers; // in the order received
    QByteArray body;

    // Case-insensitive; empty when absent.
    QByteArray header(const QByteArray& name) const;
    bool hasHeader(const QByteArray& name) const;
    QJsonDocument json() const { return QJsonDocument::fromJson(body); }
};

struct FakeResponse {
    enum class Action { Respond, Hang, Drop, Hold, CutShort, Drip, Raw };

    int status = 200;
    QByteArray body;
    QList<QPair<QByteArray, QByteArray>> headers;
    int delayMs = 0;
    Action action = Action::Respond;
    qsizetype sentBytes = -1; // CutShort: how much of the body goes out
    int dripIntervalMs = 0;   // Drip: the pause between two bytes

    static FakeResponse json(int status, const QByteArray& body);
    static FakeResponse json(int status, const QJsonDocument& document);
    static FakeResponse bytes(int status, const QByteArray& body,
                              const QByteArray& contentType = "application/octet-stream");
    static FakeResponse text(int status, const QByteArray& body);
    // A 3xx answer whose Location is `to`.
    static FakeResponse redirect(int status, const QUrl& to);
    // Never answers; the client's timeout or cancellation ends the request.
    static FakeResponse hang();
    // Closes the connection without an answer.
    static FakeResponse drop();
    // Announces the whole body's length, sends its first sentBytes bytes and
    // closes the connection.
    static FakeResponse cutShort(int status, const QByteArray& body, qsizetype sentBytes);
    // Sends the head, then the body one byte at a time, intervalMs apart.
    static FakeResponse drip(int status, const QByteArray& body, int intervalMs);
    // Sends these bytes as they are, head and body (a chunked body, one
    // without a length), and closes the connection.
    static FakeResponse raw(const QByteArray& wire);
    FakeResponse& after(int milliseconds) {
        delayMs = milliseconds;
        return *this;
    }
    // Answered only when the test releases it (FakeHttpServer::release).
    FakeResponse& held() {
        action = Action::Hold;
        return *this;
    }
};

// An HTTP/1.1 server on 127.0.0.1 that records every request and answers
// from a table of routes keyed by method and path (query excluded). Unknown
// routes answer 404. Lives on the thread that created it, whose event loop
// must run while requests are served.
class FakeHttpServer : public QObject {
    Q_OBJECT
public:
    using Handler = std::function<FakeResponse(const RecordedRequest&)>;

    FakeHttpServer();
    ~FakeHttpServer() override;

    bool isListening() const;
    quint16 port() const;
    QUrl baseUrl() const;
    QUrl url(const QString& pathAndQuery) const;

    void on(const QByteArray& method, const QString& path, const FakeResponse& response);
    void on(const QByteArray& method, const QString& path, Handler handler);
    // Answers in turn; the last one repeats.
    void onSequence(const QByteArray& method, const QString& path, QList<FakeResponse> responses);

    QList<RecordedRequest> requests() const { return m_requests; }
    QList<RecordedRequest> requests(const QByteArray& method, const QString& path) const;
    qsizetype requestCount() const { return m_requests.size(); }
    bool waitForRequests(qsizetype count, int timeoutMs = 5000) const;

    // The requests whose held answers wait for release, in arrival order.
    // One whose client closed the connection is dropped from the list.
    QList<RecordedRequest> heldRequests() const;
    // Sends the held answer of heldRequests().at(index).
    void release(qsizetype index);
    // Sends every held answer, in arrival order.
    void releaseAll() {
        while (!m_held.isEmpty()) {
            release(0);
        }
    }

signals:
    void requestReceived(const RecordedRequest& request);

private:
    void onNewConnection();
    void processBuffer(QTcpSocket* socket);
    void answer(QTcpSocket* socket, const RecordedRequest& request);
    // announcedLength: the Content-Length sent, when not the body's own.
    static void writeResponse(QTcpSocket* socket, const FakeResponse& response,
                              qsizetype announcedLength = -1);

    QTcpServer* m_server = nullptr;
    QHash<QString, Handler> m_routes;
    QHash<QTcpSocket*, QByteArray> m_buffers;
    QList<RecordedRequest> m_requests;
    struct Held {
        QTcpSocket* socket;
        RecordedRequest request;
        FakeResponse response;
    };
    QList<Held> m_held;
};
