/*
 * Tests ServiceRequest::send against a FakeHttpServer, a raw QTcpServer and a loopback port whose
 * connection queue is full. It checks which bodies count as answers for each ExpectedBody, the
 * idle and total time limits, and the bounding and summing of error bodies. It also checks
 * streaming to a saveTo file with a size bound and falling back to memory when the file fails. The
 * remaining checks cover redirects to other origins, how a response must be framed to count as
 * whole, cancellation, and withdrawing a queued request by destroying its RequestScope. The
 * fixture's run() sends one request and waits until the future finishes. It then splits the result
 * into a ServiceResponse or the thrown ServiceRequestError. The static isLocalAddress and
 * looksLikeMp3 are tested on their own.
 */
#include "core/ServiceRequest.h"
#include "support/DiskFaults.h"
#include "support/FakeHttpServer.h"
#include "support/FileSizeLimit.h"
#include "support/TestEnvironment.h"
#include "support/Wait.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QNetworkAccessManager>
#include <QTcpServer>
#include <QTcpSocket>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <optional>

namespace {

using Kind = ServiceRequestErrorKind;

// An MPEG-1 layer III frame header and some padding.
QByteArray mp3Bytes(qsizetype size = 2000) {
    // The total length is exactly `size`, e.g. 2000 is the 4 header bytes plus 1,996 bytes of
    // padding.
    QByteArray data("\xFF\xFB\x90\x64", 4);
    data += QByteArray(size - data.size(), '\x11');
    return data;
}

// Whole MPEG-1 layer III frames of 417 bytes.
QByteArray mp3Frames(int count) {
    QByteArray data;
    for (int i = 0; i < count; ++i) {
        // Each frame is 4 + 413 = 417 bytes. The padding letter cycles with the frame index, so a
        // lost, repeated or reordered frame changes the body. Examples: 48 frames are 20,016 bytes
        // and 300 frames are 125,100.
        data += QByteArray("\xFF\xFB\x90\x64", 4) + QByteArray(413, char('a' + i % 26));
    }
    return data;
}

// A port on 127.0.0.1 whose queue of connections is full: the kernel drops
// every new connection's first packet, so a client's connection never
// completes and nothing at all comes back, not even a refusal.
class FullQueue {
public:
    FullQueue() {
        // A raw POSIX socket rather than a Qt one, so nothing ever accepts its connections.
        m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        // The zero-initialised port lets the kernel choose one, which getsockname reads back
        // below.
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        // Any failure leaves m_port at 0, which the test asserts against before using the port.
        if (::bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(m_listener, 0) != 0 ||
            ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            return;
        }
        m_port = ntohs(address.sin_port);
        // Never accepted: they fill the queue.
        for (int& client : m_clients) {
            // Non-blocking, so connect returns at once while its handshake waits in the queue; its
            // result is not needed.
            client = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            ::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address);
        }
    }
    ~FullQueue() {
        for (const int client : m_clients) {
            ::close(client);
        }
        ::close(m_listener);
    }
    // Copying would close the same descriptors twice.
    FullQueue(const FullQueue&) = delete;
    FullQueue& operator=(const FullQueue&) = delete;

    quint16 port() const { return m_port; }

private:
    int m_listener = -1;
    int m_clients[2]{-1, -1};
    quint16 m_port = 0;
};

// After a finished run exactly one of the two is set; both stay empty when run gives up waiting.
struct Outcome {
    std::optional<ServiceResponse> response;
    std::optional<ServiceRequestError> error;
};

class ServiceRequestTest : public IsolatedTest {
protected:
    Outcome run(const ServiceRequest::Options& options, int waitMs = 10'000) {
        QNetworkRequest request(server.url(QStringLiteral("/speech")));
        // send returns at once; its future carries either the response or a ServiceRequestError.
        QFuture<ServiceResponse> future = ServiceRequest::send(network, request, options);
        // The answer needs this thread: an unfinished future is never waited
        // for again.
        if (!waitUntil([&] { return future.isFinished(); }, waitMs)) {
            ADD_FAILURE() << "the request did not end within " << waitMs << " ms";
            // The empty outcome makes the caller's has_value assertions fail instead of reading an
            // unfinished future.
            return {};
        }
        Outcome outcome;
        try {
            // QFuture::result rethrows an exception stored in the future, which is how a failed
            // request arrives here.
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
    // The fixture owns the manager, so it outlives every request its test sends.
    QNetworkAccessManager network;
};

// Each case replaces the one /speech route and sets only `expect`. The checks show what the
// response's content type and bytes must be. A cut body gives truncated and an empty one gives
// emptyBody. A content type or bytes that do not fit the expected kind give unexpectedBody, even
// real mp3 bytes sent as text/html. ExpectedBody::anything takes an empty 204.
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
            // A successful answer's body is the served bytes unchanged.
            EXPECT_EQ(outcome.response->body, c.response.body);
        }
    }
}

// A service that does not even take the connection is given up at the idle
// limit, long before the total one.
TEST_F(ServiceRequestTest, AServiceThatNeverAnswersIsGivenUpAtTheIdleLimit) {
    // An idle limit of 300 ms against a total of 600,000 ms means an end within 15 s can only come
    // from the idle limit.
    FullQueue silent;
    ASSERT_NE(silent.port(), 0);
    QUrl url(QStringLiteral("http://127.0.0.1/speech"));
    url.setPort(silent.port());
    ServiceRequest::Options options = audioOptions();
    // A body gives the request something to send even though the connection never completes.
    options.body = "the user's text";
    options.idleTimeoutMs = 300;
    options.totalTimeoutMs = 600'000;
    QFuture<ServiceResponse> future = ServiceRequest::send(network, QNetworkRequest(url), options);
    ASSERT_TRUE(waitUntil([&] { return future.isFinished(); }, 15'000))
        << "not given up within 15 s at an idle limit of 0.3 s";
    try {
        future.result();
        ADD_FAILURE() << "an answer came";
    } catch (const ServiceRequestError& error) {
        // The only accepted end is timedOut; any other kind fails the check.
        EXPECT_EQ(error.kind(), Kind::timedOut);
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
    // Trace for the drip case: 1,000 bytes at 40 ms each would take about 40 s, so the 1,200 ms
    // total limit ends it. The hang case sends nothing, so the 400 ms idle limit ends it.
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
        // The description is built from options.serviceName, here "speech service".
        EXPECT_EQ(outcome.error->description(),
                  QStringLiteral("The speech service did not answer in time"));
        // 8,000 ms leaves ample slack over the 1,200 ms total limit but rules out waiting for the
        // drip to end.
        EXPECT_LT(clock.elapsed(), 8'000);
    }
}

// Each piece that comes puts the idle limit off again: an answer that takes
// longer than the limit (50 bytes, one every 50 ms) but never pauses that
// long is whole. The limit leaves room for a test process that a busy
// machine stops for a second or more.
TEST_F(ServiceRequestTest, ASteadyAnswerOutlastsTheIdleLimit) {
    const QByteArray mp3 = mp3Bytes(50);
    server.on("POST", "/speech", FakeResponse::drip(200, mp3, 50));
    ServiceRequest::Options options = audioOptions();
    options.idleTimeoutMs = 2000;
    // The default total limit is left as is and must not cut off this roughly 2.5 s answer.
    const Outcome outcome = run(options);
    ASSERT_TRUE(outcome.response.has_value());
    EXPECT_EQ(outcome.response->body, mp3);
}

// An error status still yields a response, with at most maxErrorBytes of body kept. errorMessage
// sums that body: a nested error.message from JSON, plain text with its line break made a space,
// or an HTML title. A body with none of these falls back to "HTTP <status>", and bytes that are
// not text give "Unknown error".
TEST_F(ServiceRequestTest, AnErrorBodyIsReadOnlyInPartAndSummed) {
    struct Case {
        const char* name;
        FakeResponse response;
        QString message;
    };
    const QByteArray hugeHtml =
        "<html><body>" + QByteArray(5 * 1024 * 1024, 'x') + "</body></html>";
    // In "huge json" the message comes before the 5 MiB pad, so it is still found in the first
    // 4,096 bytes of a JSON text that bound cuts off. In "huge html" there is no title, hence
    // "HTTP 502".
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
        {"huge json",
         FakeResponse::json(403, R"({"error":{"message":"Not available in your \"region\"",)"
                                 R"("pad":")" +
                                     QByteArray(5 * 1024 * 1024, 'x') + R"("}})"),
         QStringLiteral("Not available in your \"region\"")},
        {"json without a message", FakeResponse::json(422, R"({"detail":[{"loc":["body"]}]})"),
         QStringLiteral("HTTP 422")},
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
        // The stored body never exceeds the 4,096-byte bound, even for 5 MiB bodies.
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
    // With saveTo set, the body goes to the file and the response carries none of it.
    EXPECT_TRUE(outcome.response->body.isEmpty());
    QFile written(file);
    ASSERT_TRUE(written.open(QIODevice::ReadOnly));
    EXPECT_EQ(written.readAll(), mp3);
    // The saved file must not be readable by group or others.
    EXPECT_EQ(written.permissions() & (QFileDevice::ReadOther | QFileDevice::ReadGroup),
              QFileDevice::Permissions());

    // Too large (announced, or found while streaming), or cut short: an
    // error, and no file (a failure removes only what it wrote, so each
    // starts from none).
    const QByteArray large = mp3Bytes(300'000);
    // A chunked reply has no Content-Length, so its size can only be found while streaming.
    const QByteArray chunkedLarge = "HTTP/1.1 200 OK\r\nContent-Type: audio/mpeg\r\n"
                                    "Transfer-Encoding: chunked\r\n\r\n" +
                                    QByteArray::number(large.size(), 16) + "\r\n" + large +
                                    "\r\n0\r\n\r\n";
    // The three failures, in order: a length announced over the 100,000-byte bound, a size found
    // over it while streaming, and a body cut off partway.
    for (const FakeResponse& response :
         {FakeResponse::bytes(200, large, "audio/mpeg"), FakeResponse::raw(chunkedLarge),
          FakeResponse::cutShort(200, mp3, 20'000)}) {
        // Removing the file first means the check below sees only what this run left.
        QFile::remove(file);
        server.on("POST", "/speech", response);
        outcome = run(options);
        ASSERT_TRUE(outcome.error.has_value());
        EXPECT_FALSE(QFile::exists(file));
    }
    // outcome holds the last case, the cut-off body, whose kind is truncated.
    EXPECT_EQ(outcome.error->kind(), Kind::truncated);
}

// A body its file cannot take (no room there) is not lost with the
// exchange: what the file took and what follows are kept in memory, and the
// file goes.
TEST_F(ServiceRequestTest, ABodyItsFileCannotTakeIsKeptInMemory) {
    // 300 frames are 125,100 bytes, so the three-quarter limit below, 93,825 bytes, lets a first
    // part reach the file before it fails.
    const QByteArray mp3 = mp3Frames(300);
    const QString file = tempDir() + QStringLiteral("/chunk.mp3");
    const struct {
        const char* name;
        QString saveTo;
        // shared_ptr<void> holds fault objects of different types and still runs the right
        // destructor; the gone-folder case needs no fault and returns an empty pointer.
        std::function<std::shared_ptr<void>()> fault;
    } cases[] = {
        {"no room at all", file,
         [&] { return std::make_shared<DiskFaults::Scope>(DiskFaults::Fault::noSpace, file); }},
        {"no room after a first part", file,
         [&] { return std::make_shared<FileSizeLimit>(mp3.size() * 3 / 4); }},
        {"its folder is gone", tempDir() + QStringLiteral("/gone/chunk.mp3"),
         [] { return std::shared_ptr<void>(); }},
    };
    server.on("POST", "/speech", FakeResponse::bytes(200, mp3, "audio/mpeg"));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ServiceRequest::Options options = audioOptions();
        options.saveTo = c.saveTo;
        Outcome outcome;
        {
            // The inner scope ends the fault before the checks and before the final run with room.
            const std::shared_ptr<void> fault = c.fault();
            outcome = run(options);
        }
        ASSERT_TRUE(outcome.response)
            << (outcome.error ? outcome.error->description().toStdString() : std::string());
        // An empty savedTo tells the caller the body is in memory, not in the file.
        EXPECT_TRUE(outcome.response->savedTo.isEmpty());
        EXPECT_EQ(outcome.response->body, mp3);
        EXPECT_FALSE(QFile::exists(c.saveTo));
    }

    // With room, the body is in its file, and only there.
    ServiceRequest::Options options = audioOptions();
    options.saveTo = file;
    const Outcome outcome = run(options);
    ASSERT_TRUE(outcome.response);
    EXPECT_EQ(outcome.response->savedTo, file);
    EXPECT_TRUE(outcome.response->body.isEmpty());
    QFile written(file);
    ASSERT_TRUE(written.open(QIODevice::ReadOnly));
    EXPECT_EQ(written.readAll(), mp3);
}

TEST_F(ServiceRequestTest, NoRedirectTakesTheRequestToAnotherOrigin) {
    FakeHttpServer elsewhere;
    elsewhere.on("POST", "/speech", FakeResponse::bytes(200, mp3Bytes(), "audio/mpeg"));
    // Builds a 3xx reply; an empty target leaves out the Location header.
    auto redirect = [](int status, const QUrl& target) {
        FakeResponse response = FakeResponse::text(status, "moved");
        if (!target.isEmpty()) {
            response.headers.append({"Location", target.toString().toUtf8()});
        }
        return response;
    };
    for (const int status : {301, 302, 303, 307, 308}) {
        SCOPED_TRACE(status);
        server.on("POST", "/speech", redirect(status, elsewhere.url("/speech")));
        QNetworkRequest request(server.url(QStringLiteral("/speech")));
        // Credentials ride on the request, so following the redirect would carry them to the other
        // server; its request count of zero shows nothing reached it.
        request.setRawHeader("Authorization", "Bearer secret");
        request.setRawHeader("apikey", "secret");
        request.setRawHeader("X-API-Key", "secret");
        ServiceRequest::Options options = audioOptions();
        options.body = "the user's text";
        QFuture<ServiceResponse> future = ServiceRequest::send(network, request, options);
        ASSERT_TRUE(waitUntil([&] { return future.isFinished(); }));
        try {
            future.result();
            ADD_FAILURE() << "the redirect was followed";
        } catch (const ServiceRequestError& error) {
            EXPECT_EQ(error.kind(), Kind::redirected);
            // The exact text is checked, with the service name taken from options.serviceName.
            EXPECT_EQ(error.description(), "The speech service sent the request elsewhere, which "
                                           "Lectoria does not follow");
        }
    }
    EXPECT_EQ(elsewhere.requestCount(), 0);

    // Without a target, a 3xx is not an answer either.
    server.on("POST", "/speech", redirect(300, {}));
    Outcome outcome = run(audioOptions());
    ASSERT_TRUE(outcome.error);
    EXPECT_EQ(outcome.error->kind(), Kind::redirected);

    // Within the service's own origin, a redirect is followed.
    server.on("POST", "/speech", redirect(307, server.url("/moved")));
    server.on("POST", "/moved", FakeResponse::bytes(200, mp3Bytes(), "audio/mpeg"));
    outcome = run(audioOptions());
    ASSERT_TRUE(outcome.response);
    EXPECT_EQ(outcome.response->status, 200);
    EXPECT_EQ(outcome.response->body, mp3Bytes());
}

TEST_F(ServiceRequestTest, AnAnswerIsWholeOnlyWhenItsEndIsKnown) {
    const QByteArray mp3 = mp3Frames(48);
    const QByteArray chunkedHead = "HTTP/1.1 200 OK\r\nContent-Type: audio/mpeg\r\n"
                                   "Transfer-Encoding: chunked\r\n\r\n";
    // Splits data into 4,096-byte chunks, each with its size in hex, e.g. "1000" for 4,096. No
    // closing zero-length chunk is added; callers add one to mark a whole answer. For the
    // 20,016-byte mp3 this gives four full chunks and one of 3,632 bytes.
    auto chunks = [](const QByteArray& data) {
        QByteArray wire;
        for (qsizetype at = 0; at < data.size(); at += 4096) {
            const QByteArray piece = data.mid(at, 4096);
            wire += QByteArray::number(piece.size(), 16) + "\r\n" + piece + "\r\n";
        }
        return wire;
    };
    struct Case {
        const char* name;
        QByteArray wire;
        bool needsKnownEnd;
        std::optional<Kind> failure;
        QByteArray body; // of a whole answer
    };
    const QByteArray closeHead = "HTTP/1.1 200 OK\r\nContent-Type: audio/mpeg\r\n"
                                 "Connection: close\r\n\r\n";
    // 12,288 bytes is exactly three chunks, so the cut falls between chunks. left(9000) of the
    // wire falls inside the third chunk's data. 10,000 bytes is not a multiple of 417, since 24
    // frames are 10,008, so the audio stops inside a frame even though the chunked framing is
    // complete. A body ended only by closing the connection has no known end: it is unframed when
    // needsKnownEnd is set, and accepted when it is not.
    const Case cases[] = {
        {"chunked, whole", chunkedHead + chunks(mp3) + "0\r\n\r\n", true, {}, mp3},
        {"chunked, cut between chunks",
         chunkedHead + chunks(mp3.left(12'288)),
         true,
         Kind::truncated,
         {}},
        {"chunked, cut inside a chunk",
         chunkedHead + chunks(mp3).left(9'000),
         true,
         Kind::truncated,
         {}},
        // As Qt may hand on a chunked answer whose connection broke inside
        // a chunk: every chunk ends, and the audio stops inside a frame.
        {"chunked to its end, cut inside a frame",
         chunkedHead + chunks(mp3.left(10'000)) + "0\r\n\r\n",
         true,
         Kind::truncated,
         {}},
        {"ended by the connection", closeHead + mp3.left(10'000), true, Kind::unframed, {}},
        {"ended by the connection, may be",
         closeHead + mp3.left(10'000),
         false,
         {},
         mp3.left(10'000)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        server.on("POST", "/speech", FakeResponse::raw(c.wire));
        ServiceRequest::Options options = audioOptions();
        options.needsKnownEnd = c.needsKnownEnd;
        const Outcome outcome = run(options);
        // Comparing optional kinds catches both an unexpected error and a missing one in one
        // check.
        EXPECT_EQ(outcome.error ? std::optional(outcome.error->kind()) : std::nullopt, c.failure);
        if (outcome.response) {
            EXPECT_EQ(outcome.response->body, c.body);
        }
    }

    // Now and then Qt ends a chunked answer cut inside a chunk as if it were
    // whole (a few in a hundred here): none may pass.
    const QByteArray longer = mp3Frames(720);
    // 200 tries with lengths 150,000 to 150,099, all prefixes of the 300,240-byte body with no
    // closing chunk; every one must come back truncated.
    for (int i = 0; i < 200; ++i) {
        server.on("POST", "/speech",
                  FakeResponse::raw(chunkedHead + chunks(longer.left(150'000 + i % 100))));
        const Outcome outcome = run(audioOptions());
        ASSERT_TRUE(outcome.error) << "try " << i;
        EXPECT_EQ(outcome.error->kind(), Kind::truncated);
    }
}

TEST(ServiceAddressTest, KnowsTheLocalNetworkFromTheInternet) {
    const struct {
        const char* url;
        bool local;
    } cases[] = {
        {"http://127.0.0.1:9/v1", true},
        {"http://localhost:8880", true},
        {"http://[::1]:8000/v1", true},
        {"http://192.168.1.20/v1", true},
        {"http://10.0.0.7", true},
        {"http://172.20.1.1", true},
        {"http://printer.local", true},
        {"http://169.254.3.3", true},
        {"https://api.openai.com/v1", false},
        {"http://172.32.0.1", false},
        {"http://8.8.8.8", false},
        {"https://tts.example.com", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ServiceRequest::isLocalAddress(QUrl(QString::fromLatin1(c.url))), c.local)
            << c.url;
    }
}

// An error answer whose body never ends is still an answer: once the
// bound is read, the rest is not waited for.
TEST_F(ServiceRequestTest, AnErrorBodyIsNotWaitedForPastItsBound) {
    QTcpServer endless;
    ASSERT_TRUE(endless.listen(QHostAddress::LocalHost));
    QByteArray received;
    // Once a request's headers have come in, it answers 502 with a Content-Length of 10 MiB but
    // sends only 8 KiB and keeps the connection open. The future can then finish only by stopping
    // at the bound. Clearing `received` lets a further request on the same connection get its own
    // answer.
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
    // The body is exactly the first 4,096 bytes: the bound, not the 8 KiB sent.
    EXPECT_EQ(future.result().body, QByteArray(4096, 'x'));
}

// The bound is the largest body taken.
TEST_F(ServiceRequestTest, ABodyAtTheBoundIsTakenAndOneByteMoreIsNot) {
    ServiceRequest::Options options = audioOptions();
    options.maxBodyBytes = 10'000;
    // 10,000 bytes equals the bound and is taken; 10,001 gives tooLarge.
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

// A body that announces more than the bound is not waited for.
TEST_F(ServiceRequestTest, AnAnswerAnnouncedTooLargeIsRefusedUnread) {
    // At 1,000 ms per piece this body would outlast the 5,000 ms total limit, so an end with
    // tooLarge rather than timedOut shows the announced length was refused before any waiting.
    server.on("POST", "/speech", FakeResponse::drip(200, mp3Bytes(20'000), 1000));
    ServiceRequest::Options options = audioOptions();
    options.maxBodyBytes = 10'000;
    options.totalTimeoutMs = 5'000;
    const Outcome outcome = run(options);
    ASSERT_TRUE(outcome.error.has_value());
    EXPECT_EQ(outcome.error->kind(), Kind::tooLarge);
}

// The server sees the connection close, and the future ends cancelled.
TEST_F(ServiceRequestTest, CancellingAbortsTheRequest) {
    // held() keeps the request at the server unanswered, so the cancel below meets a request still
    // in flight.
    server.on("POST", "/speech", FakeResponse::bytes(200, mp3Bytes(), "audio/mpeg").held());
    QNetworkRequest request(server.url(QStringLiteral("/speech")));
    ServiceRequest::Options options = audioOptions();
    QFuture<ServiceResponse> future = ServiceRequest::send(network, request, options);
    // Waiting until the server holds it ensures the cancel aborts a live connection, not a request
    // not yet sent.
    ASSERT_TRUE(waitUntil([&] { return server.heldRequests().size() == 1; }));
    future.cancel();
    EXPECT_TRUE(waitUntil([&] { return server.heldRequests().isEmpty(); }))
        << "the connection is still open";
    EXPECT_TRUE(future.isFinished());
    EXPECT_TRUE(future.isCanceled());
}

// A request handed on while every connection to the service is taken waits
// for one: ending its scope then withdraws it, and the service never sees
// it. One that has left is let finish whatever becomes of its scope.
TEST_F(ServiceRequestTest, EndingItsScopeWithdrawsOnlyARequestThatHasNotLeft) {
    // Qt opens at most six connections to one service.
    const int connections = 6;
    // Six held /busy requests take every connection, so later requests to this server must wait
    // for one.
    server.on("POST", "/busy", FakeResponse::bytes(200, mp3Bytes(), "audio/mpeg").held());
    server.on("POST", "/speech", FakeResponse::bytes(200, mp3Bytes(), "audio/mpeg"));
    QList<QFuture<ServiceResponse>> busy;
    for (int i = 0; i < connections; ++i) {
        busy << ServiceRequest::send(network, QNetworkRequest(server.url("/busy")), audioOptions());
    }
    ASSERT_TRUE(waitUntil([&] { return server.heldRequests().size() == connections; }));

    const auto sendScoped = [&](const QString& path, RequestScope* scope) {
        ServiceRequest::Options options = audioOptions();
        options.body = R"({"input":"Hello."})";
        options.scope = scope;
        return ServiceRequest::send(network, QNetworkRequest(server.url(path)), options);
    };
    auto waiting = std::make_unique<RequestScope>();
    auto kept = std::make_unique<RequestScope>();
    QFuture<ServiceResponse> withdrawn = sendScoped("/speech", waiting.get());
    QFuture<ServiceResponse> wanted = sendScoped("/speech", kept.get());
    // For 300 ms no seventh request may reach the server; the two scoped ones stay queued.
    EXPECT_FALSE(waitUntil([&] { return server.requestCount() > connections; }, 300))
        << "a seventh connection was opened";
    EXPECT_FALSE(waiting->hasLeft());
    // Destroying the scope withdraws its queued request. The future ends with a network error
    // whose description is "Operation canceled".
    waiting.reset();
    ASSERT_TRUE(waitUntil([&] { return withdrawn.isFinished(); })) << "not withdrawn at once";
    try {
        // waitForFinished rethrows the stored error, which the catch below inspects.
        withdrawn.waitForFinished();
        ADD_FAILURE() << "a withdrawn request was answered";
    } catch (const ServiceRequestError& error) {
        EXPECT_EQ(error.kind(), Kind::network);
        EXPECT_EQ(error.description(), "Operation canceled");
    }

    // The connections come free: only the request still wanted goes out.
    server.release(0);
    ASSERT_TRUE(waitUntil([&] { return wanted.isFinished(); }));
    EXPECT_TRUE(kept->hasLeft());
    EXPECT_EQ(wanted.result().status, 200);
    EXPECT_FALSE(waitUntil([&] { return server.requests("POST", "/speech").size() > 1; }, 300))
        << "the withdrawn request was sent";

    // A request out at the service is let finish when its scope ends.
    auto sent = std::make_unique<RequestScope>();
    // Re-registering /speech as held keeps this request at the server; with the five /busy
    // requests still held, that makes six.
    server.on("POST", "/speech", FakeResponse::bytes(200, mp3Bytes(), "audio/mpeg").held());
    QFuture<ServiceResponse> out = sendScoped("/speech", sent.get());
    // Lectoria may learn that it went a moment after the service has it.
    ASSERT_TRUE(
        waitUntil([&] { return server.heldRequests().size() == connections && sent->hasLeft(); }));
    sent.reset();
    // For 300 ms after its scope is destroyed, a request already sent must not end.
    EXPECT_FALSE(waitUntil([&] { return out.isFinished(); }, 300)) << "a request sent was closed";
    server.releaseAll();
    ASSERT_TRUE(waitUntil([&] { return out.isFinished(); }));
    EXPECT_EQ(out.result().status, 200);
    // Every busy request is drained so none is still open when the fixture is destroyed.
    for (const QFuture<ServiceResponse>& request : busy) {
        ASSERT_TRUE(waitUntil([&] { return request.isFinished(); }));
    }
}

// A request given up while its answer streams into its file leaves no part
// of the file behind.
TEST_F(ServiceRequestTest, ACancelledRequestLeavesNoPartOfItsFile) {
    const QString file = tempDir() + QStringLiteral("/chunk.mp3");
    // 100,000 bytes at 20 ms each would take about 2,000 s, so the cancel lands mid-stream once
    // the file first appears.
    server.on("POST", "/speech", FakeResponse::drip(200, mp3Bytes(100'000), 20));
    ServiceRequest::Options options = audioOptions();
    options.saveTo = file;
    QFuture<ServiceResponse> future =
        ServiceRequest::send(network, QNetworkRequest(server.url("/speech")), options);
    ASSERT_TRUE(waitUntil([&] { return QFile::exists(file); })) << "no part of the file came";
    future.cancel();
    ASSERT_TRUE(waitUntil([&] { return future.isFinished(); })) << "the request did not end";
    EXPECT_TRUE(future.isCanceled());
    // The partial file is removed once the cancelled future has finished.
    EXPECT_FALSE(QFile::exists(file));
}

TEST(Mp3SignatureTest, KnowsAudioFromOtherBytes) {
    // A frame header or an "ID3" start is taken as audio. JSON text, the four 0xFF bytes and an
    // empty array are not.
    EXPECT_TRUE(ServiceRequest::looksLikeMp3(mp3Bytes(10)));
    EXPECT_TRUE(ServiceRequest::looksLikeMp3("ID3"));
    EXPECT_FALSE(ServiceRequest::looksLikeMp3("{\"error\":1}"));
    EXPECT_FALSE(ServiceRequest::looksLikeMp3(QByteArray("\xFF\xFF\xFF\xFF", 4)));
    EXPECT_FALSE(ServiceRequest::looksLikeMp3({}));
}

} // namespace
