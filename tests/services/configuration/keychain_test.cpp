/*
 * Tests KeychainService reads against a real gnome-keyring daemon on a private D-Bus, where
 * secret-tool stores the secrets. Each read runs the keychain_probe program in a child process,
 * and the test compares its printed output ("value:<text>", "locked" or "none"). SetUp starts the
 * bus. A test then calls startKeyring before store, because store needs the daemon's secrets name
 * on that bus. TearDown stops the daemon before releasing the bus.
 */
#include "support/PrivateBus.h"
#include "support/TestEnvironment.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QElapsedTimer>
#include <QProcess>

#include <memory>

namespace {

// Each case runs the reader in a child process: the Secret Service client
// caches its bus connection for the life of a process.
class KeychainTest : public IsolatedTest {
protected:
    void SetUp() override {
        IsolatedTest::SetUp();
        bus = std::make_unique<PrivateBus>();
        ASSERT_TRUE(bus->isRunning());
    }

    void TearDown() override {
        if (keyring) {
            keyring->terminate();
            // Waits up to 3 s so the daemon has exited before the bus and the test folders go
            // away.
            keyring->waitForFinished(3000);
        }
        keyring.reset();
        bus.reset();
        IsolatedTest::TearDown();
    }

    // Points home and the XDG folders into the test's own folders, so keyring files are created
    // there. DISPLAY is removed, so no unlock prompt can be shown.
    QProcessEnvironment environment() const {
        QProcessEnvironment env = bus->environment();
        env.insert("HOME", homeDir());
        env.insert("XDG_DATA_HOME", dataDir());
        env.insert("XDG_CONFIG_HOME", configDir());
        env.insert("XDG_RUNTIME_DIR", root());
        env.remove("DISPLAY");
        return env;
    }

    void startKeyring() {
        keyring = std::make_unique<QProcess>();
        keyring->setProcessEnvironment(environment());
        // With --unlock the daemon reads the password from standard input. Closing the write
        // channel ends that input.
        keyring->start("gnome-keyring-daemon",
                       {"--foreground", "--unlock", "--components=secrets"});
        ASSERT_TRUE(keyring->waitForStarted(5000));
        keyring->write("test-password");
        keyring->closeWriteChannel();
        // Stores and probes would fail until the daemon owns this name on the bus.
        ASSERT_TRUE(bus->waitForName("org.freedesktop.secrets"));
    }

    void store(const QByteArray& secret, const QString& service, const QString& account) {
        QProcess tool;
        tool.setProcessEnvironment(environment());
        // secret-tool reads the secret from standard input, so an empty secret is stored by
        // writing nothing.
        tool.start("secret-tool", {"store", "--label=Lectoria OpenAI key", "service", service,
                                   "account", account});
        ASSERT_TRUE(tool.waitForStarted(5000));
        tool.write(secret);
        tool.closeWriteChannel();
        ASSERT_TRUE(tool.waitForFinished(10000));
        ASSERT_EQ(tool.exitCode(), 0) << tool.readAllStandardError().toStdString();
    }

    QByteArray probe(const QStringList& args = {"openai_api_key"}) {
        QProcess reader;
        reader.setProcessEnvironment(environment());
        reader.start(KEYCHAIN_PROBE, args);
        // EXPECT, because gtest's ASSERT cannot be used in a function that returns a value.
        EXPECT_TRUE(reader.waitForFinished(20000));
        EXPECT_EQ(reader.exitCode(), 0) << reader.readAllStandardError().toStdString();
        return reader.readAllStandardOutput();
    }

    std::unique_ptr<PrivateBus> bus;
    std::unique_ptr<QProcess> keyring;
};

} // namespace

TEST_F(KeychainTest, StoredKeyIsRead) {
    startKeyring();
    store("sk-test-123", "com.lectoria.app", "openai_api_key");
    EXPECT_EQ(probe(), QByteArray("value:sk-test-123"));
}

TEST_F(KeychainTest, EmptyKeyCountsAsPresent) {
    startKeyring();
    // An empty secret reads as present, with empty text, not as "none".
    store("", "com.lectoria.app", "openai_api_key");
    EXPECT_EQ(probe(), QByteArray("value:"));
}

TEST_F(KeychainTest, AbsentOrUnderAnotherServiceReadsAsNone) {
    startKeyring();
    store("elsewhere", "org.example.other", "openai_api_key");
    // Without a service argument the probe looks only under the default service, so a key stored
    // elsewhere reads as none.
    EXPECT_EQ(probe(), QByteArray("none"));
    EXPECT_EQ(probe({"openai_api_key", "org.example.other"}), QByteArray("value:elsewhere"));
}

TEST_F(KeychainTest, DataThatIsNotUtf8ReadsAsNone) {
    startKeyring();
    // The bytes are not valid UTF-8, so the read gives "none" rather than mangled text.
    store("\xff\xfe sk", "com.lectoria.app", "openai_api_key");
    EXPECT_EQ(probe(), QByteArray("none"));
}

// A locked keyring is told from an absent key. Asked to unlock with no one
// to show the prompt to, the read ends, still locked.
TEST_F(KeychainTest, ALockedKeyringReadsAsLocked) {
    startKeyring();
    store("sk-test-123", "com.lectoria.app", "openai_api_key");
    // A separate named connection is used for the Lock call. It is dropped afterwards so the
    // probes are unaffected.
    QDBusConnection connection = QDBusConnection::connectToBus(bus->address(), "keyring-lock");
    QDBusMessage lock =
        QDBusMessage::createMethodCall("org.freedesktop.secrets", "/org/freedesktop/secrets",
                                       "org.freedesktop.Secret.Service", "Lock");
    lock << QVariant::fromValue(
        QList<QDBusObjectPath>{QDBusObjectPath("/org/freedesktop/secrets/collection/login")});
    const QDBusMessage locked = connection.call(lock);
    QDBusConnection::disconnectFromBus("keyring-lock");
    ASSERT_EQ(locked.type(), QDBusMessage::ReplyMessage) << locked.errorMessage().toStdString();
    EXPECT_EQ(probe(), QByteArray("locked"));
    // DISPLAY was removed, so the unlock prompt has no screen and the keyring stays locked.
    EXPECT_EQ(probe({"--unlock", "openai_api_key"}), QByteArray("locked"));
    // A key that was never stored reads as none even while the keyring is locked.
    EXPECT_EQ(probe({"elsewhere"}), QByteArray("none"));
}

// Without a Secret Service the read gives up at once instead of waiting for
// D-Bus to time out a call nobody answers (25 s).
TEST_F(KeychainTest, NoSecretServiceReadsAsNoneQuickly) {
    // No startKeyring call, so nothing answers on the secrets name.
    QElapsedTimer timer;
    timer.start();
    EXPECT_EQ(probe(), QByteArray("none"));
    // Half of the 25 s D-Bus timeout. A read that waited for the timeout would fail this check.
    EXPECT_LT(timer.elapsed(), 25'000 / 2);
}
