#include "core/ServiceRequest.h"
#include "support/FakeHttpServer.h"
#include "support/TestEnvironment.h"
#include "support/Wait.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QNetworkAccessManager>
#include <QTcpServer>
#include <QTcpSocket>

#include <optional>

namespace {

using Kind = ServiceRequestErrorKind;

// An MPEG-1 layer III frame header and some padding.
QByteArray mp3Bytes(qsizetype size = 2000) {
    QByteArray data("\xFF\xFB\x90\x64", 4);
    data += QByteArray(size - data.size(), '\x11');
    return data;
}

struct Outcome {
    std::optional<ServiceResponse> response;
    std::optional<ServiceRequestError> error;
};

class ServiceRequestTest : public IsolatedTest {
protected:
    Outcome run(const ServiceRequest::Options& options, int waitMs = 10'000) {
        QNetworkRequest request(server.url(QStringLiteral("/speech")));
        QFuture<ServiceResponse> future = ServiceRequest::send(network, request, options);
        EXPECT_TRUE(waitUntil([&] { return future.isFinished(); }, waitMs));
        Outcome outcome;
        try {
            outcome.response = future.result();
        } catch (const ServiceRequestError& error) {
            outcome.error = error;
        }
        return outcome;
    }

    static ServiceRequest::Options audioOptions() {
        ServiceRequest::Options options;
        options.serviceName = QStringLiteral("speech service");
        options.expect = ExpectedBody::audio;
        return options;
    }

    FakeHttpServer server;
    QNetworkAccessManager network;
};

TEST_F(ServiceRequestTest, OnlyAWholeBodyOfTheExpectedKindIsAnAnswer) {
    const QByteArray mp3 = mp3Bytes(16'717);
    struct Case {
        const char* name;
        FakeResponse response;
        ExpectedBody expect;
        std::optional<Kind> failure;
    };
    const Case cases[] = {
        {"whole mp3", FakeResponse::bytes(200, mp3, "audio/mpeg"), ExpectedBody::audio, {}},
        {"id3 tag", FakeResponse::bytes(200, "ID3\x04rest", "audio/mpeg"), ExpectedBody::audio, {}},
        {"cut short", FakeResponse::cutShort(200, mp3, 8'358), ExpectedBody::audio,
         Kind::truncated},
        {"empty", FakeResponse::bytes(200, {}, "audio/mpeg"), ExpectedBody::audio, Kind::emptyBody},
        {"html", FakeResponse::bytes(200, "<html><body>Gateway</body></html>", "text/html"),
         ExpectedBody::audio, Kind::unexpectedBody},
        {"random bytes", FakeResponse::bytes(200, QByteArray(500, '\x07')), ExpectedBody::audio,
         Kind::unexpectedBody},
        {"json", FakeResponse::json(200, R"({"a":1})"), ExpectedBody::json, {}},
        {"broken json", FakeResponse::json(200, R"({"a":)"), ExpectedBody::json,
         Kind::unexpectedBody},
        {"html for json", FakeResponse::bytes(200, "<!DOCTYPE html><p>hi</p>", "text/plain"),
         ExpectedBody::json, Kind::unexpectedBody},
        {"json sent as html", FakeResponse::bytes(200, "{}", "text/html; charset=utf-8"),
         ExpectedBody::json, Kind::unexpectedBody},
        {"mp3 sent as html", FakeResponse::bytes(200, mp3, "text/html"), ExpectedBody::audio,
         Kind::unexpectedBody},
        {"empty may be empty", FakeResponse::bytes(204, {}), ExpectedBody::anything, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        server.on("POST", "/speech", c.response);
        ServiceRequest::Options options = audioOptions();
        options.expect = c.expect;
        const Outcome outcome = run(options);
        if (c.failure) {
            ASSERT_TRUE(outcome.error.has_value());
            EXPECT_EQ(outcome.error->kind(), *c.failure);
        } else {
            ASSERT_TRUE(outcome.response.has_value());
            EXPECT_EQ(outcome.response->body, c.response.body);
        }
    }
}

TEST_F(ServiceRequestTest, ASlowOrSilentServiceRunsOutOfTime) {
    struct Case {
        const char* name;
        FakeResponse response;
    };
    const Case cases[] = {
        // A byte every 40 ms keeps the idle limit at bay but not the total one.
        {"drip", FakeResponse::drip(200, mp3Bytes(1000), 40)},
        {"hang", FakeResponse::hang()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        server.on("POST", "/speech", c.response);
        ServiceRequest::Options options = audioOptions();
        options.idleTimeoutMs = 400;
        options.totalTimeoutMs = 1200;
        QElapsedTimer clock;
        clock.start();
        const Outcome outcome = run(options);
        ASSERT_TRUE(outcome.error.has_value());
        EXPECT_EQ(outcome.error->kind(), Kind::timedOut);
        EXPECT_EQ(outcome.error->description(),
                  QStringLiteral("The speech service did not answer in time"));
        EXPECT_LT(clock.elapsed(), 8'000);
    }
}

// Each piece that comes puts the idle limit off again: an answer that takes
// longer than the limit but never pauses that long is whole. The pauses are
// eight times shorter than the limit.
TEST_F(ServiceRequestTest, ASteadyAnswerOutlastsTheIdleLimit) {
    const QByteArray mp3 = mp3Bytes(20);
    server.on("POST", "/speech", FakeResponse::drip(200, mp3, 50));
    ServiceRequest::Options options = audioOptions();
    options.idleTimeoutMs = 400;
    const Outcome outcome = run(options);
    ASSERT_TRUE(outcome.response.has_value());
    EXPECT_EQ(outcome.response->body, mp3);
}

TEST_F(ServiceRequestTest, AnErrorBodyIsReadOnlyInPartAndSummed) {
    struct Case {
        const char* name;
        FakeResponse response;
        QString message;
    };
    const QByteArray hugeHtml =
        "<html><body>" + QByteArray(5 * 1024 * 1024, 'x') + "</body></html>";
    const Case cases[] = {
        {"huge html", FakeResponse::bytes(502, hugeHtml, "text/html"), QStringLiteral("HTTP 502")},
        {"pretty json",
         FakeResponse::json(400, "{\n  \"error\": {\n    \"message\": \"Invalid voice\"\n  }\n}"),
         QStringLiteral("Invalid voice")},
        {"plain text", FakeResponse::text(503, "busy\nnow"), QStringLiteral("busy now")},
        {"nginx page",
         FakeResponse::bytes(504, "<html><head><title>504 Gateway Time-out</title></head></html>",
                             "text/html"),
         QStringLiteral("504 Gateway Time-out")},
        {"nothing", FakeResponse::bytes(500, {}), QStringLiteral("HTTP 500")},
        {"not text", FakeResponse::bytes(500, "\xff\xfe\x80 binary"),
         QStringLiteral("Unknown error")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        server.on("POST", "/speech", c.response);
        ServiceRequest::Options options = audioOptions();
        options.maxErrorBytes = 4096;
        const Outcome outcome = run(options);
        ASSERT_TRUE(outcome.response.has_value());
        EXPECT_EQ(outcome.response->status, c.response.status);
        EXPECT_LE(outcome.response->body.size(), 4096);
        EXPECT_EQ(ServiceRequest::errorMessage(outcome.response->status, outcome.response->body),
                  c.message);
    }
}

TEST_F(ServiceRequestTest, ABodyIsStreamedToItsFileWithinABound) {
    const QString file = tempDir() + QStringLiteral("/chunk.mp3");
    ServiceRequest::Options options = audioOptions();
    options.saveTo = file;
    options.maxBodyBytes = 100'000;

    const QByteArray mp3 = mp3Bytes(50'000);
    server.on("POST", "/speech", FakeResponse::bytes(200, mp3, "audio/mpeg"));
    Outcome outcome = run(options);
    ASSERT_TRUE(outcome.response.has_value());
    EXPECT_TRUE(outcome.response->body.isEmpty());
    QFile written(file);
    ASSERT_TRUE(written.open(QIODevice::ReadOnly));
    EXPECT_EQ(written.readAll(), mp3);
    EXPECT_EQ(written.permissions() & (QFileDevice::ReadOther | QFileDevice::ReadGroup),
              QFileDevice::Permissions());

    // Too large, or cut short: an error, and no file.
    for (const FakeResponse& response : {FakeResponse::bytes(200, mp3Bytes(300'000), "audio/mpeg"),
                                         FakeResponse::cutShort(200, mp3, 20'000)}) {
        server.on("POST", "/speech", response);
        outcome = run(options);
        ASSERT_TRUE(outcome.error.has_value());
        EXPECT_FALSE(QFile::exists(file));
    }
    EXPECT_EQ(outcome.error->kind(), Kind::truncated);
}

// An error answer whose body never ends is still an answer: once the
// bound is read, the rest is not waited for.
TEST_F(ServiceRequestTest, AnErrorBodyIsNotWaitedForPastItsBound) {
    QTcpServer endless;
    ASSERT_TRUE(endless.listen(QHostAddress::LocalHost));
    QByteArray received;
    QObject::connect(&endless, &QTcpServer::newConnection, &endless, [&] {
        QTcpSocket* socket = endless.nextPendingConnection();
        QObject::connect(socket, &QTcpSocket::readyRead, socket, [&received, socket] {
            received += socket->readAll();
            if (received.contains("\r\n\r\n")) {
                socket->write("HTTP/1.1 502 Bad Gateway\r\nContent-Type: text/html\r\n"
                              "Content-Length: 10485760\r\n\r\n" +
                              QByteArray(8 * 1024, 'x'));
                received.clear();
            }
        });
    });
    QUrl url(QStringLiteral("http://127.0.0.1/speech"));
    url.setPort(endless.serverPort());
    ServiceRequest::Options options = audioOptions();
    options.maxErrorBytes = 4096;
    QFuture<ServiceResponse> future = ServiceRequest::send(network, QNetworkRequest(url), options);
    ASSERT_TRUE(waitUntil([&] { return future.isFinished(); }));
    EXPECT_EQ(future.result().status, 502);
    EXPECT_EQ(future.result().body, QByteArray(4096, 'x'));
}

// The bound is the largest body taken.
TEST_F(ServiceRequestTest, ABodyAtTheBoundIsTakenAndOneByteMoreIsNot) {
    ServiceRequest::Options options = audioOptions();
    options.maxBodyBytes = 10'000;
    for (const qsizetype size : {10'000, 10'001}) {
        SCOPED_TRACE(size);
        server.on("POST", "/speech", FakeResponse::bytes(200, mp3Bytes(size), "audio/mpeg"));
        const Outcome outcome = run(options);
        if (size <= options.maxBodyBytes) {
            ASSERT_TRUE(outcome.response.has_value());
            EXPECT_EQ(outcome.response->body.size(), size);
        } else {
            ASSERT_TRUE(outcome.error.has_value());
            EXPECT_EQ(outcome.error->kind(), Kind::tooLarge);
        }
    }
}

// The server sees the connection close, and the future ends cancelled.
TEST_F(ServiceRequestTest, CancellingAbortsTheRequest) {
    server.on("POST", "/speech", FakeResponse::bytes(200, mp3Bytes(), "audio/mpeg").held());
    QNetworkRequest request(server.url(QStringLiteral("/speech")));
    ServiceRequest::Options options = audioOptions();
    QFuture<ServiceResponse> future = ServiceRequest::send(network, request, options);
    ASSERT_TRUE(waitUntil([&] { return server.heldRequests().size() == 1; }));
    future.cancel();
    EXPECT_TRUE(waitUntil([&] { return server.heldRequests().isEmpty(); }))
        << "the connection is still open";
    EXPECT_TRUE(future.isFinished());
    EXPECT_TRUE(future.isCanceled());
}

TEST(Mp3SignatureTest, KnowsAudioFromOtherBytes) {
    EXPECT_TRUE(ServiceRequest::looksLikeMp3(mp3Bytes(10)));
    EXPECT_TRUE(ServiceRequest::looksLikeMp3("ID3"));
    EXPECT_FALSE(ServiceRequest::looksLikeMp3("{\"error\":1}"));
    EXPECT_FALSE(ServiceRequest::looksLikeMp3(QByteArray("\xFF\xFF\xFF\xFF", 4)));
    EXPECT_FALSE(ServiceRequest::looksLikeMp3({}));
}

} // namespace
