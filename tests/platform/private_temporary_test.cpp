#include "platform/AppPaths.h"
#include "support/TestEnvironment.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <sys/stat.h>
#include <unistd.h>

namespace {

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

    const QString folder = AppPaths::temporary();
    EXPECT_NE(folder, planted);
    EXPECT_EQ(fileMode(folder), 0700);
    AppPaths::clearTemporary();
    EXPECT_TRUE(QFile::exists(precious.fileName()));
}

} // namespace
