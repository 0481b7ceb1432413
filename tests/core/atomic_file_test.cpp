#include "core/AtomicFile.h"
#include "support/DiskFaults.h"
#include "support/FileSizeLimit.h"
#include "support/QStringPrinting.h"
#include "support/StoreFaults.h"
#include "support/TestEnvironment.h"

#include <gtest/gtest.h>

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <functional>

namespace {

class AtomicFileTest : public IsolatedTest {
protected:
    QString path() const { return root() + QStringLiteral("/store.json"); }

public:
    static QByteArray contents(const QString& path) {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

protected:
    QStringList leftovers() const {
        return QDir(root()).entryList(
            {QStringLiteral("store.json.*"), QStringLiteral(".store.json.*")},
            QDir::Files | QDir::Hidden);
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
    EXPECT_FALSE(entries.mid(0, renamed).filter("fsync " + folder + "/.store.json.").isEmpty())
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

bool makeLink(const QByteArray& to, const QString& at) {
    return ::symlink(to.constData(), QFile::encodeName(at).constData()) == 0;
}

// A store the user keeps elsewhere through a link (a folder of dotfiles) is
// written where the link leads, whole there: its temporary file is synced
// beside the file it replaces, and the link stays. What read() reads there,
// write() writes.
TEST_F(AtomicFileTest, AStoreKeptThroughALinkIsWrittenWhereItLeads) {
    const struct {
        const char* name;
        bool made; // the file the link leads to is there before
        // Links `store.json` of the folder to `dotfiles/store.real` in it.
        std::function<bool(const QString& folder)> link;
    } cases[] = {
        {"a link to a file", true,
         [](const QString& folder) {
             return makeLink(QFile::encodeName(folder) + "/dotfiles/store.real",
                             folder + "/store.json");
         }},
        {"a chain of links, relative ones among them", true,
         [](const QString& folder) {
             return makeLink("dotfiles/middle", folder + "/store.json") &&
                    makeLink(QFile::encodeName(folder) + "/dotfiles/last",
                             folder + "/dotfiles/middle") &&
                    makeLink("store.real", folder + "/dotfiles/last");
         }},
        {"a link to a file not made yet", false,
         [](const QString& folder) {
             return makeLink("dotfiles/store.real", folder + "/store.json");
         }},
        // ".." after a linked folder is where the kernel takes it: the
        // parent of the folder the link leads to, not the folder of the link.
        {"a link through a linked folder and ..", true,
         [](const QString& folder) {
             return QDir().mkpath(folder + "/dotfiles/inner") &&
                    makeLink("dotfiles/inner", folder + "/alias") &&
                    makeLink("alias/../store.real", folder + "/store.json");
         }},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QString folder = root() + "/case" + QString::number(++n);
        const QString dotfiles = folder + "/dotfiles";
        const QString store = folder + "/store.json";
        const QString real = dotfiles + "/store.real";
        ASSERT_TRUE(QDir().mkpath(dotfiles));
        ASSERT_TRUE(c.link(folder));
        if (c.made) {
            ASSERT_FALSE(AtomicFile::write(real, "old"));
            ASSERT_TRUE(
                QFile::setPermissions(real, QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                                QFileDevice::ReadGroup | QFileDevice::ReadOther));
        }
        EXPECT_EQ(AtomicFile::read(store).status, c.made ? AtomicFile::Contents::Status::read
                                                         : AtomicFile::Contents::Status::missing);
        QMap<QString, QByteArray> expected = entriesUnder(folder);
        const QString realFolder = QFileInfo(dotfiles).canonicalFilePath();
        DiskFaults::Journal journal(QFileInfo(folder).fileName());
        ASSERT_EQ(AtomicFile::write(store, "new", AtomicFile::Access::ownerOnly,
                                    AtomicFile::Links::follow),
                  std::nullopt);
        EXPECT_FALSE(journal.entries()
                         .filter("fsync " + realFolder + "/.store.real.lectoria-save-")
                         .isEmpty())
            << journal.entries().join(u'\n').toStdString();
        // The links as they were; the file they lead to the owner's alone.
        expected.insert(real,
                        "file " +
                            QByteArray::number(QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                               QFileDevice::ReadUser | QFileDevice::WriteUser) +
                            " new");
        EXPECT_EQ(entriesUnder(folder), expected);
        EXPECT_EQ(AtomicFile::read(store).bytes, QByteArray("new"));
    }

    // By default a link gives way to the file, and what it led to stays.
    const QString real = root() + "/case1/dotfiles/store.real";
    const QString store = root() + "/case1/store.json";
    ASSERT_FALSE(AtomicFile::write(store, "in its place"));
    EXPECT_FALSE(QFileInfo(store).isSymLink());
    EXPECT_EQ(contents(store), QByteArray("in its place"));
    EXPECT_EQ(contents(real), QByteArray("new"));
}

// What cannot be read through a link is not written through it either: the
// write says why, and nothing changes anywhere.
TEST_F(AtomicFileTest, WhatCannotBeReadThroughALinkIsNotWrittenThroughIt) {
    using Status = AtomicFile::Contents::Status;
    const struct {
        const char* name;
        Status read;
        QString refusal;
        std::function<bool(const QString& folder)> put;
    } cases[] = {
        {"a link to a folder", Status::unreadable, "it is not a regular file",
         [](const QString& folder) {
             return QDir().mkpath(folder + "/dotfiles/store.real") &&
                    makeLink("dotfiles/store.real", folder + "/store.json");
         }},
        {"a link to a pipe", Status::unreadable, "it is not a regular file",
         [](const QString& folder) {
             return ::mkfifo(QFile::encodeName(folder + "/pipe").constData(), 0600) == 0 &&
                    makeLink("pipe", folder + "/store.json");
         }},
        {"a pipe in its place", Status::unreadable, "it is not a regular file",
         [](const QString& folder) {
             return ::mkfifo(QFile::encodeName(folder + "/store.json").constData(), 0600) == 0;
         }},
        {"a loop of links", Status::unreadable, "Too many levels of symbolic links",
         [](const QString& folder) {
             return makeLink("other", folder + "/store.json") &&
                    makeLink("store.json", folder + "/other");
         }},
        {"a link into a folder that is not there", Status::missing, "No such file or directory",
         [](const QString& folder) { return makeLink("gone/store.real", folder + "/store.json"); }},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QString folder = root() + "/case" + QString::number(++n);
        const QString store = folder + "/store.json";
        ASSERT_TRUE(QDir().mkpath(folder));
        ASSERT_TRUE(c.put(folder));
        const QMap<QString, QByteArray> before = entriesUnder(folder);
        EXPECT_EQ(AtomicFile::read(store).status, c.read);
        EXPECT_EQ(AtomicFile::write(store, "new", AtomicFile::Access::ownerOnly,
                                    AtomicFile::Links::follow),
                  c.refusal);
        EXPECT_EQ(entriesUnder(folder), before);
    }
}

// A file made read-only is left as it is: a rename needs no right on the
// file it replaces, so the write asks first, and leaves no file of its own.
// Where a link leads too; a link that the file takes the place of is no
// file, and what it leads to stays.
TEST_F(AtomicFileTest, AFileMadeReadOnlyIsLeftAsItIs) {
    const QString real = root() + "/dotfiles/real.json";
    const struct {
        const char* name;
        AtomicFile::Links links;
        bool written;
    } cases[] = {
        {"the file", AtomicFile::Links::replace, false},
        {"where a link leads", AtomicFile::Links::follow, false},
        {"a link in its place", AtomicFile::Links::replace, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QDir(root()).removeRecursively();
        ASSERT_TRUE(QDir().mkpath(root() + "/dotfiles"));
        const bool linked = &c != cases;
        const QString file = linked ? real : path();
        ASSERT_FALSE(AtomicFile::write(file, "old"));
        ASSERT_EQ(::chmod(QFile::encodeName(file).constData(), 0444), 0);
        if (linked) {
            ASSERT_TRUE(makeLink(QFile::encodeName(real), path()));
        }
        const QMap<QString, QByteArray> before = entriesUnder(root());
        std::optional<QString> reason;
        {
            ModesBind modes;
            reason = AtomicFile::write(path(), "new", AtomicFile::Access::ownerOnly, c.links);
        }
        EXPECT_EQ(reason.has_value(), !c.written);
        EXPECT_EQ(contents(file), QByteArray("old"));
        EXPECT_EQ(mode(file), 0444);
        if (c.written) {
            EXPECT_EQ(contents(path()), QByteArray("new"));
            EXPECT_TRUE(AtomicFile::isRegularFile(path()));
        } else {
            EXPECT_EQ(entriesUnder(root()), before);
        }
    }
}

// A write cut short (a kill) leaves its temporary file behind. Such files go
// at the next start, named by their store (its files and the copies kept
// aside of them), and nothing else does: not files of like names (the
// user's, or of another program), not links nor folders of that name, not
// what a link that is no store's leads to, and beside the file a store's
// link leads to only that file's, with Links::follow.
TEST_F(AtomicFileTest, WhatWritesCutShortLeftIsClearedAndNothingElse) {
    const QString dotfiles = root() + "/dotfiles";
    const QString linked = root() + "/linked.conf";
    ASSERT_TRUE(QDir().mkpath(dotfiles));
    ASSERT_TRUE(makeLink(QFile::encodeName(dotfiles) + "/linked.real", linked));
    // The names write() gives its temporary files, as it synced them.
    QStringList temporaries;
    {
        DiskFaults::Journal journal(QFileInfo(root()).fileName());
        ASSERT_FALSE(AtomicFile::write(path(), "store"));
        ASSERT_FALSE(AtomicFile::write(linked, "linked", AtomicFile::Access::keep,
                                       AtomicFile::Links::follow));
        for (const QString& entry : journal.entries()) {
            if (entry.startsWith("fsync ") && !QFileInfo(entry.mid(6)).isDir()) {
                temporaries << entry.mid(6);
            }
        }
    }
    ASSERT_EQ(temporaries.size(), 2) << temporaries.join(u' ').toStdString();
    const QString here = root() + '/' + QFileInfo(temporaries[0]).fileName();
    const QString beside = dotfiles + '/' + QFileInfo(temporaries[1]).fileName();
    EXPECT_EQ(QFileInfo(temporaries[1]).absolutePath(), QFileInfo(dotfiles).canonicalFilePath());
    const QString damagedCopy =
        root() + "/.store.json.damaged-20250301-101530.lectoria-save-Dm12Cd";
    const QString waiting = root() + "/.3F25.waiting.json.lectoria-save-Wa12Cd";
    for (const QString& left : {here, beside, damagedCopy, waiting}) {
        QFile file(left);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("cut short");
    }
    ASSERT_TRUE(QDir().mkpath(root() + "/sub"));
    ASSERT_TRUE(QDir().mkpath(root() + "/.store.json.lectoria-save-Qq11Qq"));
    // A link of the user's that is none of the stores', to a file with a
    // leftover of its own name beside it; a folder of the stores' own name
    // that is a link, with a leftover of theirs where it leads.
    ASSERT_TRUE(makeLink(QFile::encodeName(dotfiles) + "/notes.txt", root() + "/notes.txt"));
    ASSERT_TRUE(QDir().mkpath(root() + "/pictures"));
    ASSERT_TRUE(makeLink("pictures", root() + "/Temporary"));
    for (const QString& name :
         {root() + "/store.json.Ab12Cd", root() + "/.store.json.lectoria-save-Ab12C",
          root() + "/.store.json.lectoria-save-Ab12Cd.bak",
          root() + "/.store.json.lectoria-save-Ab_2Cd",
          root() + "/sub/.store.json.lectoria-save-Ab12Cd",
          root() + "/.notes.txt.lectoria-save-AbC123",
          root() + "/pictures/.store.json.lectoria-save-AbC123",
          dotfiles + "/.notes.txt.lectoria-save-AbC123",
          dotfiles + "/.other.conf.lectoria-save-Ab12Cd"}) {
        ASSERT_FALSE(AtomicFile::write(name, "not a leftover"));
    }
    ASSERT_TRUE(makeLink("dotfiles/mine", root() + "/.store.json.lectoria-save-Zz99Zz"));
    ASSERT_FALSE(AtomicFile::write(dotfiles + "/mine", "the user's"));
    // Another user's, where this test may give a file away (as root).
    const QString othersFile = root() + "/.store.json.lectoria-save-Ot12Hr";
    ASSERT_FALSE(AtomicFile::write(othersFile, "another user's"));
    if (::geteuid() == 0) {
        ASSERT_EQ(::chown(QFile::encodeName(othersFile).constData(), 65534, 65534), 0);
    } else {
        ASSERT_TRUE(QFile::remove(othersFile));
    }
    QMap<QString, QByteArray> expected = entriesUnder(root());

    const struct {
        const char* name;
        AtomicFile::Store store;
        QStringList removed;
    } cases[] = {
        {"a store's file", {root(), {"store.json"}}, {damagedCopy, here}},
        {"a store whose link is not followed", {root(), {"linked.conf"}}, {}},
        {"a store kept through a link",
         {root(), {"linked.conf"}, AtomicFile::Links::follow},
         {beside}},
        {"files of a pattern", {root(), {"*.waiting.json"}}, {waiting}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QStringList removed = AtomicFile::clearLeftovers(c.store);
        removed.sort();
        EXPECT_EQ(removed, c.removed);
        for (const QString& path : c.removed) {
            expected.remove(path);
        }
        EXPECT_EQ(entriesUnder(root()), expected);
    }
}

} // namespace
