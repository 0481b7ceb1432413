#include "core/AtomicFile.h"
#include "support/DiskFaults.h"
#include "support/FileSizeLimit.h"
#include "support/StoreFaults.h"
#include "support/TestEnvironment.h"

#include <gtest/gtest.h>

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <sys/stat.h>

#include <ctime>

namespace {

class AtomicFileTest : public IsolatedTest {
protected:
    QString path() const { return root() + QStringLiteral("/store.json"); }

    static QByteArray contents(const QString& path) {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    QStringList leftovers() const {
        return QDir(root()).entryList({QStringLiteral("store.json.*")}, QDir::Files);
    }

    static int mode(const QString& path) {
        struct stat info {};
        ::stat(QFile::encodeName(path).constData(), &info);
        return static_cast<int>(info.st_mode & 0777);
    }
};

TEST_F(AtomicFileTest, ReplacesTheWholeFile) {
    ASSERT_FALSE(AtomicFile::write(path(), QByteArray(40'000, 'a')));
    ASSERT_FALSE(AtomicFile::write(path(), "short"));
    EXPECT_EQ(contents(path()), QByteArray("short"));
    EXPECT_TRUE(leftovers().isEmpty());
}

TEST_F(AtomicFileTest, AFullDiskKeepsTheOldFileAndSaysSo) {
    const QByteArray good(40'000, 'g');
    ASSERT_FALSE(AtomicFile::write(path(), good));
    std::optional<QString> reason;
    {
        FileSizeLimit fullDisk(20'480);
        reason = AtomicFile::write(path(), QByteArray(40'000, 'n'));
    }
    ASSERT_TRUE(reason.has_value());
    EXPECT_FALSE(reason->isEmpty());
    EXPECT_EQ(contents(path()), good);
    EXPECT_TRUE(leftovers().isEmpty());
}

// Data that never reached the disk, whatever the calls said, never replaces
// the old file.
TEST_F(AtomicFileTest, ALostWriteOrAFailedSyncKeepsTheOldFile) {
    for (const DiskFaults::Fault fault :
         {DiskFaults::Fault::lostWrite, DiskFaults::Fault::failingSync}) {
        SCOPED_TRACE(static_cast<int>(fault));
        const QByteArray good(4'000, 'g');
        ASSERT_FALSE(AtomicFile::write(path(), good));
        std::optional<QString> reason;
        {
            DiskFaults::Scope faulty(fault);
            reason = AtomicFile::write(path(), QByteArray(40'000, 'n'));
        }
        EXPECT_TRUE(reason.has_value());
        EXPECT_EQ(contents(path()), good);
        EXPECT_TRUE(leftovers().isEmpty());
    }
}

// A rename that fails (a folder has taken the file's name) leaves nothing
// behind.
TEST_F(AtomicFileTest, AFailedRenameLeavesNoTemporaryFile) {
    ASSERT_TRUE(QDir().mkpath(path() + QStringLiteral("/inside")));
    EXPECT_TRUE(AtomicFile::write(path(), "data").has_value());
    EXPECT_TRUE(leftovers().isEmpty());
}

// The same damage is kept once; two damages of one size are two copies, and
// so are the same damage of two stores in one folder.
TEST_F(AtomicFileTest, EachDamageIsKeptOnce) {
    ASSERT_FALSE(AtomicFile::write(path(), "damage one"));
    const auto first = AtomicFile::keepDamaged(path());
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(AtomicFile::keepDamaged(path()), first);

    ASSERT_FALSE(AtomicFile::write(path(), "damage two"));
    const auto second = AtomicFile::keepDamaged(path());
    ASSERT_TRUE(second.has_value());
    EXPECT_NE(second, first);
    EXPECT_EQ(contents(*first), QByteArray("damage one"));
    EXPECT_EQ(contents(*second), QByteArray("damage two"));

    const QString other = root() + QStringLiteral("/other.json");
    ASSERT_FALSE(AtomicFile::write(other, "damage two"));
    const auto otherCopy = AtomicFile::keepDamaged(other);
    ASSERT_TRUE(otherCopy.has_value());
    EXPECT_TRUE(QFileInfo(*otherCopy).fileName().startsWith("other.json.damaged-"))
        << otherCopy->toStdString();
    EXPECT_EQ(contents(*otherCopy), QByteArray("damage two"));
    EXPECT_EQ(contents(*second), QByteArray("damage two"));
}

// The new name is on the disk only once the folder holding it is: the file
// is synced before the rename, the folder after it.
TEST_F(AtomicFileTest, TheFolderIsSyncedAfterTheRename) {
    const QString folder = QFileInfo(root()).canonicalFilePath();
    DiskFaults::Journal journal(QFileInfo(root()).fileName());
    ASSERT_FALSE(AtomicFile::write(path(), "data"));
    const QStringList entries = journal.entries();
    SCOPED_TRACE(entries.join(u'\n').toStdString());
    const qsizetype renamed = entries.indexOf("rename " + path());
    ASSERT_GE(renamed, 0);
    EXPECT_FALSE(entries.mid(0, renamed).filter("fsync " + folder + "/store.json.").isEmpty())
        << "the file was not synced before it took the name";
    EXPECT_TRUE(entries.mid(renamed + 1).contains("fsync " + folder))
        << "the folder was not synced after the rename";
}

// A damaged file's copy lies beside it, named after it and the time it was
// kept (UTC, whatever the local time zone), and is the owner's alone
// whatever the file's own mode.
TEST_F(AtomicFileTest, ADamagedFilesCopyIsNamedByTheUtcTimeAndIsTheOwnersAlone) {
    setEnv("TZ", "<+05>-5");
    tzset();
    ASSERT_FALSE(AtomicFile::write(path(), "damaged"));
    ASSERT_TRUE(QFile::setPermissions(path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                                  QFileDevice::ReadGroup | QFileDevice::ReadOther));
    const QDateTime before = QDateTime::currentDateTimeUtc();
    const std::optional<QString> copy = AtomicFile::keepDamaged(path());
    const QDateTime after = QDateTime::currentDateTimeUtc();
    unsetEnv("TZ");
    tzset();
    ASSERT_TRUE(copy.has_value());
    EXPECT_EQ(QFileInfo(*copy).absolutePath(), root());
    const QString prefix = QStringLiteral("store.json.damaged-");
    const QString name = QFileInfo(*copy).fileName();
    ASSERT_TRUE(name.startsWith(prefix)) << name.toStdString();
    QDateTime kept = QDateTime::fromString(name.mid(prefix.size()), "yyyyMMdd-HHmmss");
    kept.setTimeSpec(Qt::UTC);
    ASSERT_TRUE(kept.isValid()) << name.toStdString();
    EXPECT_GE(kept, before.addMSecs(-before.time().msec()));
    EXPECT_LE(kept, after);
    EXPECT_EQ(contents(*copy), QByteArray("damaged"));
    EXPECT_EQ(mode(*copy), 0600);
}

// A copy never takes the place of anything of its name (an earlier copy, a
// link), and a copy that cannot be written whole is none at all.
TEST_F(AtomicFileTest, ACopyTakesNoOtherFilesPlaceAndIsWholeOrNone) {
    ASSERT_FALSE(AtomicFile::write(path(), QByteArray(40'000, 'd')));
    // Every name the copy may take in the coming minute is taken: the plain
    // one by an earlier copy, the first numbered one by a link to nothing.
    const QDateTime start = QDateTime::currentDateTimeUtc();
    QStringList taken;
    for (int second = -1; second < 60; ++second) {
        const QString stem =
            path() + ".damaged-" + start.addSecs(second).toString("yyyyMMdd-HHmmss");
        ASSERT_FALSE(AtomicFile::write(stem, "an earlier copy"));
        ASSERT_TRUE(QFile::link(root() + "/nothing-" + QString::number(second), stem + "-2"));
        taken << stem << stem + "-2";
    }
    const std::optional<QString> copy = AtomicFile::keepDamaged(path());
    ASSERT_TRUE(copy.has_value());
    EXPECT_FALSE(taken.contains(*copy)) << copy->toStdString();
    EXPECT_EQ(contents(*copy), QByteArray(40'000, 'd'));
    for (const QString& name : std::as_const(taken)) {
        if (name.endsWith("-2")) {
            EXPECT_TRUE(QFileInfo(name).isSymLink()) << name.toStdString();
        } else {
            EXPECT_EQ(contents(name), QByteArray("an earlier copy")) << name.toStdString();
        }
    }
    EXPECT_TRUE(QDir(root()).entryList({"nothing-*"}, QDir::AllEntries | QDir::System).isEmpty());

    ASSERT_TRUE(QFile::remove(*copy));
    ASSERT_FALSE(AtomicFile::write(path(), QByteArray(40'000, 'e')));
    const QStringList before = QDir(root()).entryList(QDir::AllEntries | QDir::System);
    {
        FileSizeLimit fullDisk(20'480);
        EXPECT_FALSE(AtomicFile::keepDamaged(path()).has_value());
    }
    EXPECT_EQ(QDir(root()).entryList(QDir::AllEntries | QDir::System), before);
}

// Of a file that is not there, or cannot be read, no copy is kept: an empty
// one would pass for the damaged file.
TEST_F(AtomicFileTest, NoCopyIsKeptOfAFileThatCannotBeRead) {
    EXPECT_FALSE(AtomicFile::keepDamaged(path()).has_value());
    ASSERT_TRUE(makeUnreadable(path(), StoreFault::pipe));
    EXPECT_FALSE(AtomicFile::keepDamaged(path()).has_value());
    EXPECT_TRUE(leftovers().isEmpty()) << leftovers().join(u' ').toStdString();
}

TEST_F(AtomicFileTest, AFolderThatCannotBeWrittenIsReported) {
    const QString missing = root() + QStringLiteral("/no/such/folder/store.json");
    EXPECT_TRUE(AtomicFile::write(missing, "x").has_value());
}

TEST_F(AtomicFileTest, PrivateFilesAndFoldersAreTheOwnersAlone) {
    const QString folder = root() + QStringLiteral("/private/inner");
    ASSERT_FALSE(AtomicFile::makeFolder(folder, AtomicFile::Access::ownerOnly));
    EXPECT_EQ(mode(folder), 0700);
    const QString file = folder + QStringLiteral("/text.json");
    ASSERT_FALSE(AtomicFile::write(file, "private", AtomicFile::Access::ownerOnly));
    EXPECT_EQ(mode(file), 0600);

    // An ordinary file keeps the permissions it had.
    ASSERT_FALSE(AtomicFile::write(path(), "one"));
    QFile::setPermissions(path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                      QFileDevice::ReadGroup);
    ASSERT_FALSE(AtomicFile::write(path(), "two"));
    EXPECT_EQ(mode(path()), 0640);
}

// Modes are set only on the folders made here: one that is there is left as
// it is, and one that cannot be written into is told, not opened up again.
TEST_F(AtomicFileTest, AFolderThatIsThereKeepsItsMode) {
    const struct {
        const char* name;
        int mode;
        bool writable;
    } cases[] = {
        {"open to others", 0755, true},
        {"made read-only", 0500, false},
        {"read-only to all", 0555, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QString folder = root() + QStringLiteral("/") + QString::fromLatin1(c.name);
        ASSERT_TRUE(QDir().mkpath(folder));
        ASSERT_EQ(::chmod(QFile::encodeName(folder).constData(), c.mode), 0);
        std::optional<QString> refusal;
        {
            ModesBind modes;
            refusal = AtomicFile::makeFolder(folder, AtomicFile::Access::ownerOnly);
        }
        EXPECT_EQ(!refusal, c.writable) << refusal.value_or(QString()).toStdString();
        if (refusal) {
            EXPECT_EQ(*refusal, QStringLiteral("Permission denied"));
        }
        EXPECT_EQ(mode(folder), c.mode);
        ::chmod(QFile::encodeName(folder).constData(), 0700);
    }
    // A folder in a read-only one cannot be made; a file is no folder.
    const QString locked = root() + QStringLiteral("/locked");
    ASSERT_TRUE(QDir().mkpath(locked));
    ASSERT_EQ(::chmod(QFile::encodeName(locked).constData(), 0500), 0);
    {
        ModesBind modes;
        EXPECT_TRUE(AtomicFile::makeFolder(locked + QStringLiteral("/inner")));
    }
    EXPECT_FALSE(QFileInfo::exists(locked + QStringLiteral("/inner")));
    ASSERT_FALSE(AtomicFile::write(path(), "a file"));
    EXPECT_EQ(AtomicFile::makeFolder(path()), QStringLiteral("it is not a folder"));
}

} // namespace
