/*
 * Checks the settings store against QSettings and against failures. The first test writes the same
 * values through QSettings and through IniText::write, then requires both files to read back
 * alike. The other tests drive UserDefaults through a save that cannot fit, a file it cannot
 * parse, a directory sitting where the file belongs, and a burst of changes whose saving must be
 * deferred. Every path lies under the isolated test's config folder, so each test starts with no
 * settings file.
 */
#include "platform/IniText.h"
#include "platform/UserDefaults.h"
#include "support/FileSizeLimit.h"
#include "support/LogCapture.h"
#include "support/TestEnvironment.h"

#include <gtest/gtest.h>

#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QRegularExpression>
#include <QSettings>

namespace {

// An unopenable or missing file yields an empty array, so comparing against it does not throw; it
// just compares as empty bytes.
QByteArray contents(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Parent folders are created first. The result is true only when the open succeeds and every byte
// was written.
bool writeFile(const QString& path, const QByteArray& bytes) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

class SettingsStoreTest : public IsolatedTest {
protected:
    QString path() const { return configDir() + QStringLiteral("/Lectoria/Lectoria.conf"); }
    // Only files beside the settings file whose names extend it with the damaged- suffix count;
    // the unreadable-file test expects exactly one.
    QStringList damagedCopies() const {
        return QDir(configDir() + QStringLiteral("/Lectoria"))
            .entryList({QStringLiteral("Lectoria.conf.damaged-*")}, QDir::Files);
    }
};

// What QSettings reads back from our text is what it reads back from its own.
TEST_F(SettingsStoreTest, TheFileIsQtsOwnIniFormat) {
    // All 256 byte values, NUL and non-ASCII included, so the byte-array round trip covers every
    // byte.
    QByteArray allBytes;
    for (int b = 0; b < 256; ++b) {
        allBytes += static_cast<char>(b);
    }
    // Each entry exercises an INI encoding rule: types, separators and quotes in values, edge
    // whitespace, control characters, an @ prefix, NUL, non-BMP text, empty values and lists,
    // nested groups, a General section and a percent sign in a key.
    const QList<std::pair<QString, QVariant>> values = {
        {"flag", true},
        {"off", false},
        {"rate", 1.75},
        {"count", qint64(1) << 40},
        {"negative", -3},
        {"plain", "hello"},
        {"punctuated", "a, b = c; d"},
        {"spaced", "  both ends  "},
        {"quoted", "say \"hi\" \\ back"},
        {"lines", "one\ntwo\r\tthree"},
        {"at", "@ByteArray(not really)"},
        {"nul", QString("a") + QChar(0) + "9b"},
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
    // IniText::write takes a map, so the same pairs are collected here as they are set.
    QMap<QString, QVariant> map;
    {
        // The scope ends before the copy so QSettings flushes its file on destruction.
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
    // Comparing the key sets first catches a key that our writer drops or adds.
    EXPECT_EQ(readOurs.allKeys(), readTheirs.allKeys());
    for (const QString& key : readTheirs.allKeys()) {
        EXPECT_EQ(readOurs.value(key), readTheirs.value(key)) << key.toStdString();
    }
}

TEST_F(SettingsStoreTest, AFullDiskKeepsTheOldFileAndSaysSo) {
    // 40,000 bytes make the saved file larger than the 20,480-byte limit set below, so any rewrite
    // under that limit fails.
    const QByteArray history(40'000, 'h');
    {
        UserDefaults defaults(path());
        defaults.set("ttsUsageLogs", history);
        defaults.set("onboardingCompleted", true);
        ASSERT_TRUE(defaults.synchronize());
    }
    const QByteArray good = contents(path());
    LogCapture log;
    // This instance outlives the limit's scope, so its unsaved change can still be saved once room
    // returns.
    UserDefaults defaults(path());
    {
        FileSizeLimit fullDisk(20'480);
        defaults.set("ttsUsageLogs", history + QByteArray(1000, 'n'));
        EXPECT_FALSE(defaults.synchronize());
    }
    // Exactly one error line is expected for the failed save; on failure the whole console is
    // printed.
    EXPECT_EQ(log.consoleLines().filter("❌ Could not save the settings to ").size(), 1)
        << log.consoleLines().join('\n').toStdString();
    // The failed save must leave the earlier file byte for byte.
    EXPECT_EQ(contents(path()), good);
    {
        UserDefaults reread(path());
        EXPECT_EQ(reread.data("ttsUsageLogs"), history);
        EXPECT_TRUE(reread.boolValue("onboardingCompleted"));
    }
    // With room again, the change is saved after all.
    EXPECT_TRUE(defaults.synchronize());
    // The saved value is 40,000 plus 1,000 bytes, the change that could not be written before.
    EXPECT_EQ(UserDefaults(path()).data("ttsUsageLogs"), history + QByteArray(1000, 'n'));
}

TEST_F(SettingsStoreTest, AnUnreadableFileIsKeptAsideBeforeItIsReplaced) {
    const QByteArray garbage = "\x01\x02 this is [not an ini file\nno equals sign here\n";
    ASSERT_TRUE(writeFile(path(), garbage));
    LogCapture log;
    {
        // No synchronize is called: the change must reach the file when this instance is
        // destroyed, as the last check shows.
        UserDefaults defaults(path());
        defaults.set("hasLaunchedBefore", true);
    }
    ASSERT_EQ(damagedCopies().size(), 1);
    // The kept copy holds the original bytes unchanged.
    EXPECT_EQ(contents(QFileInfo(path()).absolutePath() + u'/' + damagedCopies().first()), garbage);
    EXPECT_EQ(log.consoleLines().filter("⚠️ The settings file could not be read").size(), 1);
    EXPECT_TRUE(UserDefaults(path()).boolValue("hasLaunchedBefore"));
}

TEST_F(SettingsStoreTest, ASettingsPathThatIsNoFileIsAnError) {
    // A directory is made at the settings file's own path, so no file can be written there.
    ASSERT_TRUE(QDir().mkpath(path()));
    LogCapture log;
    UserDefaults defaults(path());
    defaults.set("flag", true);
    EXPECT_TRUE(defaults.boolValue("flag")) << "the value lives on for this run";
    EXPECT_EQ(log.consoleLines()
                  .filter(QRegularExpression("^❌ The settings path .* is not a file"))
                  .size(),
              1);
    // The store leaves the directory in place.
    EXPECT_TRUE(QFileInfo(path()).isDir());
}

// With a long history a whole save takes long; a change must not wait for it.
TEST_F(SettingsStoreTest, ChangesAreSavedTogetherOffTheCallersThread) {
    UserDefaults defaults(path());
    // 30 MiB, 31,457,280 bytes, so that one full save takes measurable time.
    defaults.set("ttsUsageLogs", QByteArray(30 * 1024 * 1024, 'h'));
    QElapsedTimer clock;
    clock.start();
    ASSERT_TRUE(defaults.synchronize());
    const qint64 oneSave = clock.elapsed();

    clock.restart();
    // Twenty changes to one key; only the last, "19", has to reach the file.
    for (int i = 0; i < 20; ++i) {
        defaults.set("pendingTTSUsageLogs", QByteArray::number(i));
    }
    const qint64 twentyChanges = clock.elapsed();
    // Saved on the spot, the twenty changes would take twenty saves; the
    // bound leaves a margin of five to that for a busy machine.
    EXPECT_LT(twentyChanges, 4 * oneSave) << "each change saved the whole file on the spot";

    // This flushes whatever the twenty changes left pending.
    ASSERT_TRUE(defaults.synchronize());
    EXPECT_EQ(UserDefaults(path()).data("pendingTTSUsageLogs"), QByteArray("19"));
}

} // namespace
