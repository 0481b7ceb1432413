#include "core/Clock.h"
#include "core/Singletons.h"
#include "models/AppState.h"
#include "models/usage/MonthlyUsageStats.h"
#include "models/usage/TTSUsageLog.h"
#include "platform/DesktopNotifications.h"
#include "platform/UserDefaults.h"
#include "services/usage/UsageLogStore.h"
#include "services/usage/UsageTrackingService.h"
#include "support/DiskFaults.h"
#include "support/FakeNotificationServer.h"
#include "support/PrivateBus.h"
#include "support/TestEnvironment.h"
#include "support/Wait.h"
#include "support/usage_helpers.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QSignalSpy>

#include <ctime>

namespace {

QDateTime local(int year, int month, int day, int hour = 12) {
    return QDateTime(QDate(year, month, day), QTime(hour, 0), Qt::LocalTime);
}

class UsageLoadTest : public IsolatedTest {
protected:
    void SetUp() override {
        IsolatedTest::SetUp();
        setEnv("TZ", "UTC");
        tzset();
        unsetEnv("LECTORIA_WEB_URL");
    }
    void TearDown() override {
        IsolatedTest::TearDown();
        tzset();
    }

    UserDefaults& defaults() { return UserDefaults::standard(); }
    QString storePath(const QString& file) {
        return QFileInfo(defaults().filePath()).absolutePath() + '/' + file;
    }
    void writeStore(const QString& file, const QList<TTSUsageLog>& logs) {
        QByteArray lines;
        for (const TTSUsageLog& log : logs) {
            lines += *log.toCompactJson() + '\n';
        }
        ASSERT_TRUE(QDir().mkpath(QFileInfo(storePath(file)).absolutePath()));
        QFile out(storePath(file));
        ASSERT_TRUE(out.open(QIODevice::WriteOnly));
        ASSERT_EQ(out.write(lines), lines.size());
    }
    QList<TTSUsageLog> storedLogs(const QString& file) {
        UsageLogStore store(storePath(file));
        return store
            .load<QList<TTSUsageLog>>(
                {}, [](const UsageLogStore::Loaded& loaded) { return loaded.logs; })
            .result();
    }

    ManualClock clock{local(2026, 3, 15)};
};

// The history is read on the stores' threads while the GUI thread goes on;
// a read-aloud recorded meanwhile joins it once, in the figures and in the
// files, whatever the load has to do with what it read.
TEST_F(UsageLoadTest, ARecordMadeWhileTheHistoryIsReadIsKeptOnce) {
    const QList<TTSUsageLog> march{recordAt(local(2026, 3, 2), "read_aloud", 1000),
                                   recordAt(local(2026, 3, 3), "podcast", 2000),
                                   recordAt(local(2026, 3, 4), "qa", 300)};
    const TTSUsageLog february = recordAt(local(2026, 2, 27), "read_aloud", 700);
    const struct {
        const char* name;
        bool statsStored;       // the aggregate is in the settings
        bool inSettings;        // the records are where earlier versions kept them
        bool lastMonthIncluded; // the month's store still holds February
    } cases[] = {
        {"aggregate stored", true, false, false},
        {"aggregate lost", false, false, false},
        {"records still in the settings", true, true, false},
        {"a new month since the last run", true, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const QString& key : defaults().allKeys()) {
            defaults().remove(key);
        }
        QFile::remove(storePath(UsageTrackingService::logsFile));
        QFile::remove(storePath(UsageTrackingService::pendingLogsFile));
        const QList<TTSUsageLog> stored = c.lastMonthIncluded ? QList{february} + march : march;
        if (c.statsStored) {
            defaults().set(UsageTrackingService::statsKey,
                           QJsonDocument(*MonthlyUsageStats::rebuilt(stored).toJson()).toJson());
        }
        if (c.inSettings) {
            defaults().set(UsageTrackingService::logsKey, *TTSUsageLog::encodeList(stored));
            defaults().set(UsageTrackingService::pendingLogsKey, *TTSUsageLog::encodeList(stored));
        }
        writeStore(UsageTrackingService::logsFile, c.inSettings ? QList<TTSUsageLog>() : stored);
        writeStore(UsageTrackingService::pendingLogsFile,
                   c.inSettings ? QList<TTSUsageLog>() : stored);

        // Both stores' reads are held, as a slow disk under a long history.
        DiskFaults::ReadGate gate(QStringLiteral("UsageLogs.jsonl"));
        UsageTrackingService service(clock, defaults());
        QSignalSpy loaded(&service, &UsageTrackingService::historyLoadedChanged);
        ASSERT_TRUE(waitUntil([&] { return gate.reads() >= 2; })) << "the stores were not read";
        // The GUI thread keeps answering while the reads are held.
        ASSERT_TRUE(waitForPostedWork());
        EXPECT_FALSE(service.historyLoaded());
        service.trackTTSUsage(QString(500, 'a'), "OpenAI", "tts-1", "alloy", VoiceTier::premium,
                              "read_aloud", "unknown", std::nullopt, std::nullopt, std::nullopt,
                              QUuid::createUuid());
        const QList<TTSUsageLog> made = service.exportUsageData();
        ASSERT_EQ(made.size(), 1);

        gate.release();
        ASSERT_TRUE(waitUntil([&] { return service.historyLoaded(); }));
        EXPECT_EQ(loaded.count(), 1);
        EXPECT_EQ(gate.readsOnOwnThread(), 0) << "a store was read on the GUI thread";

        const QList<TTSUsageLog> month = march + made;
        EXPECT_EQ(service.exportUsageData(), month);
        EXPECT_EQ(service.pendingUsageData(), stored + made);
        EXPECT_EQ(service.currentMonthCharacters(), 3800);
        EXPECT_EQ(AppState::shared().currentMonthCharacters(), 3800);
        EXPECT_EQ(service.monthlyStats(), MonthlyUsageStats::rebuilt(month));
        service.waitForStores();
        EXPECT_EQ(storedLogs(UsageTrackingService::logsFile), month);
        EXPECT_EQ(storedLogs(UsageTrackingService::pendingLogsFile), stored + made);
        EXPECT_FALSE(defaults().contains(UsageTrackingService::logsKey));
    }
}

// A record that cannot be written is told to the user once, by a desktop
// notification, however many records follow and whichever store refuses.
TEST_F(UsageLoadTest, RecordsThatCannotBeSavedAreToldOnce) {
    PrivateBus bus;
    ASSERT_TRUE(bus.isRunning());
    FakeNotificationServer server(bus.address());
    ASSERT_TRUE(server.isRegistered());
    const QString client = QStringLiteral("usage-notices");
    DesktopNotifications::shared().setConnection(
        QDBusConnection::connectToBus(bus.address(), client));
    const QString logs = storePath(UsageTrackingService::logsFile);
    const QString pending = storePath(UsageTrackingService::pendingLogsFile);
    const QString elsewhere = root() + QStringLiteral("/elsewhere");
    const auto leftAlone = [](const QString& store) {
        return "Lectoria leaves the usage records \"" + store +
               "\" as they are (it cannot be read: it is not a regular file) and keeps the "
               "records of this session only until it quits.";
    };
    const auto noSpace = [](const QString& store) {
        return "Lectoria could not save usage records to \"" + store +
               "\": No space left on device. It keeps them and tries again with the next "
               "record; records not saved by the time it quits are lost.";
    };
    const struct {
        const char* name;
        DiskFaults::Fault fault;
        bool linkToAFolder;
        QStringList bodies; // either, whichever store tells first
    } cases[] = {
        {"the month's records a link to a folder",
         DiskFaults::Fault::none,
         true,
         {leftAlone(logs)}},
        {"a full disk", DiskFaults::Fault::noSpace, false, {noSpace(logs), noSpace(pending)}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QFile::remove(logs);
        ASSERT_TRUE(QDir().mkpath(elsewhere));
        ASSERT_TRUE(QDir().mkpath(QFileInfo(logs).absolutePath()));
        if (c.linkToAFolder) {
            ASSERT_TRUE(QFile::link(elsewhere, logs));
        }
        const qsizetype before = server.notifications().size();
        {
            DiskFaults::Scope fault(c.fault, QStringLiteral(".jsonl"));
            UsageTrackingService service(clock, defaults());
            ASSERT_TRUE(waitUntil([&] { return service.historyLoaded(); }));
            for (int i = 0; i < 3; ++i) {
                service.trackTTSUsage(QString(100, 'a'), "OpenAI", "tts-1", "alloy",
                                      VoiceTier::premium, "read_aloud", "unknown", std::nullopt,
                                      std::nullopt, std::nullopt, QUuid::createUuid());
            }
            service.waitForStores();
            ASSERT_TRUE(waitUntil([&] { return server.notifications().size() > before; }));
            EXPECT_FALSE(
                waitUntil([&] { return server.notifications().size() > before + 1; }, 500));
            EXPECT_EQ(service.currentMonthCharacters(), 300);
        }
        ASSERT_EQ(server.notifications().size(), before + 1);
        EXPECT_EQ(server.notifications().last().summary, QStringLiteral("Usage Not Saved"));
        EXPECT_TRUE(c.bodies.contains(server.notifications().last().body))
            << server.notifications().last().body.toStdString();
        EXPECT_TRUE(QDir(elsewhere).isEmpty());
    }
    Singletons::destroyAll();
    QDBusConnection::disconnectFromBus(client);
}

} // namespace

// The notes of a run's paid speech leave their file only once the run's
// record is on disk: a record a full disk keeps from its store is recorded
// from the notes at the next start, once.
TEST_F(UsageLoadTest, NotesOfPaidSpeechStayUntilTheirRecordIsOnDisk) {
    UsageTrackingService::Charge charge;
    charge.session = QUuid::createUuid();
    charge.feature = QStringLiteral("read_aloud");
    charge.provider = QStringLiteral("OpenAI");
    charge.modelName = QStringLiteral("tts-1");
    charge.voiceName = QStringLiteral("alloy");
    charge.requestSource = QStringLiteral("unknown");
    {
        UsageTrackingService service(clock, defaults());
        ASSERT_TRUE(waitUntil([&] { return service.historyLoaded(); }));
        service.notePaid(charge, 3000);
        service.waitForStores();
        DiskFaults::Scope fullDisk(DiskFaults::Fault::noSpace, UsageTrackingService::logsFile);
        service.recordPaid(charge.session);
        service.waitForStores();
        ASSERT_TRUE(waitForPostedWork());
        EXPECT_TRUE(storedLogs(UsageTrackingService::logsFile).isEmpty());
        EXPECT_EQ(storedLogs(UsageTrackingService::paidSpeechFile).size(), 1)
            << "the notes went before their record was on disk";
    }
    // The next start: the run is recorded from its notes, once.
    UsageTrackingService next(clock, defaults());
    ASSERT_TRUE(waitUntil([&] { return next.historyLoaded(); }));
    const QList<TTSUsageLog> logs = next.exportUsageData();
    ASSERT_EQ(logs.size(), 1);
    EXPECT_EQ(logs.first().characterCount, 3000);
    EXPECT_EQ(logs.first().sessionId, charge.session);
}
