/*
 * Tests for the platform and core helpers: grapheme counting and prefixes, SHA-256 digests, the
 * user defaults store and how its path is shown, folders taken from the environment, folder
 * bookmarks, log routing and observer removal, posting work to the main thread, and the microphone
 * probe. Tests on PlatformTest use the folder and environment helpers of IsolatedTest. Several
 * tests change process-wide state: the environment, the standard output and error descriptors, Qt
 * logging filter rules and the Qt message handler. Each one puts that state back before it checks
 * results, so a failed expectation does not leak into later tests.
 */
#include "core/Graphemes.h"
#include "core/Log.h"
#include "core/MainThread.h"
#include "core/Sha256.h"
#include "platform/AppPaths.h"
#include "platform/FolderBookmark.h"
#include "platform/PermissionProbe.h"
#include "platform/UserDefaults.h"
#include "support/LogCapture.h"
#include "support/TestEnvironment.h"
#include "support/Wait.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QThread>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <future>
#include <thread>
#include <unistd.h>

namespace {

// Adds nothing to IsolatedTest. It exists so the TEST_F cases below get that fixture's isolated
// folders and its setEnv and unsetEnv.
class PlatformTest : public IsolatedTest {};

// One row of the grapheme table: the expected count for text, and the expected result of taking
// the first prefixLength graphemes.
struct GraphemeCase {
    const char* name;
    QString text;
    qsizetype count;
    qsizetype prefixLength;
    QString prefix;
};

// Two code units, e plus a combining acute, forming one grapheme. So "caf" + decomposedE + "!" is
// six code units but counts as 5.
const QString decomposedE = QStringLiteral("e\u0301");                // é
// Four people joined by zero-width joiners: many code units, one grapheme.
const QString familyEmoji = QStringLiteral("👩\u200D👩\u200D👧\u200D👦"); // one family
// Four regional indicators that must pair into two flags, not merge into one or split into four.
const QString twoFlags = QStringLiteral("🇫🇷🇩🇪");                      // two flags
// A base emoji plus a skin-tone modifier, counted as one grapheme.
const QString skinTone = QStringLiteral("👍🏽");

} // namespace

TEST(GraphemesTest, CountsAndPrefixesUserPerceivedCharacters) {
    // "prefix longer than text" shows that prefix stops at the end of the text. "crlf is one"
    // counts a, \r\n and b as 3, so a prefix of 2 ends after \r\n.
    const GraphemeCase cases[] = {
        {"empty", "", 0, 3, ""},
        {"ascii", "hello", 5, 3, "hel"},
        {"prefix longer than text", "hi", 2, 10, "hi"},
        {"zero prefix", "hi", 2, 0, ""},
        {"decomposed accent", "caf" + decomposedE + "!", 5, 4, "caf" + decomposedE},
        {"family emoji", familyEmoji + "x", 2, 1, familyEmoji},
        {"two flags", twoFlags, 2, 1, QStringLiteral("🇫🇷")},
        {"skin tone", skinTone + skinTone, 2, 1, skinTone},
        {"crlf is one", "a\r\nb", 3, 2, "a\r\n"},
    };
    for (const GraphemeCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Graphemes::count(c.text), c.count);
        EXPECT_EQ(Graphemes::prefix(c.text, c.prefixLength), c.prefix);
        // split must agree with count, and joining its pieces must give back the text, so no code
        // unit is lost or repeated.
        EXPECT_EQ(Graphemes::split(c.text).size(), c.count);
        EXPECT_EQ(Graphemes::split(c.text).join(QString()), c.text);
    }
}

// The expected digest comes from the shell command in the comment above.
TEST(Sha256Test, HexDigest) {
    // printf 'abc|alloy|1.0' | sha256sum
    EXPECT_EQ(Sha256::hex("abc|alloy|1.0"),
              QStringLiteral("91a3592c94eb48ec06e08dcbc7683a9afd2cebedabfeb6b4021d729b2aa29148"));
    EXPECT_EQ(Sha256::hex(""),
              QStringLiteral("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"));
}

// synchronize is what writes the file, so the existence check only holds after it.
TEST_F(PlatformTest, UserDefaultsLiveInTheConfigFolder) {
    EXPECT_EQ(UserDefaults::standard().filePath(), configDir() + "/Lectoria/Lectoria.conf");
    UserDefaults::standard().set("hasLaunchedBefore", true);
    UserDefaults::standard().synchronize();
    EXPECT_TRUE(QFile::exists(configDir() + "/Lectoria/Lectoria.conf"));
}

// Messages name the settings file where it is: "~" for the home folder,
// and wherever XDG_CONFIG_HOME points.
TEST_F(PlatformTest, MessagesNameTheSettingsFileWhereItIs) {
    // "beside the home folder" starts with the home path as text but is not inside it, so it must
    // be shown in full, not with "~". A nullopt configHome means the variable is unset, which
    // falls back to ~/.config.
    const struct {
        const char* where;
        std::optional<QString> configHome;
        QString shown;
    } cases[] = {
        {"outside the home folder", configDir(), configDir() + "/Lectoria/Lectoria.conf"},
        {"in the home folder", homeDir() + "/settings", "~/settings/Lectoria/Lectoria.conf"},
        {"not set", std::nullopt, "~/.config/Lectoria/Lectoria.conf"},
        {"beside the home folder", homeDir() + "-other",
         homeDir() + "-other/Lectoria/Lectoria.conf"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.where);
        // Each case sets or unsets the variable itself, so no case inherits the previous case's
        // value.
        if (c.configHome) {
            setEnv("XDG_CONFIG_HOME", c.configHome->toUtf8());
        } else {
            unsetEnv("XDG_CONFIG_HOME");
        }
        EXPECT_EQ(UserDefaults::shownFilePath(), c.shown);
    }
}

TEST_F(PlatformTest, UserDefaultsTypedReads) {
    UserDefaults& defaults = UserDefaults::standard();
    // Missing keys read as false, 0 and 0.0, and as empty optionals for string and data.
    EXPECT_FALSE(defaults.boolValue("missing"));
    EXPECT_EQ(defaults.doubleValue("missing"), 0.0);
    EXPECT_EQ(defaults.integerValue("missing"), 0);
    EXPECT_FALSE(defaults.string("missing"));
    EXPECT_FALSE(defaults.data("missing"));

    defaults.set("flag", true);
    defaults.set("rate", 1.75);
    // 2^40 does not fit in 32 bits, so integerValue must keep all 64.
    defaults.set("count", qint64(1) << 40);
    // A comma and an equals sign must come back as one unchanged string.
    defaults.set("name", "a, b = c");
    const QByteArray json = R"({"k":[1,2]})";
    defaults.set("doc", json);

    // Read back from the file by a second store, as at the next launch.
    ASSERT_TRUE(defaults.synchronize());
    // A second store on the same path sees only what synchronize wrote, which is why the assertion
    // above must pass first.
    UserDefaults reread(defaults.filePath());
    EXPECT_TRUE(reread.boolValue("flag"));
    EXPECT_EQ(reread.doubleValue("rate"), 1.75);
    EXPECT_EQ(reread.integerValue("count"), qint64(1) << 40);
    EXPECT_EQ(reread.string("name"), QStringLiteral("a, b = c"));
    EXPECT_EQ(reread.data("doc"), json);
    // Stored bytes and stored strings are kept apart: neither reader returns the other kind.
    EXPECT_FALSE(reread.string("doc")) << "data is not a string";
    EXPECT_FALSE(reread.data("name")) << "a string is not data";
    // The five keys set above: flag, rate, count, name and doc.
    EXPECT_EQ(reread.allKeys().size(), 5);

    defaults.remove("flag");
    ASSERT_TRUE(defaults.synchronize());
    // A fresh store proves that the removal reached the file, not just the in-memory store.
    EXPECT_FALSE(UserDefaults(defaults.filePath()).contains("flag"));
}

TEST_F(PlatformTest, FoldersFollowTheEnvironment) {
    EXPECT_EQ(AppPaths::applicationSupport(), dataDir());
    EXPECT_EQ(AppPaths::downloads(), downloadsDir());
    // temporary() returns a path inside tempDir, so its parent folder is compared rather than the
    // path itself.
    EXPECT_EQ(QFileInfo(AppPaths::temporary()).absolutePath(), tempDir());
}

TEST_F(PlatformTest, FolderBookmarks) {
    const QString folder = root() + "/chosen";
    ASSERT_TRUE(QDir().mkpath(folder));
    const auto created = FolderBookmark::create(QUrl::fromLocalFile(folder));
    ASSERT_TRUE(created.error.isEmpty());
    // On this platform a bookmark's data is the folder path as UTF-8 bytes.
    EXPECT_EQ(created.data, folder.toUtf8());

    auto resolved = FolderBookmark::resolve(created.data);
    EXPECT_TRUE(resolved.error.isEmpty());
    EXPECT_FALSE(resolved.stale);
    EXPECT_EQ(resolved.url, QUrl::fromLocalFile(folder));

    // After the folder is deleted, the same data still resolves but is marked stale.
    ASSERT_TRUE(QDir(folder).removeRecursively());
    resolved = FolderBookmark::resolve(created.data);
    EXPECT_TRUE(resolved.stale);

    // Errors are expected for a relative path, empty data, a non-file URL and a plain file instead
    // of a folder.
    EXPECT_FALSE(FolderBookmark::resolve("relative/path").error.isEmpty());
    EXPECT_FALSE(FolderBookmark::resolve("").error.isEmpty());
    EXPECT_FALSE(FolderBookmark::create(QUrl("https://example.org/")).error.isEmpty());
    QFile file(root() + "/plain-file");
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.close();
    EXPECT_FALSE(FolderBookmark::create(QUrl::fromLocalFile(file.fileName())).error.isEmpty());
}

TEST(LogTest, ObserversSeeBothChannels) {
    LogCapture log;
    Log::info(Log::Area::app, "✅ one");
    Log::system("🚀 two");
    // info lines go to the console channel and system lines to the system channel, each seen only
    // there.
    EXPECT_EQ(log.consoleLines(), QStringList{"✅ one"});
    EXPECT_EQ(log.systemLines(), QStringList{"🚀 two"});
}

namespace {

// What `write` put on standard output and standard error.
std::pair<QString, QString> streamsOf(const std::function<void()>& write) {
    // Flushing before redirecting keeps earlier buffered output out of the temporary files.
    std::fflush(stdout);
    std::fflush(stderr);
    FILE* out = std::tmpfile();
    FILE* err = std::tmpfile();
    const int savedOut = ::dup(STDOUT_FILENO);
    const int savedErr = ::dup(STDERR_FILENO);
    ::dup2(::fileno(out), STDOUT_FILENO);
    ::dup2(::fileno(err), STDERR_FILENO);
    write();
    // Flushing again before restoring makes everything write produced land in the temporary files.
    std::fflush(stdout);
    std::fflush(stderr);
    ::dup2(savedOut, STDOUT_FILENO);
    ::dup2(savedErr, STDERR_FILENO);
    ::close(savedOut);
    ::close(savedErr);
    const auto contents = [](FILE* file) {
        QFile read;
        // The write position is at the end, so rewinding is needed before reading. The QFile is
        // closed before fclose closes the FILE it wraps.
        std::rewind(file);
        EXPECT_TRUE(read.open(file, QIODevice::ReadOnly));
        const QString text = QString::fromUtf8(read.readAll());
        read.close();
        std::fclose(file);
        return text;
    };
    return {contents(out), contents(err)};
}

} // namespace

// Problems go to standard error, the commentary to standard output, and the
// step-by-step traces nowhere unless asked for; observers see every line.
TEST(LogTest, EachLevelGoesToItsStreamAndTracesOnlyWhenVerbose) {
    LogCapture log;
    const auto writeAll = [] {
        Log::debug(Log::Area::player, "trace");
        Log::info(Log::Area::player, "happened");
        Log::warning(Log::Area::speech, "odd");
        Log::error(Log::Area::usage, "failed");
    };
    const auto [out, err] = streamsOf(writeAll);
    // Without verbose mode the debug trace reaches neither stream, yet observers still get all
    // four lines.
    EXPECT_EQ(out, "happened\n");
    EXPECT_EQ(err, "odd\nfailed\n");
    EXPECT_EQ(log.consoleLines(), (QStringList{"trace", "happened", "odd", "failed"}));

    Log::beVerbose();
    const auto [verboseOut, verboseErr] = streamsOf(writeAll);
    // Filter rules are cleared right after each capture, so the next capture starts from no rules.
    QLoggingCategory::setFilterRules(QString());
    EXPECT_EQ(verboseOut, "trace\nhappened\n");
    EXPECT_EQ(verboseErr, "odd\nfailed\n");

    // An area turned down the standard way says nothing but its problems.
    QLoggingCategory::setFilterRules(QStringLiteral("lectoria.player.info=false"));
    const auto [quietOut, quietErr] = streamsOf(writeAll);
    QLoggingCategory::setFilterRules(QString());
    EXPECT_EQ(quietOut, "");
    EXPECT_EQ(quietErr, "odd\nfailed\n");

    // The wildcard silences every area, problems included.
    QLoggingCategory::setFilterRules(QStringLiteral("lectoria.*=false"));
    const auto [silentOut, silentErr] = streamsOf(writeAll);
    QLoggingCategory::setFilterRules(QString());
    EXPECT_EQ(silentOut + silentErr, "");
}

// The owner of an observer goes once it is removed (a test's log capture ends
// while pooled work still logs): removal waits for a call under way on
// another thread, and the observer is not called again.
TEST(LogTest, RemovingAnObserverWaitsForACallUnderWay) {
    const QString line = QStringLiteral("✅ from a worker");
    std::promise<void> entered;
    std::future<void> enteredCall = entered.get_future();
    std::promise<void> release;
    const std::shared_future<void> released = release.get_future().share();
    std::atomic<int> calls{0};
    std::atomic<bool> finished{false};
    // Only the first call with this line blocks, and only until released. Lines from elsewhere and
    // later calls return at once.
    const int id = Log::addObserver([&](Log::Channel, const QString& logged) {
        if (logged != line || ++calls > 1) {
            return;
        }
        entered.set_value();
        released.wait();
        finished = true;
    });
    std::thread worker([&] { Log::info(Log::Area::app, line); });
    // Waiting for entry ensures that the call is under way before removal begins.
    enteredCall.wait();

    std::promise<bool> removal;
    std::future<bool> finishedAtRemoval = removal.get_future();
    std::thread remover([&] {
        Log::removeObserver(id);
        // Records whether the observer had finished at the moment removal returned.
        removal.set_value(finished.load());
    });
    // Time for a removal that does not wait to return while the call is held.
    const bool returnedDuringCall =
        finishedAtRemoval.wait_for(std::chrono::milliseconds(200)) == std::future_status::ready;
    // Releasing the observer lets its call end, which is what should let removal return.
    release.set_value();
    remover.join();
    worker.join();

    EXPECT_FALSE(returnedDuringCall);
    EXPECT_TRUE(finishedAtRemoval.get()) << "removal returned while the observer still ran";
    // Logging after removal must not reach the observer, so calls stays 1.
    Log::info(Log::Area::app, line);
    EXPECT_EQ(calls, 1);
}

TEST(MainThreadTest, WorkFromAnyThreadRunsInOrderOnTheGuiThread) {
    QStringList order;
    bool allOnMain = true;
    auto record = [&](const QString& name) {
        // name is captured by value because the string passed to record is a temporary.
        return [&, name] {
            allOnMain = allOnMain && MainThread::isCurrent();
            order << name;
        };
    };
    QThread* worker = QThread::create([&] {
        EXPECT_FALSE(MainThread::isCurrent());
        MainThread::post(record("a"));
        MainThread::post(record("b"));
        MainThread::postAfter(20, record("late"));
        MainThread::post(record("c"));
    });
    worker->start();
    worker->wait();
    delete worker;
    ASSERT_TRUE(waitUntil([&] { return order.size() == 4; }));
    // a, b and c run in the order they were posted. "late", delayed 20 ms, runs after c even
    // though it was posted before it.
    EXPECT_EQ(order, (QStringList{"a", "b", "c", "late"}));
    EXPECT_TRUE(allOnMain);
}

TEST(MainThreadTest, WorkIsDroppedWithItsContext) {
    bool ran = false;
    auto* context = new QObject;
    MainThread::postAfter(10, context, [&] { ran = true; });
    delete context;
    bool later = false;
    // The 30 ms task marks a point after the 10 ms one would have run, so ran staying false means
    // it was dropped, not merely late.
    MainThread::postAfter(30, [&] { later = true; });
    ASSERT_TRUE(waitUntil([&] { return later; }));
    EXPECT_FALSE(ran);
}

namespace {
// A Qt message handler is a plain function with no user data, so the list is reached through this
// pointer. While it is null, messages are ignored.
QStringList* seenWarnings = nullptr;
void recordWarning(QtMsgType type, const QMessageLogContext&, const QString& message) {
    if (type != QtDebugMsg && seenWarnings) {
        *seenWarnings << message;
    }
}
} // namespace

TEST_F(PlatformTest, WithoutASoundServerThereIsNoMicrophoneAndNoComplaint) {
    unsetEnv("PULSE_SERVER");
    // With PULSE_SERVER unset and the runtime folder empty, no sound server can be found.
    setEnv("XDG_RUNTIME_DIR", root().toUtf8()); // no pulse/native in it
    QStringList warnings;
    seenWarnings = &warnings;
    const QtMessageHandler previous = qInstallMessageHandler(recordWarning);
    const bool found = PermissionProbe::makeDefault()->hasAudioInput();
    // The handler is restored before the checks, so a failure leaves the default handler in place.
    qInstallMessageHandler(previous);
    seenWarnings = nullptr;
    EXPECT_FALSE(found);
    EXPECT_TRUE(warnings.isEmpty()) << warnings.join('\n').toStdString();
}
