#include "services/usage/UsageLogStore.h"
#include "support/DiskFaults.h"
#include "support/FileSizeLimit.h"
#include "support/LogCapture.h"
#include "support/StoreFaults.h"
#include "support/TestEnvironment.h"
#include "support/usage_helpers.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <sys/stat.h>

#include <functional>
#include <memory>

namespace {

QDateTime march(int day) {
    return QDateTime(QDate(2026, 3, day), QTime(12, 0), Qt::UTC);
}

// The store's line of a record.
QByteArray lineOf(const TTSUsageLog& log) {
    return *log.toCompactJson() + '\n';
}

// The usage records on their own: what reaches the file, and what a later
// start reads from it, whatever the disk does meanwhile.
class UsageLogStoreTest : public IsolatedTest {
protected:
    QString folder() const { return root() + QStringLiteral("/config/Lectoria"); }
    QString path() const { return folder() + QStringLiteral("/ttsUsageLogs.jsonl"); }

    void writeStore(const QByteArray& bytes) const {
        ASSERT_TRUE(QDir().mkpath(folder()));
        QFile file(path());
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        ASSERT_EQ(file.write(bytes), bytes.size());
    }
    QByteArray stored() const { return bytesOf(path()); }
    QStringList keptCopies() const {
        return QDir(folder()).entryList({QStringLiteral("ttsUsageLogs.jsonl.damaged-*")},
                                        QDir::Files | QDir::System);
    }

    // The records as a store reads them. The load runs on the store's own
    // worker: it needs nothing of this thread.
    static QList<TTSUsageLog> load(UsageLogStore& store) {
        return store
            .load<QList<TTSUsageLog>>(
                {}, [](const UsageLogStore::Loaded& loaded) { return loaded.logs; })
            .result();
    }
    // What the next start reads.
    QList<TTSUsageLog> reread() const {
        UsageLogStore store(path());
        return load(store);
    }

    const TTSUsageLog a = recordAt(march(2), "read_aloud", 100);
    const TTSUsageLog b = recordAt(march(3), "podcast", 200);
    const TTSUsageLog c = recordAt(march(4), "qa", 300);
    const TTSUsageLog d = recordAt(march(5), "read_aloud", 400);
};

// A last line without its line break was cut short, even when what is left
// of it reads as a whole record: a record is written with its line break in
// one piece.
TEST_F(UsageLogStoreTest, ALastLineWithoutItsBreakIsCutShortEvenWhenItReads) {
    const QByteArray damaged = lineOf(a) + *b.toCompactJson();
    writeStore(damaged);
    UsageLogStore store(path());
    EXPECT_EQ(load(store), QList<TTSUsageLog>{a});
    store.append(c);
    store.waitForWrites();
    EXPECT_EQ(stored(), lineOf(a) + lineOf(c));
    ASSERT_EQ(keptCopies().size(), 1);
    EXPECT_EQ(bytesOf(folder() + u'/' + keptCopies().first()), damaged);
}

// A damaged store whose copy cannot be kept aside is left as it is, however
// many records the session adds; they are kept in memory and counted at the
// end.
TEST_F(UsageLogStoreTest, ADamagedStoreThatCannotBeKeptAsideIsNeverWritten) {
    const QByteArray damaged = lineOf(a) + "not a record\n" + lineOf(b);
    writeStore(damaged);
    LogCapture log;
    {
        auto store = std::make_unique<UsageLogStore>(path());
        {
            DiskFaults::Scope noCopy(DiskFaults::Fault::failingRename, QStringLiteral(".damaged-"));
            EXPECT_EQ(load(*store), (QList<TTSUsageLog>{a, b}));
        }
        store->append(c);
        store->replace({a, b, c});
        store->append(d);
        store->waitForWrites();
        EXPECT_EQ(stored(), damaged);
        store.reset();
    }
    EXPECT_TRUE(keptCopies().isEmpty());
    EXPECT_TRUE(log.hasConsoleLine("❌ The usage records " + path() +
                                   " are damaged and could not be kept aside: new records are "
                                   "kept in memory for this session"));
    EXPECT_TRUE(log.hasConsoleLine("❌ 2 usage records could not be saved to " + path()));
}

// A store that opens but cannot be read (a disk error, mode 0200) takes no
// record: appended to without having been read, it would be rewritten
// whole one day from the session's records alone.
TEST_F(UsageLogStoreTest, AStoreThatCannotBeReadTakesNoRecord) {
    const struct {
        const char* name;
        mode_t mode;
        DiskFaults::Fault fault;
    } cases[] = {
        {"a disk error", 0600, DiskFaults::Fault::failingRead},
        {"mode 0200", 0200, DiskFaults::Fault::none},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        writeStore(lineOf(a));
        ASSERT_EQ(::chmod(QFile::encodeName(path()).constData(), c.mode), 0);
        ModesBind modes; // before the store's worker starts
        LogCapture log;
        {
            UsageLogStore store(path());
            {
                DiskFaults::Scope unreadable(c.fault, path());
                EXPECT_TRUE(load(store).isEmpty());
            }
            store.append(b);
            store.replace({b});
            store.append(this->c);
            store.waitForWrites();
        }
        EXPECT_EQ(stored(), lineOf(a));
        EXPECT_EQ(
            log.consoleLines().filter("❌ The usage records " + path() + " cannot be read (").size(),
            1);
        EXPECT_TRUE(log.hasConsoleLine("❌ 2 usage records could not be saved to " + path()));
    }
}

// A line that a full disk cut, and that could not be taken back, is ended
// before the next record: that record, and the one the cut line was to
// hold, are read back whole.
TEST_F(UsageLogStoreTest, AnAppendAfterACutLineStartsALineOfItsOwn) {
    writeStore(lineOf(a));
    UsageLogStore store(path());
    ASSERT_EQ(load(store), QList<TTSUsageLog>{a});
    {
        FileSizeLimit fullDisk(lineOf(a).size() + 10);
        DiskFaults::Scope noTakingBack(DiskFaults::Fault::failingTruncate);
        store.append(b);
        store.waitForWrites();
    }
    ASSERT_EQ(stored().size(), lineOf(a).size() + 10) << "the disk did not cut the line";
    store.append(c);
    store.waitForWrites();
    EXPECT_EQ(reread(), (QList<TTSUsageLog>{a, b, c}));
}

// A line whose write or sync failed is taken back, to the byte, and written
// whole with the next record.
TEST_F(UsageLogStoreTest, ALineThatFailedIsTakenBackAndWrittenWithTheNext) {
    writeStore(lineOf(a));
    const struct {
        const char* name;
        std::function<void(UsageLogStore&)> append;
    } cases[] = {
        {"a full disk",
         [this](UsageLogStore& store) {
             FileSizeLimit fullDisk(stored().size() + 10);
             store.append(b);
             store.waitForWrites();
         }},
        {"a failed sync",
         [this](UsageLogStore& store) {
             DiskFaults::Scope failing(DiskFaults::Fault::failingSync, path());
             store.append(b);
             store.waitForWrites();
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        writeStore(lineOf(a));
        UsageLogStore store(path());
        ASSERT_EQ(load(store), QList<TTSUsageLog>{a});
        c.append(store);
        EXPECT_EQ(stored(), lineOf(a));
        store.append(this->c);
        store.waitForWrites();
        EXPECT_EQ(stored(), lineOf(a) + lineOf(b) + lineOf(this->c));
    }
}

// A full disk is told once, not at every record, and again once a record
// was saved in between.
TEST_F(UsageLogStoreTest, AFullDiskIsToldOnceUntilARecordIsSavedAgain) {
    writeStore(lineOf(a));
    LogCapture log;
    const QString told = "❌ Could not save usage records to " + path() + ": ";
    QStringList toldUser;
    {
        UsageLogStore store(path(), [&](const QString& reason, bool leftAlone) {
            toldUser << (leftAlone ? "left alone: " : "held: ") + reason;
        });
        ASSERT_EQ(load(store), QList<TTSUsageLog>{a});
        const auto appendOnAFullDisk = [&](const TTSUsageLog& record) {
            FileSizeLimit fullDisk(stored().size());
            store.append(record);
            store.waitForWrites();
        };
        appendOnAFullDisk(b);
        appendOnAFullDisk(c);
        EXPECT_EQ(log.consoleLines().filter(told).size(), 1);
        store.append(d);
        store.waitForWrites();
        EXPECT_EQ(stored(), lineOf(a) + lineOf(b) + lineOf(c) + lineOf(d));
        appendOnAFullDisk(recordAt(march(6), "qa", 600));
        EXPECT_EQ(log.consoleLines().filter(told).size(), 2);
    }
    // The store's end (quitting) is the held record's last chance; there is
    // room again by then.
    EXPECT_FALSE(log.hasConsoleLine("❌ 1 usage records could not be saved to " + path()));
    EXPECT_EQ(reread().size(), 5);
    // The user hears of it once a session.
    EXPECT_EQ(toldUser, QStringList{"held: File too large"});
}

// Records a full disk held back are written by the next rewrite of the
// whole file, which holds them: not once more after it.
TEST_F(UsageLogStoreTest, ARewriteTakesTheRecordsHeldBackOnce) {
    writeStore(lineOf(a));
    UsageLogStore store(path());
    ASSERT_EQ(load(store), QList<TTSUsageLog>{a});
    {
        FileSizeLimit fullDisk(stored().size());
        store.append(b);
        store.waitForWrites();
    }
    store.replace({a, b});
    store.append(c);
    store.waitForWrites();
    EXPECT_EQ(stored(), lineOf(a) + lineOf(b) + lineOf(c));
}

// The records are the owner's alone: the first record makes its file 0600
// in a 0700 folder.
TEST_F(UsageLogStoreTest, ANewStoreIsTheOwnersAlone) {
    {
        UsageLogStore store(path());
        EXPECT_TRUE(load(store).isEmpty());
        store.append(a);
    }
    EXPECT_EQ(stored(), lineOf(a));
    EXPECT_EQ(modeOf(path()), 0600);
    EXPECT_EQ(modeOf(folder()), 0700);
}

// The records are the owner's alone, as every store: a file open to others
// is made 0600 as it is read in, and as a record is added at its end (where
// a link leads too), and nothing else of it changes. One made read-only is
// left as it is, mode and all, even with a damaged line: the session's
// records are kept in memory, and the first is told.
TEST_F(UsageLogStoreTest, AStoreIsTheOwnersAloneUnlessMadeReadOnly) {
    const QString dotfiles = root() + QStringLiteral("/dotfiles");
    const QString real = dotfiles + QStringLiteral("/usage.jsonl");
    const QByteArray damaged = lineOf(a) + "not a record\n";
    const struct {
        const char* name;
        bool linked;
        mode_t before;     // when the store is read in
        mode_t afterLoad;  // set once it is read (0: left)
        QByteArray stored; // what the file holds before
        bool adds;         // a record is added
        mode_t expected;
        QByteArray expectedBytes;
        bool told;
    } cases[] = {
        {"read in, open to others", false, 0644, 0, lineOf(a), false, 0600, lineOf(a), false},
        {"read in through a link", true, 0644, 0, lineOf(a), false, 0600, lineOf(a), false},
        {"a record added to a file opened to others", false, 0600, 0644, lineOf(a), true, 0600,
         lineOf(a) + lineOf(b), false},
        {"a record added through a link", true, 0600, 0644, lineOf(a), true, 0600,
         lineOf(a) + lineOf(b), false},
        {"read-only", false, 0444, 0, lineOf(a), true, 0444, lineOf(a), true},
        {"read-only with a damaged line", false, 0444, 0, damaged, true, 0444, damaged, true},
        {"read-only through a link", true, 0444, 0, damaged, true, 0444, damaged, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(QDir(folder()).removeRecursively());
        ASSERT_TRUE(QDir(dotfiles).removeRecursively());
        ASSERT_TRUE(QDir().mkpath(dotfiles));
        writeStore(c.stored);
        const QString file = c.linked ? real : path();
        if (c.linked) {
            ASSERT_TRUE(QFile::rename(path(), real));
            ASSERT_TRUE(QFile::link(real, path()));
        }
        ASSERT_EQ(::chmod(QFile::encodeName(file).constData(), c.before), 0);
        QStringList told;
        {
            ModesBind modes; // before the store's worker starts
            UsageLogStore store(path(), [&](const QString& reason, bool leftAlone) {
                told << (leftAlone ? "left alone: " : "held: ") + reason;
            });
            EXPECT_EQ(load(store), QList<TTSUsageLog>{a});
            if (c.afterLoad != 0) {
                ASSERT_EQ(::chmod(QFile::encodeName(file).constData(), c.afterLoad), 0);
            }
            if (c.adds) {
                store.append(b);
            }
            store.waitForWrites();
        }
        EXPECT_EQ(modeOf(file), c.expected);
        EXPECT_EQ(bytesOf(file), c.expectedBytes);
        EXPECT_EQ(QFileInfo(path()).isSymLink(), c.linked);
        EXPECT_EQ(told.size(), c.told ? 1 : 0) << told.join(u'\n').toStdString();
        if (c.told) {
            EXPECT_EQ(told.value(0), "left alone: it is read-only")
                << told.join(u'\n').toStdString();
        }
    }
}

// A folder in the store's place, or a link to one, is left alone: the
// records are kept in memory and counted at the end, and the first one is
// told, once.
TEST_F(UsageLogStoreTest, SomethingElseInTheStoresPlaceIsLeftAlone) {
    const QString elsewhere = root() + QStringLiteral("/elsewhere");
    const struct {
        const char* name;
        std::function<void()> put;
    } cases[] = {
        {"a link to a folder",
         [&] {
             ASSERT_TRUE(QDir().mkpath(elsewhere));
             ASSERT_TRUE(QFile::link(elsewhere, path()));
         }},
        {"a folder", [&] { ASSERT_TRUE(QDir().mkpath(path())); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(QDir(folder()).removeRecursively());
        ASSERT_TRUE(QDir(elsewhere).removeRecursively());
        ASSERT_TRUE(QDir().mkpath(folder()));
        c.put();
        LogCapture log;
        QStringList told;
        {
            UsageLogStore store(path(), [&](const QString& reason, bool leftAlone) {
                told << (leftAlone ? "left alone: " : "held: ") + reason;
            });
            EXPECT_TRUE(load(store).isEmpty());
            store.append(a);
            store.append(b);
        }
        EXPECT_TRUE(QDir(elsewhere).isEmpty());
        EXPECT_TRUE(QDir(path()).isEmpty());
        EXPECT_TRUE(log.hasConsoleLine("❌ 2 usage records could not be saved to " + path()));
        EXPECT_EQ(told, QStringList{"left alone: it cannot be read: it is not a regular file"});
    }
}

// Records the user keeps elsewhere through a link (a folder of dotfiles) are
// read, appended to and rewritten there, and the link stays.
TEST_F(UsageLogStoreTest, RecordsKeptThroughALinkAreWrittenWhereItLeads) {
    const QString dotfiles = root() + QStringLiteral("/dotfiles");
    const QString real = dotfiles + QStringLiteral("/usage.jsonl");
    const struct {
        const char* name;
        bool made; // the file holds a record before
        std::function<bool()> link;
    } cases[] = {
        {"a link to a file", true, [&] { return QFile::link(real, path()); }},
        {"a link to a file not made yet", false, [&] { return QFile::link(real, path()); }},
        {"a chain of links", true,
         [&] {
             return QFile::link(dotfiles + QStringLiteral("/middle"), path()) &&
                    QFile::link(real, dotfiles + QStringLiteral("/middle"));
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(QDir(folder()).removeRecursively());
        ASSERT_TRUE(QDir(dotfiles).removeRecursively());
        ASSERT_TRUE(QDir().mkpath(folder()));
        ASSERT_TRUE(QDir().mkpath(dotfiles));
        if (c.made) {
            QFile file(real);
            ASSERT_TRUE(file.open(QIODevice::WriteOnly));
            file.write(lineOf(a));
        }
        ASSERT_TRUE(c.link());
        const QStringList beside = QDir(dotfiles).entryList(QDir::AllEntries | QDir::Hidden |
                                                            QDir::System | QDir::NoDotAndDotDot);
        const QList<TTSUsageLog> before = c.made ? QList<TTSUsageLog>{a} : QList<TTSUsageLog>{};
        QStringList told;
        {
            UsageLogStore store(path(), [&](const QString& reason, bool leftAlone) {
                told << (leftAlone ? "left alone: " : "held: ") + reason;
            });
            EXPECT_EQ(load(store), before);
            store.append(b);
            store.waitForWrites();
            EXPECT_EQ(bytesOf(real), (c.made ? lineOf(a) : QByteArray()) + lineOf(b));
            store.replace(before + QList<TTSUsageLog>({b, this->c}));
            store.append(d);
        }
        EXPECT_TRUE(told.isEmpty()) << told.join(u'\n').toStdString();
        EXPECT_TRUE(QFileInfo(path()).isSymLink());
        EXPECT_EQ(QFileInfo(path()).canonicalFilePath(), QFileInfo(real).canonicalFilePath());
        EXPECT_EQ(reread(), before + QList<TTSUsageLog>({b, this->c, d}));
        EXPECT_EQ(modeOf(real), 0600);
        QStringList expected = beside;
        if (!c.made) {
            expected.append(QStringLiteral("usage.jsonl"));
            expected.sort();
        }
        EXPECT_EQ(QDir(dotfiles).entryList(QDir::AllEntries | QDir::Hidden | QDir::System |
                                           QDir::NoDotAndDotDot),
                  expected);
    }
}

// A link into a folder that is not there (a folder of dotfiles not mounted)
// is no empty store: what it holds is not known, so it is never replaced,
// but records are held and added at its end once the folder is there.
TEST_F(UsageLogStoreTest, ALinkIntoAFolderNotThereIsAddedToButNeverReplaced) {
    const QString dotfiles = root() + QStringLiteral("/dotfiles");
    const QString real = dotfiles + QStringLiteral("/usage.jsonl");
    ASSERT_TRUE(QDir().mkpath(folder()));
    ASSERT_TRUE(QFile::link(real, path()));
    QStringList told;
    {
        UsageLogStore store(path(), [&](const QString& reason, bool leftAlone) {
            told << (leftAlone ? "left alone: " : "held: ") + reason;
        });
        const UsageLogStore::Loaded loaded =
            store
                .load<UsageLogStore::Loaded>(
                    {}, [](const UsageLogStore::Loaded& loaded) { return loaded; })
                .result();
        EXPECT_TRUE(loaded.logs.isEmpty());
        EXPECT_FALSE(loaded.usable) << "read as an empty store";
        store.append(b);
        store.waitForWrites();
        EXPECT_EQ(told,
                  QStringList{"held: it is a link into a folder that is not there, " + dotfiles});
        EXPECT_EQ(store.keeping().state, UsageLogStore::Keeping::State::held);
        // The folder is there again, with the records it held.
        ASSERT_TRUE(QDir().mkpath(dotfiles));
        QFile file(real);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        ASSERT_EQ(file.write(lineOf(a)), lineOf(a).size());
        file.close();
        store.replace({b});
        store.append(c);
        store.waitForWrites();
        EXPECT_EQ(store.keeping().state, UsageLogStore::Keeping::State::written);
    }
    EXPECT_TRUE(QFileInfo(path()).isSymLink());
    EXPECT_EQ(bytesOf(real), lineOf(a) + lineOf(b) + lineOf(c));
}

// Taking away the records of some runs keeps every other one, those held
// back by a full disk too: written with the file when there is room, else
// still held and written later.
TEST_F(UsageLogStoreTest, ForgettingRunsKeepsTheLinesHeldBackForOthers) {
    const struct {
        const char* name;
        bool roomToForget; // else the file cannot be rewritten either
        QList<TTSUsageLog> expected;
    } cases[] = {
        {"room again", true, {b}},
        // The forgotten record stays on disk until the next rewrite.
        {"still full", false, {a, b}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        writeStore(lineOf(a));
        {
            UsageLogStore store(path());
            ASSERT_EQ(load(store), QList<TTSUsageLog>{a});
            {
                DiskFaults::Scope full(DiskFaults::Fault::noSpace,
                                       QStringLiteral("ttsUsageLogs.jsonl"));
                store.append(b);
                store.append(d);
                store.waitForWrites();
                ASSERT_EQ(stored(), lineOf(a)) << "the disk took the lines";
                if (!c.roomToForget) {
                    store.forget({a.sessionId, d.sessionId});
                    store.waitForWrites();
                    EXPECT_EQ(stored(), lineOf(a));
                }
            }
            if (c.roomToForget) {
                store.forget({a.sessionId, d.sessionId});
            }
            store.retry();
            store.waitForWrites();
        }
        EXPECT_EQ(reread(), c.expected);
    }
}

// A FIFO put in the store's place once it is loaded is left alone: an append
// writes nothing into it and says why.
TEST_F(UsageLogStoreTest, AFifoInTheStoresPlaceAfterLoadingIsLeftAlone) {
    ASSERT_TRUE(QDir().mkpath(folder()));
    LogCapture log;
    {
        UsageLogStore store(path());
        EXPECT_TRUE(load(store).isEmpty());
        ASSERT_TRUE(makeUnreadable(path(), StoreFault::pipe));
        store.append(a);
    }
    EXPECT_TRUE(faultStays(path(), StoreFault::pipe));
    EXPECT_TRUE(log.hasConsoleLine("❌ Could not save usage records to " + path() +
                                   ": it is not a regular file; they are kept and tried again"));
}

} // namespace
