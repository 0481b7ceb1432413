/*
 * Tests drive the shared DesktopNotifications object against a fake notification server on a
 * private bus. Each test registers a server, or none, and points the notifier at a named client
 * connection. It then sends one notification and waits for what the server recorded or for a
 * console line. Sending does not finish before notify returns, so every check waits with
 * waitUntil. TearDown drops the named client connection so the next test's connectToBus opens a
 * new one.
 */
#include "platform/DesktopNotifications.h"
#include "support/FakeNotificationServer.h"
#include "support/LogCapture.h"
#include "support/PrivateBus.h"
#include "support/TestEnvironment.h"
#include "support/Wait.h"

#include <QDBusConnection>

namespace {

class DesktopNotificationsTest : public IsolatedTest {
protected:
    void SetUp() override {
        IsolatedTest::SetUp();
        // Every test needs the private bus. Without it nothing below can connect, so the test
        // stops here.
        ASSERT_TRUE(bus.isRunning());
    }
    void TearDown() override {
        // Closing by name matters: connectToBus returns an already open connection of the same
        // name, so leaving it open would carry one test's connection into the next.
        QDBusConnection::disconnectFromBus(clientName);
        IsolatedTest::TearDown();
    }

    QDBusConnection clientConnection() {
        return QDBusConnection::connectToBus(bus.address(), clientName);
    }

    // All client connections share one name, so TearDown and the loop in the markup test close
    // exactly the connection that clientConnection opened.
    inline static const QString clientName = QStringLiteral("notifications-client");
    PrivateBus bus;
};

} // namespace

TEST_F(DesktopNotificationsTest, SendsTitleBodyAndTheDefaultSound) {
    FakeNotificationServer server(bus.address());
    ASSERT_TRUE(server.isRegistered());
    DesktopNotifications& notifications = DesktopNotifications::shared();
    notifications.setConnection(clientConnection());
    LogCapture log;

    notifications.notify("Audio Downloaded", "Saved as a.mp3");
    // notify returns before the message arrives, so the test waits until the server has recorded
    // exactly one.
    ASSERT_TRUE(waitUntil([&] { return server.notifications().size() == 1; }));
    const RecordedNotification sent = server.notifications().first();
    EXPECT_EQ(sent.appName, "Lectoria");
    EXPECT_EQ(sent.replacesId, 0u);
    EXPECT_EQ(sent.summary, "Audio Downloaded");
    EXPECT_EQ(sent.body, "Saved as a.mp3");
    EXPECT_TRUE(sent.actions.isEmpty());
    // The caller passed no hints, yet the notifier asks for this sound. It also leaves the expiry
    // to the server with -1.
    EXPECT_EQ(sent.hints.value("sound-name").toString(), "message-new-instant");
    EXPECT_EQ(sent.expireTimeout, -1);
    // A delivered notification writes nothing to the console; only a failure does, as the last
    // test shows.
    EXPECT_TRUE(log.consoleLines().isEmpty());
}

// Outside text (a title, a folder's name) shows as written: escaped for a
// server that reads markup in bodies, as it is for one that does not.
TEST_F(DesktopNotificationsTest, ABodyShowsAsWrittenWhateverTheServerReads) {
    const QString body = QStringLiteral("Saved as Why <b>bold</b> & more.mp3 in ~/R&D");
    const struct {
        const char* name;
        QStringList capabilities;
        QString received;
    } cases[] = {
        {"reads markup",
         {"body", "body-markup", "sound"},
         "Saved as Why &lt;b&gt;bold&lt;/b&gt; &amp; more.mp3 in ~/R&amp;D"},
        {"plain text", {"body", "sound"}, body},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeNotificationServer server(bus.address());
        ASSERT_TRUE(server.isRegistered());
        server.setCapabilities(c.capabilities);
        DesktopNotifications& notifications = DesktopNotifications::shared();
        notifications.setConnection(clientConnection());
        // The server's capabilities are read after the connection is set. Sending before
        // readsMarkup has a value would not test the escaping choice.
        ASSERT_TRUE(waitUntil([&] { return notifications.readsMarkup().has_value(); }));

        notifications.notify("Audio <Downloaded>", body);
        ASSERT_TRUE(waitUntil([&] { return server.notifications().size() == 1; }));
        // Only the body is escaped, and only when the server lists body-markup. The summary keeps
        // its angle brackets in both cases.
        EXPECT_EQ(server.notifications().first().body, c.received);
        EXPECT_EQ(server.notifications().first().summary, "Audio <Downloaded>");
        // The connection is closed inside the loop, so the second case opens a new one that reads
        // the second server's capabilities.
        QDBusConnection::disconnectFromBus(clientName);
    }
}

TEST_F(DesktopNotificationsTest, WithoutAServerOnlyALineIsWritten) {
    LogCapture log;
    DesktopNotifications& notifications = DesktopNotifications::shared();
    notifications.setConnection(clientConnection());
    notifications.notify("Audio Downloaded", "Saved as a.mp3");
    // With no server on the bus the call fails, and the failure shows only as this warning line on
    // the console.
    ASSERT_TRUE(waitUntil([&] { return !log.consoleLines().isEmpty(); }));
    EXPECT_TRUE(log.consoleLines().first().startsWith("⚠️ Notification not shown: "))
        << log.consoleLines().first().toStdString();
}
