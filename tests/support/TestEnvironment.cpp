/*
 * Gives each IsolatedTest its own temporary tree and points the home, XDG and TMPDIR variables
 * into it for the test's length. SetUp makes the folders, sets the variables through setEnv, which
 * records each earlier value, and then destroys the process-wide singletons so that they are built
 * again against the new paths. TearDown destroys them again before putting the variables back, so
 * no service outlives the tree it was built on.
 */
#include "support/TestEnvironment.h"

#include "core/Singletons.h"

#include <QDir>
#include <QFile>

#include <sys/stat.h>

void IsolatedTest::SetUp() {
    // Created under the original temporary folder, before TMPDIR moves.
    m_root = std::make_unique<QTemporaryDir>();
    ASSERT_TRUE(m_root->isValid());
    // The list has no "cache", so cacheHomeDir() names a folder that does not exist until some
    // code creates it.
    for (const char* sub : {"home", "home/Downloads", "config", "data", "tmp", "runtime"}) {
        ASSERT_TRUE(QDir(m_root->path()).mkpath(QString::fromLatin1(sub)));
    }
    // As the session's runtime folder is: the user's alone.
    ASSERT_EQ(::chmod(QFile::encodeName(runtimeDir()).constData(), 0700), 0);
    setEnv("HOME", homeDir().toUtf8());
    setEnv("XDG_CONFIG_HOME", configDir().toUtf8());
    setEnv("XDG_DATA_HOME", dataDir().toUtf8());
    setEnv("XDG_CACHE_HOME", cacheHomeDir().toUtf8());
    setEnv("TMPDIR", tempDir().toUtf8());
    setEnv("XDG_RUNTIME_DIR", runtimeDir().toUtf8());
    // Runs after the variables change, so each singleton built later reads the private paths
    // rather than those of an earlier test.
    Singletons::destroyAll();
}

void IsolatedTest::TearDown() {
    // Runs before the variables are restored and before the tree is removed, so no service is torn
    // down after its folders are gone.
    Singletons::destroyAll();
    // Restored newest first: a name set twice, first to A and then to B, goes back to A and then
    // to its value from before the test.
    for (auto it = m_savedEnv.crbegin(); it != m_savedEnv.crend(); ++it) {
        if (it->second) {
            qputenv(it->first.constData(), *it->second);
        } else {
            qunsetenv(it->first.constData());
        }
    }
    m_savedEnv.clear();
    // Deleting the QTemporaryDir removes the whole tree, with everything the test wrote into it.
    m_root.reset();
}

QString IsolatedTest::root() const {
    return m_root->path();
}

QString IsolatedTest::homeDir() const {
    return root() + QStringLiteral("/home");
}

QString IsolatedTest::configDir() const {
    return root() + QStringLiteral("/config");
}

QString IsolatedTest::dataDir() const {
    return root() + QStringLiteral("/data");
}

QString IsolatedTest::cacheHomeDir() const {
    return root() + QStringLiteral("/cache");
}

QString IsolatedTest::tempDir() const {
    return root() + QStringLiteral("/tmp");
}

QString IsolatedTest::runtimeDir() const {
    return root() + QStringLiteral("/runtime");
}

QString IsolatedTest::downloadsDir() const {
    return homeDir() + QStringLiteral("/Downloads");
}

void IsolatedTest::setEnv(const char* name, const QByteArray& value) {
    // An unset variable is recorded as an empty optional, so TearDown unsets it again rather than
    // setting it to an empty value.
    std::optional<QByteArray> previous;
    if (qEnvironmentVariableIsSet(name)) {
        previous = qgetenv(name);
    }
    m_savedEnv.append({QByteArray(name), previous});
    qputenv(name, value);
}

void IsolatedTest::unsetEnv(const char* name) {
    std::optional<QByteArray> previous;
    if (qEnvironmentVariableIsSet(name)) {
        previous = qgetenv(name);
    }
    m_savedEnv.append({QByteArray(name), previous});
    qunsetenv(name);
}

// Any stat failure, such as a missing path, gives 0.
dev_t deviceOf(const QString& path) {
    struct stat info {};
    return ::stat(QFile::encodeName(path).constData(), &info) == 0 ? info.st_dev : 0;
}
