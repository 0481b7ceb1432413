#pragma once

#include "core/ServiceRequest.h"

#include <QFuture>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QObject>
#include <QString>
#include <QUrl>

#include <memory>
#include <optional>

class OpenAIKey;

// Requests to the OpenAI REST API, for speech and chat alike: the key from
// OpenAIKey, the deadlines, and every failure as an OpenAIError. GUI thread
// only; results arrive there.
class OpenAIRequests : public QObject {
    Q_OBJECT
public:
    // How long a request may take and how large a speech answer may be.
    struct Limits {
        int idleTimeoutMs = 60'000;   // without a byte moving
        int totalTimeoutMs = 180'000; // for a whole exchange
        // A chunk of at most 4,096 characters is a few minutes of MP3: far less.
        qint64 maxSpeechBytes = 64LL * 1024 * 1024;
    };

    explicit OpenAIRequests(OpenAIKey& key);

    void setLimits(const Limits& limits) { m_limits = limits; }
    const Limits& limits() const { return m_limits; }

    // https://api.openai.com/v1, or OPENAI_BASE_URL when set.
    static QString baseURL();
    // Why baseURL() cannot be used, naming OPENAI_BASE_URL; none when it can.
    static std::optional<QString> baseURLRefusal();
    // baseURL() followed by the path, when that makes a URL to send to.
    static std::optional<QUrl> endpoint(const QString& path);

    // POSTs the JSON body to baseURL() + path once a key is held; the answer
    // of status 200. Destroying `scope` while the request waits for the key,
    // or, for a RequestScope, for a connection, withdraws it unsent; a
    // request that has left is let finish, since it is paid for.
    QFuture<ServiceResponse> post(const QString& path, const QJsonObject& body, bool logExchange,
                                  ServiceRequest::Options options, QObject* scope = nullptr);

    // Opens a connection to the service ahead of the first request (with
    // its TLS handshake for https); sends nothing.
    void warmUp();

private:
    QFuture<ServiceResponse> send(const QUrl& url, const QString& key, const QJsonObject& body,
                                  bool logExchange, ServiceRequest::Options options);

    OpenAIKey& m_key;
    Limits m_limits;
    QNetworkAccessManager m_network;
};
