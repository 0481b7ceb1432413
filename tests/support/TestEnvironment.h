#pragma once

#include <gtest/gtest.h>

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>
#include <QTemporaryDir>

#include <memory>
#include <optional>
#include <sys/types.h>

// The file system a path lies on (its device number); 0 when there is none.
dev_t deviceOf(const QString& path);

// A test with a private home: HOME, XDG_CONFIG_HOME, XDG_DATA_HOME,
// XDG_CACHE_HOME, XDG_RUNTIME_DIR and TMPDIR point into a fresh temporary
// folder, and every process-wide service starts anew.
class IsolatedTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    QString root() const;
    QString homeDir() const;
    QString configDir() const;
    QString dataDir() const;
    // XDG_CACHE_HOME (not made here).
    QString cacheHomeDir() const;
    QString tempDir() const;
    // XDG_RUNTIME_DIR, 0700.
    QString runtimeDir() const;
    QString downloadsDir() const;

    // Sets (or, with a null value, unsets) an environment variable until the
    // test ends.
    void setEnv(const char* name, const QByteArray& value);
    void unsetEnv(const char* name);

private:
    std::unique_ptr<QTemporaryDir> m_root;
    QList<QPair<QByteArray, std::optional<QByteArray>>> m_savedEnv;
};
