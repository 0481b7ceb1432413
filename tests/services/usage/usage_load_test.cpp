#include "core/Clock.h"
#include "core/Singletons.h"
#include "core/coding/Coding.h"
#include "models/AppState.h"
#include "models/usage/MonthlyUsageStats.h"
#include "models/usage/TTSUsageLog.h"
#include "platform/DesktopNotifications.h"
#include "platform/UserDefaults.h"
#include "services/usage/UsageLogStore.h"
#include "services/usage/UsageTrackingService.h"
#include "support/DiskFaults.h"
#include "support/FakeNotificationServer.h"
#include "support/LogCapture.h"
#include "support/PrivateBus.h"
#include "support/TestEnvironment.h"
#include "support/Wait.h"
#include "support/usage_helpers.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QProcess>
#include <QSet>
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
    void sweepKills(int leftNoted, const char* mode);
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
        QFile::remove(storePath(UsageTrackingService::paidSpeechFile));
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
        LogCapture log;
        DiskFaults::ReadGate gate(QStringLiteral("UsageLogs.jsonl"));
        UsageTrackingService service(clock, defaults());
        QSignalSpy loaded(&service, &UsageTrackingService::historyLoadedChanged);
        ASSERT_TRUE(waitUntil([&] { return gate.reads() >= 2; })) << "the stores were not read";
        // The GUI thread keeps answering while the reads are held.
        ASSERT_TRUE(waitForPostedWork());
        EXPECT_FALSE(service.historyLoaded());
        recordRead(service, 500);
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
        EXPECT_TRUE(log.consoleLines().filter("did not match").isEmpty())
            << "the stored figures were those of the records";
        service.waitForStores();
        EXPECT_EQ(storedLogs(UsageTrackingService::logsFile), month);
        EXPECT_EQ(storedLogs(UsageTrackingService::pendingLogsFile), stored + made);
        EXPECT_FALSE(defaults().contains(UsageTrackingService::logsKey));
    }
}

// A notification server of the test's own, to which the usage notices go.
class Notices {
public:
    Notices()
        : m_server(m_bus.address()) {
        DesktopNotifications::shared().setConnection(
            QDBusConnection::connectToBus(m_bus.address(), client));
    }
    ~Notices() {
        Singletons::destroyAll();
        QDBusConnection::disconnectFromBus(client);
    }
    Notices(const Notices&) = delete;
    Notices& operator=(const Notices&) = delete;

    bool ready() const { return m_bus.isRunning() && m_server.isRegistered(); }
    // The bodies of the usage notices, in order.
    QStringList told() const {
        QStringList bodies;
        for (const RecordedNotification& notice : m_server.notifications()) {
            if (notice.summary == QStringLiteral("Usage Not Saved")) {
                bodies.append(notice.body);
            }
        }
        return bodies;
    }

private:
    inline static const QString client = QStringLiteral("usage-notices");
    PrivateBus m_bus;
    FakeNotificationServer m_server;
};

// What the notices say of each store, and what becomes of a read.
struct Said {
    QString notes, month, pending;
    const QString full =
        QStringLiteral(": No space left on device. It tries again while it runs and when it "
                       "quits. ");
    const QString notRecorded = QStringLiteral(
        "What a read is paid for is counted in this session; if Lectoria quits before it can "
        "save it, the read is not recorded.");
    const QString recordedAsItEnds = QStringLiteral(
        "Each read is still recorded as it ends; what a read under way when Lectoria stops "
        "unexpectedly was paid for is lost.");
    const QString keptInTheNotes = QStringLiteral(
        "What a read is paid for is counted in this session and kept in the notes until its "
        "record is saved, by a later start if need be.");
};

} // namespace

// The notice says which stores did not take a read and what becomes of it,
// and that is what a quit before there is room and the next start show: a
// full file system fails the three stores together, and each way fewer of
// them fail is told as it is, as are stores left as they are (links to
// folders) and a link into a folder that is not there. One notice, however
// many reads meet the same failure.
TEST_F(UsageLoadTest, ANoticeSaysWhatBecomesOfAReadItsStoresDidNotTake) {
    Notices notices;
    ASSERT_TRUE(notices.ready());
    const QString notes = storePath(UsageTrackingService::paidSpeechFile);
    const QString logs = storePath(UsageTrackingService::logsFile);
    const QString pending = storePath(UsageTrackingService::pendingLogsFile);
    const QString elsewhere = root() + QStringLiteral("/elsewhere");
    const QString dotfiles = root() + QStringLiteral("/dotfiles");
    Said said{"its notes of paid speech \"" + notes + '"',
              "the month's usage records \"" + logs + '"',
              "the usage records waiting for upload \"" + pending + '"'};
    const QString notesFile = UsageTrackingService::paidSpeechFile;
    const QString logsFile = UsageTrackingService::logsFile;
    const QString pendingFile = UsageTrackingService::pendingLogsFile;
    const struct {
        const char* name;
        QStringList full;      // the stores whose file system is full
        QStringList toFolders; // the stores that are links to a folder
        bool monthIntoAFolderNotThere;
        QString body;
        qsizetype recorded; // the read's records in the month's store at the next start
        qsizetype copies;   // and among the pending ones
    } cases[] = {
        {"all three: the settings' file system full",
         {notesFile, logsFile, pendingFile},
         {},
         false,
         "Lectoria could not save " + said.notes + ", " + said.month + " and " + said.pending +
             said.full + said.notRecorded,
         0,
         0},
        {"the notes",
         {notesFile},
         {},
         false,
         "Lectoria could not save " + said.notes + said.full + said.recordedAsItEnds,
         1,
         1},
        {"the month's records",
         {logsFile},
         {},
         false,
         "Lectoria could not save " + said.month + said.full + said.keptInTheNotes,
         1,
         1},
        {"the pending copies",
         {pendingFile},
         {},
         false,
         "Lectoria could not save " + said.pending + said.full +
             "Each read is still recorded, and kept in the notes until its copy waiting for "
             "upload is saved, by a later start if need be.",
         1,
         1},
        {"the notes and the pending copies",
         {notesFile, pendingFile},
         {},
         false,
         "Lectoria could not save " + said.notes + " and " + said.pending + said.full +
             said.recordedAsItEnds +
             " A read's copy waiting for upload is not made if Lectoria quits before it can "
             "save it.",
         1,
         0},
        {"the notes and the month's records",
         {notesFile, logsFile},
         {},
         false,
         "Lectoria could not save " + said.notes + " and " + said.month + said.full +
             said.notRecorded,
         0,
         1},
        {"the month's records and the pending copies",
         {logsFile, pendingFile},
         {},
         false,
         "Lectoria could not save " + said.month + " and " + said.pending + said.full +
             said.keptInTheNotes,
         1,
         1},
        {"the month's records a link to a folder",
         {},
         {logsFile},
         false,
         "Lectoria leaves " + said.month +
             " as they are (it cannot be read: it is not a regular file). What a read is paid "
             "for is counted in this session and kept in the notes, from which a later start "
             "records it once the file can be read and written.",
         1,
         1},
        {"the month's records a link into a folder that is not there",
         {},
         {},
         true,
         "Lectoria could not save " + said.month +
             ": it is a link into a folder that is not there, " + dotfiles +
             ". It tries again while it runs and when it quits. " + said.keptInTheNotes,
         1,
         1},
        {"the notes and the month's records links to folders",
         {},
         {notesFile, logsFile},
         false,
         "Lectoria leaves " + said.notes +
             " as they are (it cannot be read: it is not a regular file). Lectoria leaves " +
             said.month +
             " as they are (it cannot be read: it is not a regular file). What a read is paid "
             "for is counted in this session only: it is not recorded.",
         0,
         1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const QString& store : {notes, logs, pending}) {
            QFile::remove(store);
        }
        ASSERT_TRUE(QDir(elsewhere).removeRecursively());
        ASSERT_TRUE(QDir(dotfiles).removeRecursively());
        defaults().remove(UsageTrackingService::statsKey);
        ASSERT_TRUE(QDir().mkpath(QFileInfo(logs).absolutePath()));
        for (const QString& store : c.toFolders) {
            ASSERT_TRUE(QDir().mkpath(elsewhere + '/' + store));
            ASSERT_TRUE(QFile::link(elsewhere + '/' + store, storePath(store)));
        }
        if (c.monthIntoAFolderNotThere) {
            ASSERT_TRUE(QFile::link(dotfiles + '/' + logsFile, logs));
        }
        const qsizetype before = notices.told().size();
        const UsageTrackingService::Charge read =
            GenerationPipeline::speechLedger(UsageFeature::readAloud, TTSVoice::nova);
        {
            DiskFaults::Scope full(
                c.full.isEmpty() ? DiskFaults::Fault::none : DiskFaults::Fault::noSpace, c.full);
            UsageTrackingService service(clock, defaults());
            ASSERT_TRUE(waitUntil([&] { return service.historyLoaded(); }));
            recordRun(service, read, 300);
            ASSERT_TRUE(waitUntil([&] { return notices.told().size() > before; }));
            recordRead(service, 100);
            recordRead(service, 100);
            EXPECT_EQ(service.currentMonthCharacters(), 500);
            // Quitting before there is room.
            service.recordAllPaid();
        }
        EXPECT_FALSE(waitUntil([&] { return notices.told().size() > before + 1; }, 500));
        ASSERT_EQ(notices.told().size(), before + 1);
        EXPECT_EQ(notices.told().last(), c.body);

        // The next start, with room again and the stores where they belong.
        for (const QString& store : c.toFolders) {
            EXPECT_TRUE(QDir(elsewhere + '/' + store).isEmpty());
            ASSERT_TRUE(QFile::remove(storePath(store)));
        }
        if (c.monthIntoAFolderNotThere) {
            ASSERT_TRUE(QDir().mkpath(dotfiles));
        }
        UsageTrackingService next(clock, defaults());
        ASSERT_TRUE(waitUntil([&] { return next.historyLoaded(); }));
        ASSERT_TRUE(waitUntil([&] {
            next.waitForStores();
            return storedLogs(notesFile).isEmpty();
        })) << "notes left";
        const auto ofTheRead = [&read](const QList<TTSUsageLog>& logs) {
            return sessionsOf(logs).count(read.session);
        };
        const QList<TTSUsageLog> month = storedLogs(logsFile);
        EXPECT_EQ(ofTheRead(month), c.recorded);
        EXPECT_EQ(ofTheRead(storedLogs(pendingFile)), c.copies);
        EXPECT_EQ(ofTheRead(next.exportUsageData()), c.recorded);
        EXPECT_EQ(next.monthlyStats(), MonthlyUsageStats::rebuilt(month));
    }
}

// A store that fails later in the session, in a way no notice told, is told
// again, with what then becomes of a read; a failure told before is not.
TEST_F(UsageLoadTest, AStoreThatFailsLaterIsToldAgain) {
    Notices notices;
    ASSERT_TRUE(notices.ready());
    Said said{"its notes of paid speech \"" + storePath(UsageTrackingService::paidSpeechFile) + '"',
              "the month's usage records \"" + storePath(UsageTrackingService::logsFile) + '"',
              "the usage records waiting for upload \"" +
                  storePath(UsageTrackingService::pendingLogsFile) + '"'};
    UsageTrackingService service(clock, defaults());
    ASSERT_TRUE(waitUntil([&] { return service.historyLoaded(); }));
    {
        DiskFaults::Scope full(DiskFaults::Fault::noSpace, UsageTrackingService::pendingLogsFile);
        recordRead(service, 100);
        ASSERT_TRUE(waitUntil([&] { return notices.told().size() == 1; }));
    }
    EXPECT_EQ(notices.told().last(),
              "Lectoria could not save " + said.pending + said.full +
                  "Each read is still recorded, and kept in the notes until its copy waiting for "
                  "upload is saved, by a later start if need be.");
    {
        DiskFaults::Scope full(DiskFaults::Fault::noSpace, QStringLiteral(".jsonl"));
        recordRead(service, 100);
        ASSERT_TRUE(waitUntil([&] { return notices.told().size() == 2; }));
        EXPECT_EQ(notices.told().last(), "Lectoria could not save " + said.notes + ", " +
                                             said.month + " and " + said.pending + said.full +
                                             said.notRecorded);
        recordRead(service, 100);
        service.waitForStores();
        EXPECT_FALSE(waitUntil([&] { return notices.told().size() > 2; }, 500));
    }
    {
        DiskFaults::Scope full(DiskFaults::Fault::noSpace, UsageTrackingService::pendingLogsFile);
        recordRead(service, 100);
        service.waitForStores();
        EXPECT_FALSE(waitUntil([&] { return notices.told().size() > 2; }, 500));
    }
}

// While the notes cannot be saved, what becomes of a read depends on its
// record: the notice waits until the run under way has been recorded.
TEST_F(UsageLoadTest, ANoticeWaitsForTheRecordOfTheRunUnderWay) {
    Notices notices;
    ASSERT_TRUE(notices.ready());
    UsageTrackingService service(clock, defaults());
    ASSERT_TRUE(waitUntil([&] { return service.historyLoaded(); }));
    DiskFaults::Scope full(DiskFaults::Fault::noSpace, QStringLiteral(".jsonl"));
    const UsageTrackingService::Charge read =
        GenerationPipeline::speechLedger(UsageFeature::readAloud, TTSVoice::nova);
    service.notePaid(read, 300);
    service.waitForStores();
    ASSERT_TRUE(waitForPostedWork());
    EXPECT_FALSE(waitUntil([&] { return !notices.told().isEmpty(); }, 500))
        << "told before the record was tried";
    service.recordPaid(read.session);
    ASSERT_TRUE(waitUntil([&] { return !notices.told().isEmpty(); }));
    EXPECT_EQ(notices.told(),
              QStringList{QStringLiteral("Lectoria could not save its notes of paid speech \"") +
                          storePath(UsageTrackingService::paidSpeechFile) +
                          "\", the month's usage records \"" +
                          storePath(UsageTrackingService::logsFile) +
                          "\" and the usage records waiting for upload \"" +
                          storePath(UsageTrackingService::pendingLogsFile) +
                          "\": No space left on device. It tries again while it runs and when "
                          "it quits. What a read is paid for is counted in this session; if "
                          "Lectoria quits before it can save it, the read is not recorded."});
}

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

namespace {

// Runs' notes as a killed process leaves them: noted, never recorded; the
// nth run of `characters` + n.
QList<UsageTrackingService::Charge> leaveNoted(UserDefaults& defaults, const ManualClock& clock,
                                               qint64 characters, int runs = 1) {
    QList<UsageTrackingService::Charge> noted;
    UsageTrackingService killed(clock, defaults);
    EXPECT_TRUE(waitUntil([&] { return killed.historyLoaded(); }));
    for (int run = 0; run < runs; ++run) {
        noted.append(GenerationPipeline::speechLedger(UsageFeature::readAloud, TTSVoice::nova));
        killed.notePaid(noted.last(), characters + run);
    }
    killed.waitForStores();
    return noted;
}

} // namespace

// The notes are a journal: what an earlier process left on disk is read
// before anything replaces the file, and a run recorded meanwhile takes
// away only its own notes, however long the history takes to read.
TEST_F(UsageLoadTest, NotesLeftOnDiskAreKeptWhileTheHistoryIsRead) {
    const UsageTrackingService::Charge left = leaveNoted(defaults(), clock, 4000).first();
    // Killed before the run's record: the notes alone hold it. A history
    // waits for the backend.
    QFile::remove(storePath(UsageTrackingService::logsFile));
    const QList<TTSUsageLog> history{recordAt(local(2026, 3, 1), "read_aloud", 100)};
    writeStore(UsageTrackingService::pendingLogsFile, history);
    {
        // The copies waiting for the backend are read slowly (a long history).
        DiskFaults::ReadGate gate(UsageTrackingService::pendingLogsFile);
        UsageTrackingService service(clock, defaults());
        ASSERT_TRUE(waitUntil([&] { return gate.reads() >= 1; }));
        recordRead(service, 500);
        ASSERT_TRUE(
            waitUntil([&] { return storedLogs(UsageTrackingService::logsFile).size() == 1; }));
        // Were the notes written again from what this process holds, the
        // earlier one's would go now.
        EXPECT_FALSE(waitUntil(
            [&] {
                return !sessionsOf(storedLogs(UsageTrackingService::paidSpeechFile))
                            .contains(left.session);
            },
            1000))
            << "a note not yet recorded was dropped";
        gate.release();
        ASSERT_TRUE(waitUntil([&] { return service.historyLoaded(); }));
        EXPECT_EQ(service.currentMonthCharacters(), 4500);
    }
    UsageTrackingService next(clock, defaults());
    ASSERT_TRUE(waitUntil([&] { return next.historyLoaded(); }));
    EXPECT_EQ(next.currentMonthCharacters(), 4500) << "each run once";
    EXPECT_EQ(storedLogs(UsageTrackingService::pendingLogsFile).size(), 3);
    EXPECT_TRUE(waitUntil([&] {
        next.waitForStores();
        return storedLogs(UsageTrackingService::paidSpeechFile).isEmpty();
    }));
}

// Speech noted while the history is read belongs to its run: held as the
// notes an earlier process left arrive, it is recorded with the run once
// the run is done, beside the runs left noted.
TEST_F(UsageLoadTest, SpeechNotedWhileTheHistoryIsReadIsRecordedWithItsRun) {
    const UsageTrackingService::Charge left = leaveNoted(defaults(), clock, 4000).first();
    const TTSUsageLog earlier = recordAt(local(2026, 3, 1), "read_aloud", 100);
    writeStore(UsageTrackingService::logsFile, {earlier});
    const UsageTrackingService::Charge read =
        GenerationPipeline::speechLedger(UsageFeature::readAloud, TTSVoice::nova);
    {
        // The month's records are read slowly (a long history).
        DiskFaults::ReadGate gate(UsageTrackingService::logsFile);
        UsageTrackingService service(clock, defaults());
        ASSERT_TRUE(waitUntil([&] { return gate.reads() >= 1; }));
        service.notePaid(read, 700);
        gate.release();
        ASSERT_TRUE(waitUntil([&] { return service.historyLoaded(); }));
        service.recordPaid(read.session);
        EXPECT_EQ(sessionsOf(service.exportUsageData()),
                  (QList<QUuid>{earlier.sessionId, left.session, read.session}));
        EXPECT_EQ(service.currentMonthCharacters(), 4800);
        service.waitForStores();
    }
    UsageTrackingService next(clock, defaults());
    ASSERT_TRUE(waitUntil([&] { return next.historyLoaded(); }));
    EXPECT_EQ(next.currentMonthCharacters(), 4800) << "each run once";
    EXPECT_TRUE(waitUntil([&] {
        next.waitForStores();
        return storedLogs(UsageTrackingService::paidSpeechFile).isEmpty();
    }));
}

// A note a full disk held back is tried again on the stores' timer while
// its run is still under way: it reaches its file without another note.
TEST_F(UsageLoadTest, ANoteHeldBackIsTriedAgainWhileItsRunGoesOn) {
    UsageTrackingService service(clock, defaults());
    ASSERT_TRUE(waitUntil([&] { return service.historyLoaded(); }));
    const UsageTrackingService::Charge read =
        GenerationPipeline::speechLedger(UsageFeature::readAloud, TTSVoice::nova);
    {
        DiskFaults::Scope full(DiskFaults::Fault::noSpace, UsageTrackingService::paidSpeechFile);
        service.notePaid(read, 300);
        service.waitForStores();
        EXPECT_TRUE(storedLogs(UsageTrackingService::paidSpeechFile).isEmpty());
    }
    EXPECT_TRUE(waitUntil([&] {
        service.waitForStores();
        return sessionsOf(storedLogs(UsageTrackingService::paidSpeechFile)) ==
               QList<QUuid>{read.session};
    })) << "not written once there was room";
}

// A record no store had room for is written at the next chance: when room
// returns while Lectoria runs, or as it quits. Its notes keep it until then,
// and the next start finds it there once.
TEST_F(UsageLoadTest, ARecordHeldForLackOfRoomIsWrittenAtTheNextChance) {
    const struct {
        const char* name;
        bool waitWhileRunning; // else Lectoria quits as soon as there is room
    } cases[] = {{"room returns while running", true}, {"room returns by quit", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const QString& file :
             {UsageTrackingService::logsFile, UsageTrackingService::pendingLogsFile,
              UsageTrackingService::paidSpeechFile}) {
            QFile::remove(storePath(file));
        }
        defaults().remove(UsageTrackingService::statsKey);
        {
            UsageTrackingService service(clock, defaults());
            ASSERT_TRUE(waitUntil([&] { return service.historyLoaded(); }));
            {
                DiskFaults::Scope fullDisk(DiskFaults::Fault::noSpace, QStringLiteral(".jsonl"));
                recordRead(service, 3000);
                service.waitForStores();
                EXPECT_TRUE(storedLogs(UsageTrackingService::logsFile).isEmpty());
                EXPECT_TRUE(storedLogs(UsageTrackingService::paidSpeechFile).isEmpty());
            }
            EXPECT_EQ(service.monthlyStats().ttsCallCount, 1);
            if (c.waitWhileRunning) {
                EXPECT_TRUE(waitUntil([&] {
                    service.waitForStores();
                    return storedLogs(UsageTrackingService::logsFile).size() == 1 &&
                           storedLogs(UsageTrackingService::pendingLogsFile).size() == 1;
                })) << "not written once there was room";
            }
        }
        UsageTrackingService next(clock, defaults());
        ASSERT_TRUE(waitUntil([&] { return next.historyLoaded(); }));
        EXPECT_EQ(next.monthlyStats().ttsCallCount, 1);
        EXPECT_EQ(next.currentMonthCharacters(), 3000);
        next.waitForStores();
        EXPECT_EQ(storedLogs(UsageTrackingService::logsFile).size(), 1);
        EXPECT_EQ(storedLogs(UsageTrackingService::pendingLogsFile).size(), 1);
        EXPECT_TRUE(waitUntil([&] {
            next.waitForStores();
            return storedLogs(UsageTrackingService::paidSpeechFile).isEmpty();
        }));
    }
}

// A kill at any moment of the ledger's writes (just before each sync or
// rename in the settings folder, one step further each time), while a start
// records `leftNoted` runs an earlier process left noted ("start") or while
// a read is recorded ("read"), leaves what the next start finishes: each run
// once in the month's records and once among the pending copies, the
// figures those of the records, no notes left. One case per way, so that
// each stays well within a case's time on a busy machine.
void UsageLoadTest::sweepKills(int leftNoted, const char* mode) {
    const QString settings = defaults().filePath();
    const struct {
        int leftNoted;
        const char* mode;
    } c{leftNoted, mode};
    {
        int kills = 0;
        for (int step = 1;; ++step) {
            SCOPED_TRACE(step);
            ASSERT_LT(step, 200) << "the probe ends on its own once the kill comes after it";
            for (const QString& file :
                 {UsageTrackingService::logsFile, UsageTrackingService::pendingLogsFile,
                  UsageTrackingService::paidSpeechFile}) {
                QFile::remove(storePath(file));
            }
            defaults().remove(UsageTrackingService::statsKey);
            defaults().synchronize();
            // Of this month, as the probe's clock is the system's.
            const ManualClock today(QDateTime::currentDateTime());
            leaveNoted(defaults(), today, 100, c.leftNoted);
            const auto probe = [](int killAt, const char* mode) {
                QProcess process;
                QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
                environment.insert(QStringLiteral("LECTORIA_PROBE_KILL_AT"),
                                   QString::number(killAt));
                process.setProcessEnvironment(environment);
                process.start(QStringLiteral(USAGE_KILL_PROBE), {QString::fromLatin1(mode)});
                EXPECT_TRUE(process.waitForFinished(60000));
                if (process.exitStatus() == QProcess::CrashExit) {
                    return true;
                }
                EXPECT_EQ(process.exitCode(), 0) << process.readAllStandardError().toStdString();
                return false;
            };
            const bool killed = probe(step, c.mode);
            {
                // The next start, left to finish, over the settings file the
                // probe wrote.
                UserDefaults settingsFile(settings);
                UsageTrackingService next(today, settingsFile);
                ASSERT_TRUE(waitUntil([&] { return next.historyLoaded(); }));
                ASSERT_TRUE(waitUntil([&] {
                    next.waitForStores();
                    return storedLogs(UsageTrackingService::paidSpeechFile).isEmpty();
                })) << "notes left";
                settingsFile.synchronize();
            }
            const QList<TTSUsageLog> month = storedLogs(UsageTrackingService::logsFile);
            const QList<TTSUsageLog> pending = storedLogs(UsageTrackingService::pendingLogsFile);
            const qsizetype runs = c.leftNoted > 0 ? c.leftNoted : (killed ? 0 : 1);
            QList<QUuid> sessions = sessionsOf(month);
            EXPECT_EQ(QSet<QUuid>(sessions.cbegin(), sessions.cend()).size(), month.size())
                << "a run recorded twice";
            if (c.leftNoted > 0 || !killed) {
                EXPECT_EQ(month.size(), runs);
            }
            EXPECT_EQ(sessionsOf(pending), sessions) << "the copies are not the records";
            UserDefaults stored(settings);
            const auto data = stored.data(UsageTrackingService::statsKey);
            const auto object = data ? Coding::objectFrom(*data) : std::nullopt;
            const auto stats = object ? MonthlyUsageStats::fromJson(*object) : std::nullopt;
            EXPECT_EQ(stats.value_or(MonthlyUsageStats()), MonthlyUsageStats::rebuilt(month))
                << "the figures are not the records'";
            EXPECT_TRUE(storedLogs(UsageTrackingService::paidSpeechFile).isEmpty());
            if (!killed || HasFailure()) {
                break;
            }
            ++kills;
        }
        // Each run's note, record, copy and notes gone, and the figures.
        EXPECT_GE(kills, c.leftNoted > 0 ? 3 * c.leftNoted : 3)
            << "the kills did not meet the writes";
    }
}

TEST_F(UsageLoadTest, AKillWhileAStartRecordsRunsLeftNotedCountsEachOnce) {
    sweepKills(2, "start");
}

TEST_F(UsageLoadTest, AKillWhileAReadIsRecordedCountsItOnce) {
    sweepKills(0, "read");
}
