/*
 * Implements TLS pin checks and wires them into Qt networking. The delegate listens to a network
 * manager's encrypted and sslErrors signals, wraps the peer chain and any errors as a ServerTrust,
 * and asks its service to validate. validate throws a CertificatePinningError on refusal; decide
 * catches it, logs it and returns false, and onEncrypted then aborts the reply. The service checks
 * the system's verification errors first, lets a chain through when it has no pins, and otherwise
 * compares the DER bytes of each chain certificate, or of each public key, with the pins.
 */
#include "services/account/CertificatePinningService.h"

#include "core/Log.h"
#include "core/Singletons.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>

// Each kind has fixed English text; the empty string after the switch covers a value outside the
// enum.
QString CertificatePinningError::description() const {
    switch (kind()) {
    case Kind::noCertificatesProvided:
        return QStringLiteral("No pinned certificates configured");
    case Kind::invalidServerTrust:
        return QStringLiteral("Server trust evaluation failed");
    case Kind::certificateMismatch:
        return QStringLiteral("Server certificate does not match pinned certificate");
    case Kind::invalidCertificateData:
        return QStringLiteral("Invalid certificate data format");
    case Kind::pinnedCertificateNotFound:
        return QStringLiteral("Pinned certificate file not found in bundle");
    }
    return QString();
}

// One instance from the Singletons registry, which as a friend may use the private constructor
// that has no pins.
CertificatePinningService& CertificatePinningService::shared() {
    return Singletons::get<CertificatePinningService>();
}

// Delegates with both pin lists empty; the mode is the header's default, publicKey, which validate
// never reaches without pins.
CertificatePinningService::CertificatePinningService()
    : CertificatePinningService({}, {}) {}

CertificatePinningService::CertificatePinningService(QList<QSslKey> pinnedPublicKeys,
                                                     QList<QByteArray> pinnedCertificates,
                                                     PinningMode mode)
    : m_pinnedPublicKeys(std::move(pinnedPublicKeys))
    , m_pinnedCertificates(std::move(pinnedCertificates))
    , m_pinningMode(mode) {}

void CertificatePinningService::validate(const ServerTrust& serverTrust,
                                         const QString& domain) const {
    // System verification comes first: any error refuses the server, even when no pins are
    // configured.
    if (!serverTrust.errors.isEmpty()) {
        Log::error(Log::Area::account,
                   QStringLiteral("❌ Server trust evaluation failed for ") + domain);
        Log::debug(Log::Area::account,
                   QStringLiteral("   Error: ") + serverTrust.errors.first().errorString());
        throw CertificatePinningError::invalidServerTrust();
    }
    // With neither list filled, only that verification counts, so the shared service accepts every
    // chain that passed it.
    if (m_pinnedCertificates.isEmpty() && m_pinnedPublicKeys.isEmpty()) {
        Log::warning(
            Log::Area::account,
            QStringLiteral("⚠️ Certificate pinning disabled - allowing connection to ") +
                domain);
        return;
    }
    if (serverTrust.chain.isEmpty()) {
        throw CertificatePinningError::noCertificatesProvided();
    }
    // In public-key mode the certificate list is not consulted: validatePublicKeyPinning either
    // returns on a match or throws.
    if (m_pinningMode == PinningMode::publicKey) {
        validatePublicKeyPinning(serverTrust, domain);
        Log::info(Log::Area::account,
                  QStringLiteral("✅ Certificate pinning validated for ") + domain);
        return;
    }
    // Certificate mode: any certificate in the chain, leaf or intermediate, that equals any pinned
    // DER blob byte for byte is enough.
    for (const QSslCertificate& certificate : serverTrust.chain) {
        if (certificate.isNull()) {
            continue;
        }
        const QByteArray der = certificate.toDer();
        for (const QByteArray& pinned : m_pinnedCertificates) {
            if (der == pinned) {
                Log::info(Log::Area::account,
                          QStringLiteral("✅ Certificate pinning validated for ") + domain);
                return;
            }
        }
    }
    Log::error(Log::Area::account, QStringLiteral("❌ Certificate mismatch for ") + domain);
    throw CertificatePinningError::certificateMismatch();
}

void CertificatePinningService::validatePublicKeyPinning(const ServerTrust& serverTrust,
                                                         const QString& domain) const {
    for (const QSslCertificate& certificate : serverTrust.chain) {
        const QSslKey key = certificate.publicKey();
        if (key.isNull()) {
            continue;
        }
        const QByteArray der = key.toDer();
        for (const QSslKey& pinned : m_pinnedPublicKeys) {
            const QByteArray pinnedDer = pinned.toDer();
            // A key whose DER comes out empty never matches, even against a pin whose DER is also
            // empty.
            if (!der.isEmpty() && der == pinnedDer) {
                return;
            }
        }
    }
    Log::error(Log::Area::account, QStringLiteral("❌ Public key mismatch for ") + domain);
    throw CertificatePinningError::certificateMismatch();
}

CertificatePinningDelegate::CertificatePinningDelegate(QObject* parent)
    : CertificatePinningDelegate(CertificatePinningService::shared(), parent) {}

CertificatePinningDelegate::CertificatePinningDelegate(const CertificatePinningService& service,
                                                       QObject* parent)
    : QObject(parent)
    , m_service(service) {}

// Connected with the delegate as context, so the slots stop once it is destroyed; attaching twice
// to one manager makes two connections, and each check then runs twice.
void CertificatePinningDelegate::attach(QNetworkAccessManager& network) {
    connect(&network, &QNetworkAccessManager::encrypted, this,
            &CertificatePinningDelegate::onEncrypted);
    connect(&network, &QNetworkAccessManager::sslErrors, this,
            &CertificatePinningDelegate::onSslErrors);
}

void CertificatePinningDelegate::onEncrypted(QNetworkReply* reply) {
    // An empty chain after encryption counts as no trust at all, and the reply is cut off without
    // asking the service.
    const QList<QSslCertificate> chain = reply->sslConfiguration().peerCertificateChain();
    if (chain.isEmpty()) {
        Log::error(Log::Area::account, QStringLiteral("❌ No server trust provided"));
        reply->abort();
        return;
    }
    // Passed with no errors, so validate goes straight to the pin checks; a false answer aborts
    // the reply before any data is sent.
    if (!decide(reply, ServerTrust{chain, {}})) {
        reply->abort();
    }
}

void CertificatePinningDelegate::onSslErrors(QNetworkReply* reply, const QList<QSslError>& errors) {
    // The errors are never ignored here, so the handshake fails after this.
    decide(reply, ServerTrust{reply->sslConfiguration().peerCertificateChain(), errors});
}

// The host is used only in log text: pins are not keyed by domain, so one service judges every
// host the same way.
bool CertificatePinningDelegate::decide(QNetworkReply* reply, const ServerTrust& trust) {
    const QString host = reply->url().host();
    try {
        m_service.validate(trust, host);
        return true;
    } catch (const CertificatePinningError& error) {
        Log::error(Log::Area::account, QStringLiteral("❌ Certificate pinning failed for ") + host +
                                           QStringLiteral(": ") + error.description());
        return false;
    }
}
