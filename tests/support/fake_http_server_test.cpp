/*
 * Drives FakeHttpServer with a real QNetworkAccessManager. The first test checks that a request is
 * recorded with its method, path, query, headers and JSON body. The second checks that sequenced
 * answers go in order, that the last one repeats, that unknown routes get 404 and that requests
 * can be counted per route. The third checks handler answers and delayed, dropped and hanging
 * responses. Every request goes through send, which spins the event loop until the reply ends.
 */
#include "support/FakeHttpServer.h"
#include "support/Wait.h"

#include <gtest/gtest.h>

#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>

#include <memory>

namespace {

// The status stays 0 when no HTTP answer came, as when the connection is dropped or held.
struct Reply {
    int status = 0;
    QByteArray body;
    QNetworkReply::NetworkError error = QNetworkReply::NoError;
};

Reply send(QNetworkAccessManager& network, const QByteArray& method, const QUrl& url,
           const QByteArray& body = {}, int timeoutMs = 5000) {
    QNetworkRequest request(url);
    request.setHeader(QNetworkRequest::ContentTypeHeader, "application/json");
    request.setRawHeader("Authorization", "Bearer test-key");
    // A stalled transfer is aborted with OperationCanceledError. waitUntil gets 2 seconds more, so
    // the abort has time to happen before the wait gives up.
    request.setTransferTimeout(timeoutMs);
    // The reply is deleted when send returns, after its status, body and error have been read.
    std::unique_ptr<QNetworkReply> reply(network.sendCustomRequest(request, method, body));
    EXPECT_TRUE(waitUntil([&] { return reply->isFinished(); }, timeoutMs + 2000));
    return {reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), reply->readAll(),
            reply->error()};
}

} // namespace

TEST(FakeHttpServerTest, RecordsRequestsAndAnswersFromTheTable) {
    FakeHttpServer server;
    ASSERT_TRUE(server.isListening());
    server.on("POST", "/v1/audio/speech", FakeResponse::bytes(200, "ID3 mp3 bytes", "audio/mpeg"));
    QNetworkAccessManager network;

    const Reply reply = send(network, "POST", server.url("/v1/audio/speech?x=1&y=two"),
                             R"({"model":"tts-1","input":"Hi"})");
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, QByteArray("ID3 mp3 bytes"));

    ASSERT_EQ(server.requestCount(), 1);
    const RecordedRequest request = server.requests().first();
    EXPECT_EQ(request.method, QByteArray("POST"));
    EXPECT_EQ(request.path, QStringLiteral("/v1/audio/speech"));
    EXPECT_EQ(request.query.queryItemValue("y"), QStringLiteral("two"));
    // Header lookup ignores case: "authorization" finds the Authorization header the client sent.
    EXPECT_EQ(request.header("authorization"), QByteArray("Bearer test-key"));
    EXPECT_EQ(request.header("Content-Type"), QByteArray("application/json"));
    EXPECT_EQ(request.json().object().value("input").toString(), QStringLiteral("Hi"));
}

TEST(FakeHttpServerTest, SequencesUnknownRoutesAndKeepAlive) {
    FakeHttpServer server;
    server.onSequence("GET", "/n",
                      {FakeResponse::text(500, "first"), FakeResponse::text(200, "ok")});
    QNetworkAccessManager network;
    // The sequence answers 500 and then 200. The third request gets "ok" again, because the last
    // answer repeats.
    EXPECT_EQ(send(network, "GET", server.url("/n")).status, 500);
    EXPECT_EQ(send(network, "GET", server.url("/n")).status, 200);
    EXPECT_EQ(send(network, "GET", server.url("/n")).body, QByteArray("ok"));
    // A route with no entry answers 404, and that request is not counted under /n.
    EXPECT_EQ(send(network, "GET", server.url("/other")).status, 404);
    // All three requests to /n are counted, even though the sequence has only two answers.
    EXPECT_EQ(server.requests("GET", "/n").size(), 3);
}

TEST(FakeHttpServerTest, HandlersDelaysDropsAndHangs) {
    FakeHttpServer server;
    server.on("POST", "/echo",
              [](const RecordedRequest& request) { return FakeResponse::json(201, request.body); });
    server.on("GET", "/slow", FakeResponse::text(200, "late").after(50));
    server.on("GET", "/drop", FakeResponse::drop());
    server.on("GET", "/hang", FakeResponse::hang());
    QNetworkAccessManager network;

    // A 200000-byte body checks that large uploads arrive whole and are echoed back unchanged.
    const QByteArray big(200000, 'x');
    const Reply echoed = send(network, "POST", server.url("/echo"), big);
    EXPECT_EQ(echoed.status, 201);
    EXPECT_EQ(echoed.body, big);
    EXPECT_EQ(send(network, "GET", server.url("/slow")).body, QByteArray("late"));
    EXPECT_NE(send(network, "GET", server.url("/drop")).error, QNetworkReply::NoError);
    // The 200 ms transfer timeout makes the client abort the held request, so a hang shows as
    // OperationCanceledError, while a drop only has to give some error.
    EXPECT_EQ(send(network, "GET", server.url("/hang"), {}, 200).error,
              QNetworkReply::OperationCanceledError);
}
