/*
 * Runs sendBackendRequest against a local raw TCP server whose reply bytes each test writes by
 * hand. It checks that only a complete answer within the limits succeeds. The send helper waits on
 * the returned future, and response() builds an HTTP reply whose Content-Length can claim more
 * than the body holds.
 */
#include "services/account/BackendRequest.h"
#include "support/TestEnvironment.h"
#include "support/Wait.h"

#include <QNetworkAccessManager>
#include <QTcpServer>
#include <QTcpSocket>

#include <functional>

namespace {

// Answers every connection with whatever bytes the test gives, then closes
// it (or keeps it open, for a server that stops sending).
class RawServer : public QTcpServer {
public:
    QByteArray answer;
    bool close = true;

    // Port 0 lets the system pick a free port, which is read back through serverPort().
    RawServer() { listen(QHostAddress::LocalHost, 0); }

protected:
    // The socket is parented to the server and is freed with it. On a read the request bytes are
    // discarded and the whole answer is written. With close false the connection stays open
    // afterwards.
    void incomingConnection(qintptr descriptor) override {
        auto* socket = new QTcpSocket(this);
        socket->setSocketDescriptor(descriptor);
        connect(socket, &QTcpSocket::readyRead, socket, [this, socket] {
            socket->readAll();
            socket->write(answer);
            socket->flush();
            if (close) {
                socket->disconnectFromHost();
            }
        });
    }
};

class BackendRequestTest : public IsolatedTest {
protected:
    // Uses a fresh network manager per call, and the wait must finish before that manager goes out
    // of scope. A timeout records a test failure and returns a default answer.
    BackendAnswer send(const BackendLimits& limits = BackendLimits()) {
        QNetworkAccessManager network;
        const QFuture<BackendAnswer> future = sendBackendRequest(
            network,
            QNetworkRequest(QUrl(QStringLiteral("http://127.0.0.1:%1/x").arg(server.serverPort()))),
            "GET", {}, limits);
        if (!waitUntil([&] { return future.isFinished(); })) {
            ADD_FAILURE() << "no answer";
            return {};
        }
        return future.result();
    }

    // When declared is set, the header announces that many bytes whatever the body holds, so
    // response(200, "[", 10) promises ten bytes and sends one.
    static QByteArray response(int status, const QByteArray& body, qsizetype declared = -1) {
        return "HTTP/1.1 " + QByteArray::number(status) + " X\r\nContent-Length: " +
               QByteArray::number(declared < 0 ? body.size() : declared) +
               "\r\nConnection: close\r\n\r\n" + body;
    }

    RawServer server;
};

} // namespace

TEST_F(BackendRequestTest, OnlyAWholeAnswerCounts) {
    server.answer = response(200, "[]");
    BackendAnswer answer = send();
    EXPECT_FALSE(answer.failed);
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, "[]");

    // Closed half-way through the body it announced.
    server.answer = response(200, "[{\"id\":", 400);
    // The server closes after 7 of the 400 announced bytes, so the request must fail rather than
    // return the partial body.
    answer = send();
    EXPECT_TRUE(answer.failed);
    EXPECT_FALSE(answer.failure.isEmpty());

    // Larger than any answer of these backends.
    BackendLimits small;
    small.bodyLimit = 1000;
    server.answer = response(200, QByteArray(5000, 'a'));
    answer = send(small);
    EXPECT_TRUE(answer.failed);
    EXPECT_EQ(answer.failure, "The answer was too large");
}

TEST_F(BackendRequestTest, AnErrorBodyIsReadOnlyInPart) {
    BackendLimits limits;
    limits.errorBodyLimit = 100;
    // An error status is not a failure. Its body is cut to errorBodyLimit, keeping 100 of the
    // 1,000,000 bytes.
    server.answer = response(500, QByteArray(1'000'000, 'e'));
    const BackendAnswer answer = send(limits);
    EXPECT_FALSE(answer.failed);
    EXPECT_EQ(answer.status, 500);
    EXPECT_EQ(answer.body, QByteArray(100, 'e'));
    // bodyExcerpt yields 301 characters from 400 bytes and nothing from bytes that are not valid
    // UTF-8.
    EXPECT_EQ(bodyExcerpt(QByteArray(400, 'x'))->size(), 301);
    EXPECT_FALSE(bodyExcerpt("\xff\xfe"));
}

TEST_F(BackendRequestTest, ADripThatNeverEndsMeetsTheDeadline) {
    // Headers, then one byte and silence: the idle limit alone would wait on.
    server.answer = response(200, "[", 10);
    server.close = false;
    BackendLimits limits;
    limits.idleMs = 5000;
    // The idle limit is longer than the whole deadline, so only totalMs can end this request.
    limits.totalMs = 300;
    const BackendAnswer answer = send(limits);
    EXPECT_TRUE(answer.failed);
    EXPECT_EQ(answer.failure, "The server did not answer in time");
}
