#include "core/Singletons.h"
#include "platform/AppPaths.h"
#include "support/DiskFaults.h"
#include "support/LogCapture.h"
#include "support/QStringPrinting.h"
#include "support/StoreFaults.h"
#include "support/TestEnvironment.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMap>

#include <functional>
#include <iostream>
#include <list>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

namespace {

bool writeBytes(const QString& path, const QByteArray& bytes) {
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

int fileMode(const QString& path) {
    struct stat info {};
    ::lstat(QFile::encodeName(path).constData(), &info);
    return static_cast<int>(info.st_mode & 0777);
}

class PrivateTemporaryTest : public IsolatedTest {};

// Speech files hold what the user reads: they never lie in the shared
// temporary folder, and what a killed run left is gone at the next start.
TEST_F(PrivateTemporaryTest, SpeechFilesLiveInAFolderOfTheUsersOwn) {
    const QString folder = AppPaths::temporary();
    EXPECT_EQ(QFileInfo(folder).absolutePath(), tempDir());
    EXPECT_TRUE(QFileInfo(folder).isDir());
    EXPECT_EQ(fileMode(folder), 0700);

    QFile left(folder + QStringLiteral("/LEFT-BY-A-KILL.mp3"));
    ASSERT_TRUE(left.open(QIODevice::WriteOnly));
    left.close();
    AppPaths::clearTemporary();
    EXPECT_TRUE(QDir(folder).entryList(QDir::Files | QDir::Hidden).isEmpty());
}

TEST_F(PrivateTemporaryTest, AFolderPlantedUnderItsNameIsNotUsed) {
    const QString planted = tempDir() + QStringLiteral("/lectoria-") + QString::number(::getuid());
    const QString elsewhere = root() + QStringLiteral("/elsewhere");
    ASSERT_TRUE(QDir().mkpath(elsewhere));
    ASSERT_TRUE(QFile::link(elsewhere, planted));
    QFile precious(elsewhere + QStringLiteral("/precious.txt"));
    ASSERT_TRUE(precious.open(QIODevice::WriteOnly));
    precious.close();

    LogCapture log;
    const QString folder = AppPaths::temporary();
    EXPECT_NE(folder, planted);
    EXPECT_EQ(fileMode(folder), 0700);
    EXPECT_EQ(log.consoleLines().filter(planted + " (it is a link)").size(), 1)
        << log.consoleLines().join('\n').toStdString();
    AppPaths::clearTemporary();
    EXPECT_TRUE(QFile::exists(precious.fileName()));
}

// The user's files in the shared temporary folder, as the test leaves them:
// each one's path, bytes and mode.
struct UsersFile {
    QString name;
    QByteArray bytes;
    mode_t mode;
};

const UsersFile usersFiles[] = {
    {QStringLiteral("notes.txt"), "my notes", 0644},
    {QStringLiteral(".hidden"), "a hidden one", 0600},
    {QStringLiteral("run.sh"), "#!/bin/sh\n", 0755},
};

// The shared temporary folder is the user's and everyone's: when Lectoria's
// own folder in it cannot be made or used, Lectoria works in a fixed place
// of its own, and nothing of the shared folder is emptied, deleted or given
// another mode.
TEST_F(PrivateTemporaryTest, TheSharedFolderIsNeverTakenForLectorias) {
    const QString uid = QString::number(::getuid());
    const struct {
        const char* name;
        mode_t sharedMode;
        std::function<bool(const QString& own)> block;
    } cases[] = {
        // What a full file system does to a folder that is not there yet.
        {"it cannot be made", 01555, [](const QString&) { return true; }},
        {"a file is in its place", 01777,
         [](const QString& own) { return writeBytes(own, "the user's"); }},
        {"it is another user's", 01777,
         [](const QString& own) {
             return ::mkdir(QFile::encodeName(own).constData(), 0700) == 0 &&
                    ::chown(QFile::encodeName(own).constData(), ::getuid() + 4242, 4242) == 0;
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Singletons::destroyAll();
        const QString shared = root() + "/shared-" + QString::number(&c - cases);
        const QString own = shared + "/lectoria-" + uid;
        ASSERT_TRUE(QDir().mkpath(shared));
        for (const UsersFile& file : usersFiles) {
            ASSERT_TRUE(writeBytes(shared + '/' + file.name, file.bytes));
            ASSERT_EQ(::chmod(QFile::encodeName(shared + '/' + file.name).constData(), file.mode),
                      0);
        }
        if (!c.block(own)) {
            std::cerr << "Skipped \"" << c.name << "\": it cannot be made so here\n";
            continue;
        }
        const mode_t blockMode = modeOf(own);
        const QByteArray blockBytes = bytesOf(own);
        const QStringList entries =
            QDir(shared).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
        ASSERT_EQ(::chmod(QFile::encodeName(shared).constData(), c.sharedMode), 0);
        setEnv("TMPDIR", QFile::encodeName(shared));
        {
            ModesBind modes;
            LogCapture log;
            const QString folder = AppPaths::temporary();
            EXPECT_EQ(folder, runtimeDir() + "/lectoria");
            EXPECT_EQ(modeOf(folder), 0700);
            EXPECT_EQ(AppPaths::temporary(), folder) << "not a fixed place";
            AppPaths::clearTemporary();
            EXPECT_EQ(log.consoleLines().filter("cannot be used").size(), 1)
                << log.consoleLines().join('\n').toStdString();
        }
        EXPECT_EQ(modeOf(shared), c.sharedMode);
        EXPECT_EQ(modeOf(own), blockMode);
        EXPECT_EQ(bytesOf(own), blockBytes);
        for (const UsersFile& file : usersFiles) {
            EXPECT_EQ(bytesOf(shared + '/' + file.name), file.bytes) << file.name.toStdString();
            EXPECT_EQ(modeOf(shared + '/' + file.name), file.mode) << file.name.toStdString();
        }
        EXPECT_EQ(QDir(shared).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
                  entries);
        ::chmod(QFile::encodeName(shared).constData(), 0700);
    }
}

// Where temporary files go when Lectoria's folder in $TMPDIR cannot be
// used: the first of its own fixed places that can be, each time the same,
// or none; said in the log either way.
TEST_F(PrivateTemporaryTest, TheFallbackIsTheFirstOfLectoriasOwnPlaces) {
    const QString uid = QString::number(::getuid());
    ASSERT_TRUE(writeBytes(tempDir() + "/lectoria-" + uid, "in the way"));
    const QString inCache = cacheHomeDir() + "/Lectoria/Temporary";
    const QString inData = dataDir() + "/Lectoria/Temporary";
    const struct {
        const char* name;
        std::function<void()> block; // what is blocked besides the one in $TMPDIR
        QString expected;
    } cases[] = {
        {"the session's runtime folder", [] {}, runtimeDir() + "/lectoria"},
        {"without a runtime folder", [this] { unsetEnv("XDG_RUNTIME_DIR"); }, inCache},
        {"the cache's place blocked too",
         [&] {
             ASSERT_TRUE(QDir(inCache).removeRecursively());
             ASSERT_TRUE(writeBytes(inCache, "in the way"));
         },
         inData},
        {"every place blocked",
         [&] {
             ASSERT_TRUE(QDir(inData).removeRecursively());
             ASSERT_TRUE(writeBytes(inData, "in the way"));
         },
         QString()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.block();
        LogCapture log;
        const QString folder = AppPaths::temporary();
        EXPECT_EQ(folder, c.expected);
        EXPECT_EQ(AppPaths::temporary(), folder);
        if (!folder.isEmpty()) {
            EXPECT_EQ(modeOf(folder), 0700);
        }
        const QStringList said = log.consoleLines().filter(folder.isEmpty() ? "❌" : "⚠️");
        EXPECT_EQ(said.size(), 1) << log.consoleLines().join('\n').toStdString();
    }
}

// New temporary bytes go to the first of Lectoria's places that takes them
// whole; a place without room for them keeps no part of them.
TEST_F(PrivateTemporaryTest, BytesGoWhereThereIsRoomAndNowhereElse) {
    const QByteArray bytes(100'000, 'x');
    const QStringList places = AppPaths::temporaryPlaces();
    ASSERT_EQ(places.size(), 4);
    const struct {
        const char* name;
        QString full; // what has no room: nothing, one place, all of the test's
        QString expected;
    } cases[] = {
        {"room in the temporary folder", QString(), places[0]},
        {"the temporary folder full", places[0], places[1]},
        {"the temporary and runtime folders full", root() + "/runtime", places[2]},
        {"every place full", root(), QString()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QString name = "answer-" + QString::number(&c - cases) + ".mp3";
        std::optional<DiskFaults::Scope> full;
        if (c.full == places[0]) {
            full.emplace(DiskFaults::Fault::noSpace, c.full);
        } else if (!c.full.isEmpty()) {
            // The runtime folder and the one in $TMPDIR: both below the test's
            // root, the others too once that is full.
            setEnv("TMPDIR", QFile::encodeName(c.full + "/tmp"));
            ASSERT_TRUE(QDir().mkpath(c.full + "/tmp"));
            full.emplace(DiskFaults::Fault::noSpace, c.full);
        }
        const AppPaths::Written written = AppPaths::writeTemporary(bytes, name);
        full.reset();
        const QString expected = c.expected.isEmpty() ? QString() : c.expected + '/' + name;
        EXPECT_EQ(written.path, expected);
        EXPECT_EQ(written.failure.isEmpty(), !expected.isEmpty()) << written.failure.toStdString();
        if (!expected.isEmpty()) {
            EXPECT_EQ(bytesOf(expected), bytes);
            EXPECT_EQ(modeOf(expected), 0600);
        }
        for (const QString& place : AppPaths::temporaryPlaces()) {
            if (place + '/' + name != expected) {
                EXPECT_FALSE(QFileInfo::exists(place + '/' + name)) << place.toStdString();
            }
        }
    }
}

// Room is what the file system says this user may use, in bytes and in new
// files (inodes): root's reserve is not room, nor are bytes where no file
// can be made; a file system that counts no inodes is judged by its bytes.
// Without room anywhere, each place says what fell short.
TEST_F(PrivateTemporaryTest, RoomIsBytesAndFilesThisUserMayUse) {
    using Says = DiskFaults::Report::Says;
    const QStringList places = AppPaths::temporaryPlaces();
    ASSERT_EQ(places.size(), 4);
    const QString everywhere = root();
    const QString noFile = "no new file can be made: 0 free inodes";
    struct Reported {
        QString where;
        Says says;
        unsigned long inodes = 0;
    };
    const struct {
        const char* name;
        QList<Reported> reports;
        qint64 files;
        QString expected; // none: every place says `why`
        QString why;
        bool lacksBytes = false;
        bool lacksFiles = false;
    } cases[] = {
        {"room everywhere", {}, 1, places[0], {}},
        {"no new file for users in the first place",
         {{places[0], Says::noInodesForUsers}},
         1,
         places[1],
         {}},
        {"only root's reserve in the first place",
         {{places[0], Says::onlyRootsReserve}},
         1,
         places[1],
         {}},
        {"a first place that counts no inodes",
         {{places[0], Says::inodesUncounted}},
         6,
         places[0],
         {}},
        {"as many inodes as files asked for",
         {{places[0], Says::fewInodesForUsers, 6}},
         6,
         places[0],
         {}},
        {"one inode fewer", {{places[0], Says::fewInodesForUsers, 5}}, 6, places[1], {}},
        {"no new file anywhere",
         {{everywhere, Says::noInodesForUsers}},
         1,
         {},
         noFile,
         false,
         true},
        {"only root's reserve anywhere",
         {{everywhere, Says::onlyRootsReserve}},
         1,
         {},
         "0 bytes free",
         true,
         false},
        {"short of both anywhere",
         {{everywhere, Says::onlyRootsReserve}, {everywhere, Says::fewInodesForUsers, 2}},
         6,
         {},
         "0 bytes free, and only 2 new files can be made: 2 free inodes, 6 needed",
         true,
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::list<DiskFaults::Report> reports;
        for (const Reported& report : c.reports) {
            reports.emplace_back(report.where, report.says, report.inodes);
        }
        const AppPaths::Room room = AppPaths::temporaryWithRoom(100'000, c.files);
        EXPECT_EQ(room.path, c.expected);
        QStringList failures;
        for (const QString& place : places) {
            failures << place + " (" + c.why + ')';
        }
        EXPECT_EQ(room.failure, c.expected.isEmpty() ? failures.join(", ") : QString());
        EXPECT_EQ(room.lacksBytes, c.lacksBytes);
        EXPECT_EQ(room.lacksFiles, c.lacksFiles);
    }
}

// A start removes what runs that ended abruptly left in each of Lectoria's
// places (a folder in one too), all but what waits there; a place that is a
// link is not one of Lectoria's, and nothing it or a link in a place leads
// to is touched.
TEST_F(PrivateTemporaryTest, AStartEmptiesEachOfLectoriasPlacesAndNothingElse) {
    const QStringList places = AppPaths::temporaryPlaces();
    ASSERT_EQ(places.size(), 4);
    const QString elsewhere = root() + "/elsewhere";
    ASSERT_TRUE(QDir().mkpath(elsewhere + "/inside"));
    ASSERT_TRUE(writeBytes(elsewhere + "/left.mp3", "the user's"));
    ASSERT_TRUE(writeBytes(elsewhere + "/inside/left.mp3", "the user's"));
    ASSERT_TRUE(QDir().mkpath(dataDir() + "/Lectoria"));
    ASSERT_TRUE(QFile::link(elsewhere, places[3]));
    const QStringList folders = AppPaths::temporaryFolders(true);
    EXPECT_EQ(folders, places.mid(0, 3));
    QStringList kept;
    for (const QString& folder : folders) {
        ASSERT_TRUE(writeBytes(folder + "/left.mp3", "left by a kill"));
        ASSERT_TRUE(writeBytes(folder + "/.left", "left by a kill"));
        ASSERT_TRUE(QDir().mkpath(folder + "/run/deeper"));
        ASSERT_TRUE(writeBytes(folder + "/run/deeper/left.mp3", "left by a kill"));
        ASSERT_TRUE(QFile::link(elsewhere + "/inside", folder + "/linked"));
        ASSERT_TRUE(writeBytes(folder + "/waits.mp3", "a waiting podcast's"));
        kept << folder + "/waits.mp3";
    }
    const QMap<QString, QByteArray> users = entriesUnder(elsewhere);
    AppPaths::clearTemporary(kept);
    for (const QString& folder : folders) {
        EXPECT_EQ(QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System |
                                         QDir::NoDotAndDotDot),
                  QStringList{"waits.mp3"})
            << folder.toStdString();
    }
    EXPECT_EQ(entriesUnder(elsewhere), users);
    EXPECT_TRUE(QFileInfo(places[3]).isSymLink());
}

// A place whose folder another user may rename things in is not
// Lectoria's, whatever it holds: another user could put a link to the
// user's files in its place between a check and what follows. Such a place
// is neither used nor emptied, and the log says why.
TEST_F(PrivateTemporaryTest, APlaceAnotherUserCouldReplaceIsNeitherUsedNorEmptied) {
    const uid_t other = ::getuid() + 4242;
    const struct {
        const char* name;
        bool runtime; // the runtime folder, else $TMPDIR
        mode_t mode;
        uid_t owner;
        gid_t group;
        bool used;
        QString why; // %1: the folder
    } cases[] = {
        {"a shared folder without the sticky bit", false, 0777, ::getuid(), ::getgid(), false,
         "other users may write in %1, which has no sticky bit"},
        {"a shared folder with it", false, 01777, ::getuid(), ::getgid(), true, {}},
        {"a folder another group may write in", false, 0775, ::getuid(), ::getgid() + 4242, false,
         "other users may write in %1, which has no sticky bit"},
        {"a folder the user's own group may write in",
         false,
         0775,
         ::getuid(),
         ::getgid(),
         true,
         {}},
        {"another user's folder", false, 0755, other, ::getgid(), false, "%1 is another user's"},
        {"a runtime folder others may write in", true, 0777, ::getuid(), ::getgid(), false,
         "other users may write in %1, which has no sticky bit"},
        {"another user's runtime folder", true, 0755, other, ::getgid(), false,
         "%1 is another user's"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Singletons::destroyAll();
        const QString folder = root() + "/folder-" + QString::number(&c - cases);
        ASSERT_TRUE(QDir().mkpath(folder));
        setEnv(c.runtime ? "XDG_RUNTIME_DIR" : "TMPDIR", QFile::encodeName(folder));
        const QString place = AppPaths::temporaryPlaces()[c.runtime ? 1 : 0];
        ASSERT_EQ(QFileInfo(place).absolutePath(), folder);
        // Lectoria's own, from an earlier start, before the folder changed hands.
        ASSERT_EQ(::mkdir(QFile::encodeName(place).constData(), 0700), 0);
        ASSERT_TRUE(writeBytes(place + "/left.mp3", "left by a kill"));
        ASSERT_EQ(::chown(QFile::encodeName(folder).constData(), c.owner, c.group), 0);
        ASSERT_EQ(::chmod(QFile::encodeName(folder).constData(), c.mode), 0);
        {
            ModesBind modes;
            LogCapture log;
            EXPECT_EQ(AppPaths::temporaryFolders(true).contains(place), c.used);
            EXPECT_EQ(AppPaths::temporary() == place, c.used && !c.runtime);
            AppPaths::clearTemporary();
            EXPECT_EQ(QFileInfo::exists(place + "/left.mp3"), !c.used);
            if (!c.used) {
                const QString line = "⚠️ Left " + place + " as it is: " + c.why.arg(folder);
                EXPECT_TRUE(log.hasConsoleLine(line))
                    << line.toStdString() << "\n"
                    << log.consoleLines().join('\n').toStdString();
            }
        }
        EXPECT_EQ(modeOf(folder), c.mode);
        ::chown(QFile::encodeName(folder).constData(), ::getuid(), ::getgid());
        ::chmod(QFile::encodeName(folder).constData(), 0700);
    }
}

// A place of Lectoria's that is there already, open to others (an earlier
// folder, a loose umask), is made the owner's alone by whatever uses it: it
// is ours, so it is taken back rather than given up.
TEST_F(PrivateTemporaryTest, APlaceOfOursOpenToOthersIsMadeTheOwnersAlone) {
    const struct {
        const char* name;
        std::function<void()> use;
    } cases[] = {
        {"the folder for temporary files", [] { AppPaths::temporary(); }},
        {"the list of places", [] { AppPaths::temporaryFolders(false); }},
        {"the emptying at start", [] { AppPaths::clearTemporary(); }},
        {"a write", [] { AppPaths::writeTemporary("bytes", "answer.mp3"); }},
    };
    const QString place = AppPaths::temporaryPlaces().first();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QDir(place).removeRecursively();
        ASSERT_EQ(::mkdir(QFile::encodeName(place).constData(), 0755), 0);
        ASSERT_EQ(::chmod(QFile::encodeName(place).constData(), 0755), 0);
        c.use();
        EXPECT_EQ(modeOf(place), 0700);
    }
}

// What is removed from a place is removed there, through a handle on the
// place itself: another user who swaps the place for a link to the user's
// files just before a removal removes nothing of theirs, whether the start
// empties the place or a write without room is taken back.
TEST_F(PrivateTemporaryTest, APlaceSwappedForALinkMeanwhileLeadsNoRemovalAstray) {
    const QString documents = homeDir() + "/Documents";
    const QString place = AppPaths::temporaryPlaces().first();
    const QString moved = place + ".moved";
    const struct {
        const char* name;
        QString removed; // the name removed first
        std::function<void()> act;
    } cases[] = {
        {"the emptying at start", "left.mp3", [] { AppPaths::clearTemporary(); }},
        {"a write without room taken back", "answer.mp3",
         [] {
             DiskFaults::Scope full(DiskFaults::Fault::noSpace, "answer.mp3",
                                    DiskFaults::Match::atEnd);
             AppPaths::writeTemporary("the answer", "answer.mp3");
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QFile::remove(place);
        QDir(place).removeRecursively();
        QDir(moved).removeRecursively();
        QDir(documents).removeRecursively();
        ASSERT_TRUE(QDir().mkpath(documents));
        for (const char* name : {"left.mp3", "answer.mp3", "notes.txt"}) {
            ASSERT_TRUE(writeBytes(documents + '/' + name, "the user's"));
        }
        ASSERT_EQ(AppPaths::temporary(), place);
        ASSERT_TRUE(writeBytes(place + "/left.mp3", "left by a kill"));
        ASSERT_TRUE(writeBytes(place + "/other.mp3", "left by a kill"));
        const QMap<QString, QByteArray> users = entriesUnder(documents);
        {
            DiskFaults::BeforeRemoval swap(c.removed, [&] {
                ASSERT_EQ(::rename(QFile::encodeName(place).constData(),
                                   QFile::encodeName(moved).constData()),
                          0);
                ASSERT_TRUE(QFile::link(documents, place));
            });
            c.act();
            EXPECT_TRUE(swap.ran());
        }
        EXPECT_EQ(entriesUnder(documents), users);
        EXPECT_FALSE(QFileInfo::exists(moved + '/' + c.removed)) << "removed where it was";
    }
}

} // namespace
