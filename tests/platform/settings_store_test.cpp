#include "platform/IniText.h"
#include "platform/UserDefaults.h"
#include "support/DiskFaults.h"
#include "support/FileSizeLimit.h"
#include "support/LogCapture.h"
#include "support/StoreFaults.h"
#include "support/TestEnvironment.h"
#include "support/Wait.h"

#include <gtest/gtest.h>

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QSettings>

namespace {

QByteArray contents(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

bool writeFile(const QString& path, const QByteArray& bytes) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

class SettingsStoreTest : public IsolatedTest {
protected:
    QString path() const { return configDir() + QStringLiteral("/Lectoria/Lectoria.conf"); }
    QStringList damagedCopies() const {
        return QDir(configDir() + QStringLiteral("/Lectoria"))
            .entryList({QStringLiteral("Lectoria.conf.damaged-*")}, QDir::Files);
    }
};

// What QSettings reads back from our text is what it reads back from its own.
TEST_F(SettingsStoreTest, TheFileIsQtsOwnIniFormat) {
    QByteArray allBytes;
    for (int b = 0; b < 256; ++b) {
        allBytes += static_cast<char>(b);
    }
    const QList<std::pair<QString, QVariant>> values = {
        {"flag", true},
        {"off", false},
        {"rate", 1.75},
        {"count", qint64(1) << 40},
        {"negative", -3},
        {"plain", "hello"},
        {"punctuated", "a, b = c; d"},
        {"spaced", "  both ends  "},
        {"leading", "  lead"},
        {"trailing", "trail  "},
        {"semicolon", "x; y"},
        {"quoted", "say \"hi\" \\ back"},
        {"lines", "one\ntwo\r\tthree"},
        {"at", "@ByteArray(not really)"},
        {"nul", QString("a") + QChar(0) + "9b"},
        {"nul then octal", QString("a") + QChar(0) + "7"},
        {"unicode", "Grüße, 日本語 😀"},
        {"empty", ""},
        {"json", QByteArray(R"({"k":[1,2],"t":"é"})")},
        {"bytes", allBytes},
        {"emptyBytes", QByteArray("")},
        {"list", QStringList{"a", "b,c", ""}},
        {"single", QStringList{"only"}},
        {"emptyList", QStringList{}},
        {"when", QDateTime(QDate(2025, 3, 1), QTime(10, 15, 30), Qt::UTC)},
        {"key with spaces/and ünïcode", "grouped"},
        {"group/inner/deep", 7},
        {"General/x", "general section"},
        {"%percent", "p"},
    };
    const QString ours = root() + QStringLiteral("/ours.conf");
    const QString written = root() + QStringLiteral("/written.conf");
    // Read under another name: QSettings keeps what it wrote in memory.
    const QString theirs = root() + QStringLiteral("/theirs.conf");
    QMap<QString, QVariant> map;
    {
        QSettings qt(written, QSettings::IniFormat);
        for (const auto& [key, value] : values) {
            qt.setValue(key, value);
            map.insert(key, value);
        }
    }
    ASSERT_TRUE(QFile::copy(written, theirs));
    ASSERT_TRUE(writeFile(ours, IniText::write(map)));

    QSettings readOurs(ours, QSettings::IniFormat);
    QSettings readTheirs(theirs, QSettings::IniFormat);
    EXPECT_EQ(readOurs.status(), QSettings::NoError);
    EXPECT_EQ(readOurs.allKeys(), readTheirs.allKeys());
    for (const QString& key : readTheirs.allKeys()) {
        EXPECT_EQ(readOurs.value(key), readTheirs.value(key)) << key.toStdString();
    }
}

// Texts of one size read one after the other each give their own values.
TEST(IniTextTest, EachTextIsReadAfresh) {
    for (int i = 0; i < 3; ++i) {
        for (const char* value : {"1", "2"}) {
            const auto read = IniText::read(QByteArray("[General]\na=") + value + '\n');
            ASSERT_TRUE(read);
            EXPECT_EQ(read->values.value("a").toString(), QString::fromLatin1(value));
        }
    }
}

TEST_F(SettingsStoreTest, AFullDiskKeepsTheOldFileAndSaysSo) {
    const QByteArray history(40'000, 'h');
    {
        UserDefaults defaults(path());
        defaults.set("ttsUsageLogs", history);
        defaults.set("onboardingCompleted", true);
        ASSERT_TRUE(defaults.synchronize());
    }
    const QByteArray good = contents(path());
    {
        UserDefaults reread(path());
        ASSERT_EQ(reread.data("ttsUsageLogs"), history);
        ASSERT_TRUE(reread.boolValue("onboardingCompleted"));
    }
    LogCapture log;
    UserDefaults defaults(path());
    {
        FileSizeLimit fullDisk(20'480);
        defaults.set("ttsUsageLogs", history + QByteArray(1000, 'n'));
        EXPECT_FALSE(defaults.synchronize());
        // Looked at while the disk is still full: once there is room, the
        // save the change queued may store it at any moment, as it should.
        EXPECT_EQ(contents(path()), good);
    }
    EXPECT_EQ(log.consoleLines().filter("❌ Could not save the settings to ").size(), 1)
        << log.consoleLines().join('\n').toStdString();
    // With room again, the change is saved after all.
    EXPECT_TRUE(defaults.synchronize());
    EXPECT_EQ(UserDefaults(path()).data("ttsUsageLogs"), history + QByteArray(1000, 'n'));
}

TEST_F(SettingsStoreTest, AnUnreadableFileIsKeptAsideBeforeItIsReplaced) {
    const QByteArray garbage = "\x01\x02 this is [not an ini file\nno equals sign here\n";
    ASSERT_TRUE(writeFile(path(), garbage));
    LogCapture log;
    {
        UserDefaults defaults(path());
        defaults.set("hasLaunchedBefore", true);
    }
    ASSERT_EQ(damagedCopies().size(), 1);
    EXPECT_EQ(contents(QFileInfo(path()).absolutePath() + u'/' + damagedCopies().first()), garbage);
    EXPECT_EQ(log.consoleLines()
                  .filter("⚠️ The settings file is damaged (it is not in the settings format)")
                  .size(),
              1);
    EXPECT_TRUE(UserDefaults(path()).boolValue("hasLaunchedBefore"));
}

TEST_F(SettingsStoreTest, ASettingsPathThatIsNoFileIsAnError) {
    ASSERT_TRUE(QDir().mkpath(path()));
    LogCapture log;
    UserDefaults defaults(path());
    defaults.set("flag", true);
    EXPECT_TRUE(defaults.boolValue("flag")) << "the value lives on for this run";
    EXPECT_EQ(log.consoleLines()
                  .filter(QRegularExpression(
                      "^❌ The settings file .* cannot be read \\(it is not a regular file\\)"))
                  .size(),
              1);
    EXPECT_TRUE(QFileInfo(path()).isDir());
}

// A file cut short, or holding JSON that does not decode, is read as far as
// it goes and kept aside before a save replaces it; a whole one is not.
TEST_F(SettingsStoreTest, ADamagedFileIsKeptAsideAndSaidSo) {
    const QByteArray history = R"([{"id":1},{"id":2},{"id":3},{"id":4},{"id":5}])";
    QMap<QString, QVariant> values{
        {"onboardingCompleted", true}, {"ttsUsageLogs", history}, {"zlast", "last line"}};
    const QByteArray whole = IniText::write(values);
    values.insert("downloadBookmark", QByteArray("/home/someone/[Downloads"));
    values.insert("title", "[not JSON, and text]");
    values.insert("emptyData", QByteArray());
    const QByteArray others = IniText::write(values);
    values.insert("ttsUsageLogs", history.left(30));
    const QByteArray cutValue = IniText::write(values);
    struct Case {
        const char* name;
        QByteArray text;
        const char* damage; // none for a whole file
    };
    const Case cases[] = {
        {"whole", whole, nullptr},
        {"empty", "", nullptr},
        {"data that is no JSON, text that looks like it", others, nullptr},
        {"cut in the history", whole.left(whole.indexOf("ttsUsageLogs") + 40),
         "it ends in the middle of a line"},
        {"cut in the last key", whole.left(whole.indexOf("zlast") + 3),
         "it ends in the middle of a line"},
        {"history whose JSON is cut", cutValue, "the value of \"ttsUsageLogs\" is not valid JSON"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QDir(configDir()).removeRecursively();
        ASSERT_TRUE(writeFile(path(), c.text));
        LogCapture log;
        {
            UserDefaults defaults(path());
            defaults.set("hasLaunchedBefore", true);
        }
        if (!c.damage) {
            EXPECT_TRUE(damagedCopies().isEmpty());
            EXPECT_TRUE(log.consoleLines().isEmpty())
                << log.consoleLines().join('\n').toStdString();
            continue;
        }
        ASSERT_EQ(damagedCopies().size(), 1);
        EXPECT_EQ(contents(QFileInfo(path()).absolutePath() + u'/' + damagedCopies().first()),
                  c.text);
        EXPECT_EQ(
            log.consoleLines()
                .filter(QStringLiteral("⚠️ The settings file is damaged (%1); kept a copy as ")
                            .arg(QString::fromUtf8(c.damage)))
                .size(),
            1)
            << log.consoleLines().join('\n').toStdString();
        // What could be read lives on beside the change.
        UserDefaults reread(path());
        EXPECT_TRUE(reread.boolValue("onboardingCompleted"));
        EXPECT_TRUE(reread.boolValue("hasLaunchedBefore"));
    }
}

// A damaged file that could not be kept aside is never replaced: the settings
// live in memory for the session. Damage seen on reading, and in a value at
// the first save.
TEST_F(SettingsStoreTest, ADamagedFileThatCannotBeKeptAsideIsNeverReplaced) {
    const auto text = [](const QByteArray& history) {
        return IniText::write({{"onboardingCompleted", true}, {"ttsUsageLogs", history}});
    };
    const QByteArray cut = text(R"([{"id":1}])").chopped(3);
    const QByteArray cutValue = text(R"([{"id":)");
    for (const QByteArray& damaged : {cut, cutValue}) {
        SCOPED_TRACE(damaged.toStdString());
        QDir(configDir()).removeRecursively();
        ASSERT_TRUE(writeFile(path(), damaged));
        LogCapture log;
        {
            // No copy reaches the disk.
            DiskFaults::Scope noCopies(DiskFaults::Fault::failingSync, QStringLiteral(".damaged-"));
            UserDefaults defaults(path());
            defaults.set("hasLaunchedBefore", true);
            defaults.synchronize();
            EXPECT_TRUE(defaults.boolValue("hasLaunchedBefore"));
        }
        EXPECT_EQ(contents(path()), damaged);
        EXPECT_TRUE(damagedCopies().isEmpty());
        EXPECT_EQ(log.consoleLines().filter("could not be kept aside").size(), 1)
            << log.consoleLines().join('\n').toStdString();
    }
}

// A file that cannot be read is never replaced: the settings live in memory
// for the session, and the log says why.
TEST_F(SettingsStoreTest, AFileThatCannotBeReadIsNeverReplaced) {
    for (const StoreFault fault : {StoreFault::noPermission, StoreFault::pipe}) {
        SCOPED_TRACE(nameOf(fault));
        QDir(configDir()).removeRecursively();
        const QByteArray stored = "[General]\nonboardingCompleted=true\n";
        ASSERT_TRUE(writeFile(path(), stored));
        ASSERT_TRUE(makeUnreadable(path(), fault));
        ModesBind modes;
        LogCapture log;
        {
            UserDefaults defaults(path());
            defaults.set("hasLaunchedBefore", true);
            EXPECT_TRUE(defaults.boolValue("hasLaunchedBefore"))
                << "the value lives on for this run";
            defaults.synchronize();
        }
        EXPECT_TRUE(faultStays(path(), fault));
        if (fault == StoreFault::noPermission) {
            EXPECT_EQ(bytesOf(path()), stored);
        }
        EXPECT_TRUE(damagedCopies().isEmpty());
        EXPECT_EQ(log.consoleLines()
                      .filter(QRegularExpression(
                          "^❌ The settings file .* cannot be read \\(.+\\): settings are kept in "
                          "memory for this session and the file is left as it is$"))
                      .size(),
                  1)
            << log.consoleLines().join('\n').toStdString();
    }
}

// The settings hold the usage history and the account: the file and the
// folder made for it are the owner's alone, an older file open to others
// too, whether or not the session saves. A folder Lectoria did not make
// keeps its mode.
TEST_F(SettingsStoreTest, TheFileAndItsFolderAreTheOwnersAlone) {
    const QString folder = QFileInfo(path()).absolutePath();
    {
        UserDefaults defaults(path());
        defaults.set("userEmail", "someone@example.com");
        ASSERT_TRUE(defaults.synchronize());
    }
    EXPECT_EQ(modeOf(path()), 0600);
    EXPECT_EQ(modeOf(folder), 0700);

    ASSERT_EQ(::chmod(QFile::encodeName(path()).constData(), 0644), 0);
    ASSERT_EQ(::chmod(QFile::encodeName(folder).constData(), 0755), 0);
    {
        UserDefaults defaults(path());
        defaults.set("userEmail", "other@example.com");
        ASSERT_TRUE(defaults.synchronize());
    }
    EXPECT_EQ(modeOf(path()), 0600);
    EXPECT_EQ(modeOf(folder), 0755);

    // Read and left unchanged, as by a session that only reads it.
    for (const mode_t mode : {0644, 0640, 0604, 0660}) {
        SCOPED_TRACE(QString::number(mode, 8).toStdString());
        ASSERT_EQ(::chmod(QFile::encodeName(path()).constData(), mode), 0);
        { UserDefaults defaults(path()); }
        EXPECT_EQ(modeOf(path()), 0600);
    }
}

// A settings folder or file the user made read-only is left as it is, mode
// and all: the settings live in memory for the session, and the log says
// why, once.
TEST_F(SettingsStoreTest, AFolderOrFileMadeReadOnlyIsLeftAsItIs) {
    const QString folder = QFileInfo(path()).absolutePath();
    const QString folderMessage =
        "^❌ The settings folder .* cannot be written \\(Permission denied\\): settings are kept "
        "in memory for this session and the folder is left as it is$";
    const QString fileMessage =
        "^❌ The settings file .* is not writable: settings will not be saved$";
    struct Case {
        const char* name;
        mode_t folderMode;
        mode_t fileMode; // 0: no file
        mode_t fileModeAfter;
        QString message;
    };
    const Case cases[] = {
        {"a read-only folder with a file", 0500, 0644, 0644, folderMessage},
        {"a read-only folder without one", 0500, 0, 0, folderMessage},
        {"a read-only file", 0700, 0444, 0444, fileMessage},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QDir(folder).removeRecursively();
        ASSERT_TRUE(QDir().mkpath(folder));
        const QByteArray stored = "[General]\nonboardingCompleted=true\n";
        if (c.fileMode != 0) {
            ASSERT_TRUE(writeFile(path(), stored));
            ASSERT_EQ(::chmod(QFile::encodeName(path()).constData(), c.fileMode), 0);
        }
        ASSERT_EQ(::chmod(QFile::encodeName(folder).constData(), c.folderMode), 0);
        LogCapture log;
        {
            ModesBind modes;
            UserDefaults defaults(path());
            EXPECT_EQ(defaults.boolValue("onboardingCompleted"), c.fileMode != 0);
            defaults.set("hasLaunchedBefore", true);
            defaults.set("userEmail", "someone@example.com");
            EXPECT_TRUE(defaults.boolValue("hasLaunchedBefore"))
                << "the value lives on for this run";
            defaults.synchronize();
        }
        EXPECT_EQ(modeOf(folder), c.folderMode);
        EXPECT_EQ(QDir(folder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
                  c.fileMode != 0 ? QStringList{"Lectoria.conf"} : QStringList());
        if (c.fileMode != 0) {
            EXPECT_EQ(contents(path()), stored);
            EXPECT_EQ(modeOf(path()), c.fileModeAfter);
        }
        EXPECT_EQ(log.consoleLines().filter(QRegularExpression(c.message)).size(), 1)
            << log.consoleLines().join('\n').toStdString();
        EXPECT_EQ(log.consoleLines().size(), 1) << log.consoleLines().join('\n').toStdString();
        ::chmod(QFile::encodeName(folder).constData(), 0700);
    }
}

// A settings file the user keeps elsewhere through a link (a folder of
// dotfiles) is read and saved there, and the link stays; the file there is
// made the owner's alone. A link to a file not made yet makes it there.
TEST_F(SettingsStoreTest, AFileKeptThroughALinkIsSavedWhereItLeads) {
    const QString dotfiles = homeDir() + "/dotfiles/lectoria";
    const QString real = dotfiles + "/settings.ini";
    for (const bool made : {true, false}) {
        SCOPED_TRACE(made ? "a link to a file" : "a link to a file not made yet");
        QDir(dotfiles).removeRecursively();
        QFile::remove(path());
        ASSERT_TRUE(QDir().mkpath(dotfiles));
        ASSERT_TRUE(QDir().mkpath(QFileInfo(path()).absolutePath()));
        if (made) {
            ASSERT_TRUE(writeFile(real, "[General]\nonboardingCompleted=true\n"));
            ASSERT_EQ(::chmod(QFile::encodeName(real).constData(), 0644), 0);
        }
        ASSERT_TRUE(QFile::link(real, path()));
        {
            UserDefaults defaults(path());
            EXPECT_EQ(defaults.boolValue("onboardingCompleted"), made);
            defaults.set("userEmail", "someone@example.com");
            ASSERT_TRUE(defaults.synchronize());
        }
        EXPECT_EQ(QFileInfo(path()).symLinkTarget(), real);
        EXPECT_EQ(modeOf(real), 0600);
        EXPECT_EQ(QDir(dotfiles).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
                  QStringList{"settings.ini"});
        EXPECT_EQ(UserDefaults(path()).string("userEmail"), "someone@example.com");
        const QSettings qt(real, QSettings::IniFormat);
        EXPECT_EQ(qt.value("userEmail").toString(), "someone@example.com");
        EXPECT_EQ(qt.value("onboardingCompleted").isValid(), made);
    }
}

// A save runs on the store's own thread, and the changes made while one is
// under way go together in the next: the caller never waits for the disk.
TEST_F(SettingsStoreTest, ChangesAreSavedTogetherOffTheCallersThread) {
    UserDefaults defaults(path());
    DiskFaults::SyncGate gate(QStringLiteral("Lectoria.conf"));
    defaults.set("first", 1);
    ASSERT_TRUE(waitUntil([&] { return gate.syncs() == 1; })) << "no save began";
    // The save is held at its fsync meanwhile.
    for (int i = 0; i < 20; ++i) {
        defaults.set("pendingTTSUsageLogs", QByteArray::number(i));
    }
    EXPECT_EQ(gate.syncs(), 1);
    gate.release();
    ASSERT_TRUE(waitUntil([&] { return gate.syncs() == 2; }));
    ASSERT_TRUE(defaults.synchronize());
    EXPECT_EQ(gate.syncs(), 2) << "the twenty changes went in one save";
    EXPECT_EQ(gate.syncsOnOwnThread(), 0) << "a save was made on the caller's thread";
    EXPECT_EQ(UserDefaults(path()).data("pendingTTSUsageLogs"), QByteArray("19"));
}

} // namespace
