#pragma once

#include "core/Errors.h"

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QSslCertificate>
#include <QSslError>
#include <QSslKey>
#include <QString>

class QNetworkAccessManager;
class QNetworkReply;
class Singletons;

enum class CertificatePinningErrorKind {
    noCertificatesProvided,
    invalidServerTrust,
    certificateMismatch,
    invalidCertificateData,
    pinnedCertificateNotFound,
};

class CertificatePinningError
    : public KindedError<CertificatePinningError, CertificatePinningErrorKind> {
public:
    static CertificatePinningError noCertificatesProvided() {
        return CertificatePinningError(Kind::noCertificatesProvided);
    }
    static CertificatePinningError invalidServerTrust() {
        return CertificatePinningError(Kind::invalidServerTrust);
    }
    static CertificatePinningError certificateMismatch() {
        return CertificatePinningError(Kind::certificateMismatch);
    }
    static CertificatePinningError invalidCertificateData() {
        return CertificatePinningError(Kind::invalidCertificateData);
    }
    static CertificatePinningError pinnedCertificateNotFound() {
        return CertificatePinningError(Kind::pinnedCertificateNotFound);
    }
    QString description() const override;

private:
    using KindedError::KindedError;
};

// What a TLS handshake showed of the server: its chain, leaf first, and what
// the system's verification found wrong with it (nothing when it passed).
struct ServerTrust {
    QList<QSslCertificate> chain;
    QList<QSslError> errors;
};

// Decides whether a server's certificate chain is acceptable: it must pass
// the system's verification and, once pins are configured, match a pinned
// certificate or public key. The shared service has no pins.
class CertificatePinningService {
public:
    enum class PinningMode { certificate, publicKey };

    static CertificatePinningService& shared();

    // A policy of these pins, for a delegate of its own; the application's
    // connections go through the shared one.
    explicit CertificatePinningService(QList<QSslKey> pinnedPublicKeys,
                                       QList<QByteArray> pinnedCertificates = {},
                                       PinningMode mode = PinningMode::publicKey);

    // Returns when the chain is acceptable; throws CertificatePinningError.
    void validate(const ServerTrust& serverTrust, const QString& domain) const;

private:
    friend class Singletons;
    // Without pins.
    CertificatePinningService();

    void validatePublicKeyPinning(const ServerTrust& serverTrust, const QString& domain) const;

    QList<QSslKey> m_pinnedPublicKeys;
    QList<QByteArray> m_pinnedCertificates; // DER
    PinningMode m_pinningMode;
};

// Puts a pinning service in front of every TLS handshake of the network
// access managers it is attached to: a rejected server is cut off before any
// data is sent. Other challenges (HTTP authentication) are left alone.
class CertificatePinningDelegate : public QObject {
    Q_OBJECT
public:
    explicit CertificatePinningDelegate(QObject* parent = nullptr);
    explicit CertificatePinningDelegate(const CertificatePinningService& service,
                                        QObject* parent = nullptr);

    void attach(QNetworkAccessManager& network);

private:
    void onEncrypted(QNetworkReply* reply);
    void onSslErrors(QNetworkReply* reply, const QList<QSslError>& errors);
    // Whether the connection may go on.
    bool decide(QNetworkReply* reply, const ServerTrust& trust);

    const CertificatePinningService& m_service;
};
