#pragma once

#include "core/ServiceRequest.h"

#include <QByteArray>
#include <QFuture>
#include <QNetworkRequest>
#include <QString>

class QNetworkAccessManager;

// The answer to one request to a backend, read so that a broken transfer
// never passes for an answer.
struct BackendAnswer {
    // No complete answer: no connection, a time-out, a body cut short, or a
    // body larger than any answer of these backends. `failure` says which.
    bool failed = false;
    QString failure;
    // With failed: what ended the exchange, and whether the backend's
    // address is this computer or its network (the advice differs).
    ServiceRequestErrorKind failureKind = ServiceRequestErrorKind::network;
    bool localService = false;
    int status = 0;
    // The whole body of an answer below 400; of an error answer at most
    // errorBodyLimit bytes (the rest is not read).
    QByteArray body;

    bool succeeded(int expected) const { return !failed && status == expected; }
};

struct BackendLimits {
    int idleMs = 60'000;  // longest wait for data
    int totalMs = 60'000; // longest whole transfer
    qsizetype bodyLimit = 1024 * 1024;
    qsizetype errorBodyLimit = 4096;
};

// Sends one request and ends, on the GUI thread, with its answer; never
// fails. An empty `method` body goes out without one.
QFuture<BackendAnswer> sendBackendRequest(QNetworkAccessManager& network, QNetworkRequest request,
                                          const QByteArray& method, const QByteArray& body,
                                          const BackendLimits& limits);

// A short excerpt of a body for a log line: valid UTF-8 only, cut at 300
// characters; none when the bytes are not UTF-8 text.
std::optional<QString> bodyExcerpt(const QByteArray& body);
