/*
 * Tests FileCopy::replacing and FileCopy::fitName. Two faults are injected: a failing final rename
 * and a small size limit. With either, a replacing copy must return a non-empty reason, leave the
 * destination's old bytes and leave no other file in Downloads. Once the faults are gone, the same
 * call must succeed and put the source in place. The name test checks that a stem plus suffix of
 * at most FileCopy::maxNameBytes UTF-8 bytes is kept, and that a longer one loses whole characters
 * from the stem's end.
 */
#include "core/FileCopy.h"
#include "support/DiskFaults.h"
#include "support/FileSizeLimit.h"
#include "support/TestEnvironment.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>

namespace {

class FileCopyTest : public IsolatedTest {
protected:
    QString source() const { return root() + QStringLiteral("/new.m4a"); }
    QString destination() const { return root() + QStringLiteral("/Downloads/kept.m4a"); }

    void SetUp() override {
        IsolatedTest::SetUp();
        // Downloads must exist before SetUp writes the destination into it, since QFile does not
        // create missing folders.
        ASSERT_TRUE(QDir(root()).mkpath(QStringLiteral("Downloads")));
        // A 64,000-byte source of 'n' differs from the destination in both size and content, so a
        // copy that gets through in whole or in part shows up.
        write(source(), QByteArray(64'000, 'n'));
        write(destination(), QByteArray("the user's old file"));
    }

    // ASSERT_* in a void helper returns only from the helper, but the failure is still recorded
    // against the running test.
    static void write(const QString& path, const QByteArray& bytes) {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        ASSERT_EQ(file.write(bytes), bytes.size());
    }

    static QByteArray contents(const QString& path) {
        QFile file(path);
        // A missing or unreadable file yields an empty array, so a destination that vanished fails
        // the comparison instead of stopping the test.
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    QStringList downloads() const {
        // QDir::Hidden makes dot-prefixed leftovers such as temporary copies count too;
        // QDir::Files leaves out subfolders and the "." and ".." entries.
        return QDir(root() + QStringLiteral("/Downloads")).entryList(QDir::Files | QDir::Hidden);
    }
};

// A copy that cannot be put in place is a failure, and the file it was to
// replace stays as it was, with nothing beside it.
TEST_F(FileCopyTest, AReplacingCopyThatCannotBeCompletedKeepsTheOldFile) {
    // Each case holds its fault object as a local inside its lambda, so the fault lasts exactly as
    // long as the copy and is gone before the checks run.
    struct Case {
        const char* name;
        std::function<std::optional<QString>()> copy;
    };
    const QList<Case> cases{
        {"the final rename fails",
         [&] {
             DiskFaults::Scope failing(DiskFaults::Fault::failingRename,
                                       QStringLiteral("kept.m4a"));
             return FileCopy::replacing(source(), destination());
         }},
        {"the disk fills",
         [&] {
             // A 16,384-byte limit is well below the 64,000-byte source, so the copy cannot be
             // written whole.
             FileSizeLimit fullDisk(16'384);
             return FileCopy::replacing(source(), destination());
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::optional<QString> reason = c.copy();
        ASSERT_TRUE(reason.has_value());
        EXPECT_FALSE(reason->isEmpty());
        EXPECT_EQ(contents(destination()), QByteArray("the user's old file"));
        // Exactly one entry means the failed attempt left no partial or temporary file beside the
        // kept one.
        EXPECT_EQ(downloads(), QStringList{QStringLiteral("kept.m4a")});
    }
    // With no fault in force the same call returns nullopt, so the earlier failures came from the
    // faults alone.
    EXPECT_FALSE(FileCopy::replacing(source(), destination()).has_value());
    EXPECT_EQ(contents(destination()), QByteArray(64'000, 'n'));
}

// The longest name the file systems take is kept whole; one byte more, and
// whole characters go from the end of the stem until it fits.
TEST(FileNameTest, ANameOfTheLongestLengthIsKeptWhole) {
    const QString tail = QStringLiteral(".mp3");
    const QString accented = QStringLiteral("\u00e9"); // two bytes
    // Worked numbers: 249 'a' plus the two-byte character is 251 bytes, and with ".mp3" that makes
    // 255, which is kept. With 250 'a' the total is 256, so the two-byte character is dropped
    // whole, giving 254 bytes rather than half a character.
    const struct {
        const char* name;
        QString stem;
        QString fitted;
    } cases[] = {
        {"255 bytes", QString(251, u'a'), QString(251, u'a') + tail},
        {"256 bytes", QString(252, u'a'), QString(251, u'a') + tail},
        {"255 bytes, a character of two at the end", QString(249, u'a') + accented,
         QString(249, u'a') + accented + tail},
        {"256 bytes, a character of two at the end", QString(250, u'a') + accented,
         QString(250, u'a') + tail},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QString fitted = FileCopy::fitName(c.stem, tail);
        EXPECT_EQ(fitted, c.fitted);
        // toUtf8 measures bytes, not QChar count, which is what the limit is about.
        EXPECT_LE(fitted.toUtf8().size(), FileCopy::maxNameBytes);
    }
}

} // namespace
