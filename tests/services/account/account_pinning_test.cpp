#include "services/account/CertificatePinningService.h"
#include "support/LogCapture.h"
#include "support/TestEnvironment.h"
#include "support/Wait.h"

#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QSslConfiguration>
#include <QSslSocket>
#include <QTcpServer>

#include <memory>

namespace {

// A certificate authority, an intermediate and a server certificate for
// 127.0.0.1, made with openssl for this test only.
struct TestPki {
    QSslCertificate root;
    QSslCertificate intermediate;
    QSslCertificate leaf;
    QSslKey leafKey;
    QSslCertificate stranger; // another authority's certificate

    static std::optional<TestPki> make(const QString& dir, QString* error) {
        auto run = [&](const QStringList& arguments) {
            QProcess openssl;
            openssl.setWorkingDirectory(dir);
            openssl.start(QStringLiteral("openssl"), arguments);
            // Allows openssl up to 60 seconds; a timeout or non-zero exit hands its standard error
            // back as the failure text.
            if (!openssl.waitForFinished(60'000) || openssl.exitCode() != 0) {
                *error = QString::fromLocal8Bit(openssl.readAllStandardError());
                return false;
            }
            return true;
        };
        auto write = [&](const QString& name, const QByteArray& text) {
            QFile file(dir + '/' + name);
            return file.open(QIODevice::WriteOnly) && file.write(text) == text.size();
        };
        const QStringList ecKey{"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                                "-nodes"};
        if (!write("ca.ext",
                   "basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign\n") ||
            !write("leaf.ext", "basicConstraints=CA:FALSE\nsubjectAltName=IP:127.0.0.1\n"
                               "extendedKeyUsage=serverAuth\n")) {
            *error = "cannot write the extension files";
            return std::nullopt;
        }
        // The steps run in order and && stops at the first failure, whose error run has already
        // filled in: a self-signed root, an unrelated self-signed stranger, then the intermediate
        // signed by the root, and the leaf signed by the intermediate. The "-nodes" option in
        // ecKey leaves the keys unencrypted, so Qt can read the leaf key without a passphrase.
        // Every certificate lasts two days.
        const bool made =
            run(QStringList{"req", "-x509"} + ecKey +
                QStringList{"-keyout", "root.key", "-out", "root.pem", "-days", "2", "-subj",
                            "/CN=Lectoria Test Root", "-addext",
                            "basicConstraints=critical,CA:TRUE", "-addext",
                            "keyUsage=critical,keyCertSign,cRLSign"}) &&
            run(QStringList{"req", "-x509"} + ecKey +
                QStringList{"-keyout", "stranger.key", "-out", "stranger.pem", "-days", "2",
                            "-subj", "/CN=Somebody Else"}) &&
            run(QStringList{"req"} + ecKey +
                QStringList{"-keyout", "inter.key", "-out", "inter.csr", "-subj",
                            "/CN=Lectoria Test Intermediate"}) &&
            run({"x509", "-req", "-in", "inter.csr", "-CA", "root.pem", "-CAkey", "root.key",
                 "-CAcreateserial", "-out", "inter.pem", "-days", "2", "-extfile", "ca.ext"}) &&
            run(QStringList{"req"} + ecKey +
                QStringList{"-keyout", "leaf.key", "-out", "leaf.csr", "-subj", "/CN=127.0.0.1"}) &&
            run({"x509", "-req", "-in", "leaf.csr", "-CA", "inter.pem", "-CAkey", "inter.key",
                 "-CAcreateserial", "-out", "leaf.pem", "-days", "2", "-extfile", "leaf.ext"});
        if (!made) {
            return std::nullopt;
        }
        auto certificate = [&](const char* name) {
            QFile file(dir + '/' + name);
            file.open(QIODevice::ReadOnly);
            // A file that failed to open gives a null certificate, which the check below turns
            // into the error.
            return QSslCertificate(&file, QSsl::Pem);
        };
        QFile keyFile(dir + "/leaf.key");
        keyFile.open(QIODevice::ReadOnly);
        // Listed in the order of the struct's fields.
        TestPki pki{certificate("root.pem"), certificate("inter.pem"), certificate("leaf.pem"),
                    QSslKey(&keyFile, QSsl::Ec), certificate("stranger.pem")};
        if (pki.root.isNull() || pki.intermediate.isNull() || pki.leaf.isNull() ||
            pki.leafKey.isNull() || pki.stranger.isNull()) {
            *error = "openssl made something Qt cannot read";
            return std::nullopt;
        }
        return pki;
    }
};

// An HTTPS server on 127.0.0.1 that presents the leaf and the intermediate
// and answers every request with "ok".
class TlsServer : public QTcpServer {
public:
    explicit TlsServer(const TestPki& pki) {
        m_configuration = QSslConfiguration::defaultConfiguration();
        m_configuration.setLocalCertificateChain({pki.leaf, pki.intermediate});
        m_configuration.setPrivateKey(pki.leafKey);
        // The server asks for no client certificate.
        m_configuration.setPeerVerifyMode(QSslSocket::VerifyNone);
        // Port 0 lets the system pick a free port; fetch reads it back from serverPort().
        listen(QHostAddress::LocalHost, 0);
    }

protected:
    void incomingConnection(qintptr descriptor) override {
        auto* socket = new QSslSocket(this);
        if (!socket->setSocketDescriptor(descriptor)) {
            delete socket;
            return;
        }
        socket->setSslConfiguration(m_configuration);
        // Any readable data counts as the request: the reply is fixed, its Content-Length 2
        // matches "ok", and the socket closes after it.
        connect(socket, &QSslSocket::readyRead, socket, [socket] {
            socket->readAll();
            socket->write("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
            socket->disconnectFromHost();
        });
        // The socket is a child of the server, and deleteLater frees it once the client has gone.
        connect(socket, &QSslSocket::disconnected, socket, &QObject::deleteLater);
        socket->startServerEncryption();
    }

private:
    QSslConfiguration m_configuration;
};

class PinningTest : public IsolatedTest {
protected:
    void SetUp() override {
        IsolatedTest::SetUp();
        // Skipped, not failed, when Qt has no TLS backend.
        if (!QSslSocket::supportsSsl()) {
            GTEST_SKIP() << "Qt has no TLS backend here";
        }
        QString error;
        pki = TestPki::make(tempDir(), &error);
        ASSERT_TRUE(pki) << error.toStdString();
        server = std::make_unique<TlsServer>(*pki);
        ASSERT_TRUE(server->isListening());
    }

    // One request through a fresh connection; whether it got the answer.
    bool fetch(const CertificatePinningService& service, bool trustTheRoot = true) {
        QNetworkAccessManager network;
        CertificatePinningDelegate delegate(service);
        delegate.attach(network);
        QNetworkRequest request(
            QUrl(QStringLiteral("https://127.0.0.1:%1/").arg(server->serverPort())));
        QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
        // Trusted only here, never by the system.
        configuration.setCaCertificates(trustTheRoot ? QList<QSslCertificate>{pki->root}
                                                     : QList<QSslCertificate>{});
        request.setSslConfiguration(configuration);
        request.setTransferTimeout(10'000);
        // Declared after the manager, so the reply is destroyed before it.
        std::unique_ptr<QNetworkReply> reply(network.get(request));
        EXPECT_TRUE(waitUntil([&] { return reply->isFinished(); }));
        return reply->error() == QNetworkReply::NoError && reply->readAll() == "ok";
    }

    std::optional<TestPki> pki;
    std::unique_ptr<TlsServer> server;
};

const QString host = QStringLiteral("127.0.0.1");
using Mode = CertificatePinningService::PinningMode;

} // namespace

// The shared service has no pins: it allows the trusted chain with a warning. The untrusted one
// logs three lines in order, the trust failure, its error detail and the pinning failure.
TEST_F(PinningTest, WithoutPinsTheSystemsVerificationDecides) {
    LogCapture log;
    EXPECT_TRUE(fetch(CertificatePinningService::shared()));
    EXPECT_TRUE(
        log.hasConsoleLine("⚠️ Certificate pinning disabled - allowing connection to " + host));

    log.clear();
    EXPECT_FALSE(fetch(CertificatePinningService::shared(), false));
    const QStringList lines = log.consoleLines();
    ASSERT_GE(lines.size(), 3);
    EXPECT_EQ(lines[0], "❌ Server trust evaluation failed for " + host);
    EXPECT_TRUE(lines[1].startsWith("   Error: ")) << lines[1].toStdString();
    EXPECT_EQ(lines[2],
              "❌ Certificate pinning failed for " + host + ": Server trust evaluation failed");
}

// Any key in the presented chain satisfies a key pin, the leaf's or the intermediate's.
// Certificates pinned in the default mode give a key mismatch. In certificate mode one matching
// certificate among the pins is enough.
TEST_F(PinningTest, PinsAreComparedByTheirMode) {
    const struct {
        const char* name;
        CertificatePinningService service;
        bool accepted;
        QString line;
    } cases[] = {
        {"the leaf's key", CertificatePinningService({pki->leaf.publicKey()}), true,
         "✅ Certificate pinning validated for " + host},
        {"the intermediate's key", CertificatePinningService({pki->intermediate.publicKey()}), true,
         "✅ Certificate pinning validated for " + host},
        {"a stranger's key", CertificatePinningService({pki->stranger.publicKey()}), false,
         "❌ Public key mismatch for " + host},
        {"certificates in key mode", CertificatePinningService({}, {pki->leaf.toDer()}), false,
         "❌ Public key mismatch for " + host},
        {"the intermediate",
         CertificatePinningService({}, {pki->stranger.toDer(), pki->intermediate.toDer()},
                                   Mode::certificate),
         true, "✅ Certificate pinning validated for " + host},
        {"a stranger", CertificatePinningService({}, {pki->stranger.toDer()}, Mode::certificate),
         false, "❌ Certificate mismatch for " + host},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        EXPECT_EQ(fetch(c.service), c.accepted);
        EXPECT_TRUE(log.hasConsoleLine(c.line)) << log.consoleLines().join('\n').toStdString();
        // The general pinning failure line must appear exactly when the connection is refused.
        EXPECT_EQ(log.hasConsoleLine("❌ Certificate pinning failed for " + host +
                                     ": Server certificate does not match pinned certificate"),
                  !c.accepted);
    }
}

// A pinned service given a trust with no certificates throws noCertificatesProvided, and the test
// fixes that error's description text.
TEST_F(PinningTest, AnEmptyChainIsRefusedOncePinsExist) {
    const CertificatePinningService pinned({pki->leaf.publicKey()});
    try {
        pinned.validate(ServerTrust{}, host);
        ADD_FAILURE() << "an empty chain was accepted";
    } catch (const CertificatePinningError& error) {
        EXPECT_EQ(error, CertificatePinningError::noCertificatesProvided());
        EXPECT_EQ(error.description(), "No pinned certificates configured");
    }
}
