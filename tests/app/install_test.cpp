/*
 * Tests the login entry that Autostart writes: its quoting under the desktop entry rules, writing
 * and removing it, and reporting a write that fails. InstallTest's SetUp runs `cmake --install`
 * into a prefix under root(). The tests then check the installed layout and start the installed
 * program in three ways: by D-Bus activation on a private bus, by the login entry's Exec line, and
 * through gtk-launch. runProgram polls with waitUntil instead of blocking, so in-process fakes
 * such as the HTTP server keep answering. The fixture shares prefix, bus and lectoriaPid. startBus
 * must run before anything that talks to the bus, and TearDown kills any process still recorded in
 * lectoriaPid before it drops the bus.
 */
#include "platform/Autostart.h"
#include "platform/ServicesBus.h"
#include "platform/UserDefaults.h"
#include "support/FakeHttpServer.h"
#include "support/FolderEvents.h"
#include "support/PrivateBus.h"
#include "support/TestEnvironment.h"
#include "support/Wait.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QImage>
#include <QJsonObject>
#include <QProcess>

#include <csignal>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace {

// Result of runProgram. exitCode stays -1 when the program did not start, crashed or had to be
// killed.
struct Finished {
    int exitCode = -1;
    QString out;
    QString err;
};

// Runs a program to its end while the event loop keeps running (the fake
// speech server answers meanwhile).
Finished runProgram(const QString& program, const QStringList& arguments,
                    const QProcessEnvironment& env = QProcessEnvironment::systemEnvironment(),
                    int timeoutMs = 60000) {
    // Without a timeout argument, the child gets the test's whole environment and up to 60
    // seconds.
    QProcess process;
    process.setProcessEnvironment(env);
    process.start(program, arguments);
    // A start that fails within 10 s is reported through err, with exitCode -1 and no output.
    if (!process.waitForStarted(10000)) {
        return {-1, {}, program + QStringLiteral(" did not start")};
    }
    // Closing stdin means a program that reads it sees end of input instead of waiting for more.
    process.closeWriteChannel();
    // On timeout the process is killed and given 5 s to go. A killed process ends with CrashExit,
    // so the result below reports -1.
    if (!waitUntil([&] { return process.state() == QProcess::NotRunning; }, timeoutMs)) {
        process.kill();
        process.waitForFinished(5000);
    }
    // Only a normal exit yields its code; a crash maps to -1, just like a failed start.
    return {process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1,
            QString::fromUtf8(process.readAllStandardOutput()),
            QString::fromUtf8(process.readAllStandardError())};
}

// Yields an empty array when the file cannot be opened, so a missing file compares equal to an
// empty one.
QByteArray readFile(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace

// The entry that "Launch at login" writes.
class AutostartTest : public IsolatedTest {};

// Table-driven test: for each program path, it checks the Exec argument, both lines of the full
// entry, and the validator's verdict on the written file.
TEST_F(AutostartTest, ExecArgumentsQuoteWhatTheDesktopEntryFormatReserves) {
    // Exec's argument is quoted; TryExec is a plain string, escaped only
    // where the format says.
    struct Case {
        QString program;
        QString argument;
        QString tryExec;
    };
    // Paths made only of letters, digits and characters such as '/', '.', '-', '_' and '+' stay
    // bare. A space forces quotes. Inside quotes, $, " and a backslash get a backslash first, and
    // then every backslash of the value is doubled as in any string value: a source backslash
    // becomes four in the file, and $ gets two before it. A % becomes %% because it starts field
    // codes. TryExec gets only the string-level doubling, so the backslash path has two
    // backslashes there.
    const Case cases[] = {
        {"/usr/bin/lectoria", "/usr/bin/lectoria", "/usr/bin/lectoria"},
        {"/opt/lectoria-0.1_x86+64/bin/lectoria", "/opt/lectoria-0.1_x86+64/bin/lectoria",
         "/opt/lectoria-0.1_x86+64/bin/lectoria"},
        {"/home/Ann Lee/.local/bin/lectoria", "\"/home/Ann Lee/.local/bin/lectoria\"",
         "/home/Ann Lee/.local/bin/lectoria"},
        {"/srv/a$b/lectoria", "\"/srv/a\\\\$b/lectoria\"", "/srv/a$b/lectoria"},
        {"/srv/\"q\"/lectoria", "\"/srv/\\\\\"q\\\\\"/lectoria\"", "/srv/\"q\"/lectoria"},
        {"/srv/back\\slash/lectoria", "\"/srv/back\\\\\\\\slash/lectoria\"",
         "/srv/back\\\\slash/lectoria"},
        {"/srv/100%/lectoria", "\"/srv/100%%/lectoria\"", "/srv/100%/lectoria"},
    };
    // SCOPED_TRACE names the failing program path in any assertion message.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.program.toStdString());
        EXPECT_EQ(Autostart::execArgument(c.program), c.argument);
        // Bracketing each key with newlines makes a match cover a whole line, not a prefix or a
        // tail.
        const QByteArray entry = Autostart::desktopEntry(c.program);
        EXPECT_TRUE(entry.contains("\nExec=" + c.argument.toUtf8() + "\n"));
        EXPECT_TRUE(entry.contains("\nTryExec=" + c.tryExec.toUtf8() + "\n"));
        // desktop-file-validate reads the whole entry written for it.
        const QString path = root() + QStringLiteral("/com.lectoria.app.desktop");
        // The same path is truncated each round, so every case is validated on its own entry.
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(entry);
        file.close();
        const Finished validation = runProgram(QStringLiteral("desktop-file-validate"), {path});
        // The validator must both exit 0 and print nothing, so a warning or hint fails the case as
        // well as an error.
        EXPECT_EQ(validation.exitCode, 0) << validation.out.toStdString();
        EXPECT_EQ(validation.out + validation.err, QString());
    }
}

// The enabled state follows the file at entryPath(), which must not exist before the test enables
// it.
TEST_F(AutostartTest, EnablingWritesTheEntryForThisProgramAndDisablingRemovesIt) {
    const QString path = configDir() + QStringLiteral("/autostart/com.lectoria.app.desktop");
    // Checking the path first makes every later file check look at the same file that Autostart
    // uses.
    EXPECT_EQ(Autostart::entryPath(), path);
    EXPECT_FALSE(Autostart::isEnabled());

    QString error;
    ASSERT_TRUE(Autostart::setEnabled(true, &error)) << error.toStdString();
    EXPECT_TRUE(Autostart::isEnabled());
    const QByteArray entry = readFile(path);
    // The written file is byte for byte the entry for command(), the program Autostart considers
    // itself to be.
    EXPECT_EQ(entry, Autostart::desktopEntry(Autostart::command()));
    // Started by its Exec, the command, not by whatever the bus would start.
    EXPECT_FALSE(entry.contains("DBusActivatable"));
    EXPECT_TRUE(
        entry.contains("\nExec=" + Autostart::execArgument(Autostart::command()).toUtf8() + "\n"));

    // Writing again replaces the entry, removing twice is no failure.
    ASSERT_TRUE(Autostart::setEnabled(true));
    EXPECT_EQ(readFile(path), entry);
    ASSERT_TRUE(Autostart::setEnabled(false, &error)) << error.toStdString();
    EXPECT_FALSE(QFileInfo::exists(path));
    EXPECT_FALSE(Autostart::isEnabled());
    EXPECT_TRUE(Autostart::setEnabled(false));
}

// A regular file named "autostart" takes the folder's place, so the entry has nowhere to go.
TEST_F(AutostartTest, AnEntryThatCannotBeWrittenIsReported) {
    // The autostart folder's place is taken by a file.
    QFile blocker(configDir() + QStringLiteral("/autostart"));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    QString error;
    // The failure must come back as false with a non-empty message, and no half-written entry may
    // make isEnabled true.
    EXPECT_FALSE(Autostart::setEnabled(true, &error));
    EXPECT_FALSE(error.isEmpty());
    EXPECT_FALSE(Autostart::isEnabled());
}

// `cmake --install` into a temporary prefix, and the installed program
// started by D-Bus activation on a bus that knows the installed service.
class InstallTest : public IsolatedTest {
protected:
    // Each test gets its own install under root()/prefix. If cmake fails, its output is printed
    // and the test stops before any check on the prefix runs.
    void SetUp() override {
        IsolatedTest::SetUp();
        prefix = root() + QStringLiteral("/prefix");
        const Finished install =
            runProgram(QStringLiteral(LECTORIA_CMAKE_COMMAND),
                       {QStringLiteral("--install"), QStringLiteral(LECTORIA_BUILD_DIR),
                        QStringLiteral("--prefix"), prefix});
        ASSERT_EQ(install.exitCode, 0) << install.out.toStdString() << install.err.toStdString();
    }

    // Kills with SIGKILL a process that an early assertion left running. Tests that stop it
    // cleanly with SIGTERM set lectoriaPid back to 0 so this does nothing. The kill comes before
    // the bus is dropped.
    void TearDown() override {
        if (lectoriaPid > 0) {
            ::kill(lectoriaPid, SIGKILL);
        }
        bus.reset();
        IsolatedTest::TearDown();
    }

    // Joins the prefix and a path relative to it, e.g. "bin/lectoria" gives prefix +
    // "/bin/lectoria".
    QString installed(const QString& path) const { return prefix + QLatin1Char('/') + path; }

    // A bus that starts the installed Lectoria, and the environment that a
    // service it starts gets (the bus's own, not its caller's).
    void startBus(const QStringList& activationEnvironment) {
        // The bus searches only the installed services folder for activatable names, so activation
        // finds the installed .service file.
        bus = std::make_unique<PrivateBus>(
            QStringList{installed(QStringLiteral("share/dbus-1/services"))});
        ASSERT_TRUE(bus->isRunning());
        // The caller's extra variables come first. Then come the bus address, the test's display,
        // the X11 platform, the isolated home, config, data and temp folders, and a fake audio
        // sink.
        QStringList variables = activationEnvironment +
                                QStringList{
                                    QStringLiteral("DBUS_SESSION_BUS_ADDRESS=") + bus->address(),
                                    QStringLiteral("DISPLAY=") + qEnvironmentVariable("DISPLAY"),
                                    QStringLiteral("QT_QPA_PLATFORM=xcb"),
                                    QStringLiteral("HOME=") + homeDir(),
                                    QStringLiteral("XDG_CONFIG_HOME=") + configDir(),
                                    QStringLiteral("XDG_DATA_HOME=") + dataDir(),
                                    QStringLiteral("TMPDIR=") + tempDir(),
                                    QStringLiteral("LECTORIA_AUDIO_SINK=fakesink sync=true"),
                                };
        // These pass through only when the test itself has them set, so the bus never receives an
        // empty value.
        for (const char* name :
             {"XDG_RUNTIME_DIR", "ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS", "GST_REGISTRY"}) {
            if (qEnvironmentVariableIsSet(name)) {
                variables << QString::fromLatin1(name) + u'=' + qEnvironmentVariable(name);
            }
        }
        // The tool gets the bus's environment so that it updates the private bus, not the
        // session's. An ASSERT here leaves only this helper, so callers check HasFatalFailure
        // afterwards.
        const Finished update = runProgram(QStringLiteral("dbus-update-activation-environment"),
                                           variables, bus->environment());
        ASSERT_EQ(update.exitCode, 0) << update.err.toStdString();
    }

    // The installed application, which the `lectoria` command becomes.
    QString application() const {
        // The path comes from the build's LECTORIA_INSTALL_APPLICATION_DIR, placed under the
        // prefix.
        return installed(QStringLiteral(LECTORIA_INSTALL_APPLICATION_DIR "/lectoria"));
    }

    // The processes running the installed command or application, without
    // the moments-long copies of one that forks to start a helper
    // (GStreamer's plugin scanner).
    QList<qint64> installedLectorias() const {
        // Canonical paths resolve links, so a process whose /proc/<pid>/exe resolves to either
        // file counts.
        const QStringList programs = {
            QFileInfo(installed(QStringLiteral("bin/lectoria"))).canonicalFilePath(),
            QFileInfo(application()).canonicalFilePath()};
        // Maps each matching pid to its parent pid.
        QHash<qint64, qint64> parents;
        // Entries of /proc whose names are not numbers are skipped.
        for (const QString& entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
            bool number = false;
            const qint64 pid = entry.toLongLong(&number);
            if (number &&
                programs.contains(
                    QFileInfo(QStringLiteral("/proc/%1/exe").arg(pid)).canonicalFilePath())) {
                // "pid (name) state ppid ...": the name may hold blanks.
                const QByteArray stat = readFile(QStringLiteral("/proc/%1/stat").arg(pid));
                // Skipping past the last ')' and one blank leaves "state ppid ...", so value(1) is
                // the parent pid. For example, "412 (lectoria) S 1 ..." gives 1. A short or
                // unreadable stat gives 0.
                parents.insert(
                    pid, stat.mid(stat.lastIndexOf(')') + 2).split(' ').value(1).toLongLong());
            }
        }
        QList<qint64> pids;
        // A pid whose parent is itself in the map is a fork of a matching process and is dropped.
        // A process started by the bus or a shell stays.
        for (auto it = parents.cbegin(); it != parents.cend(); ++it) {
            if (!parents.contains(it.value())) {
                pids << it.key();
            }
        }
        return pids;
    }

    // A named connection of its own asks the bus daemon who owns the service name. The reply's
    // value is 0 when the name has no owner or the call fails.
    qint64 nameOwnerPid() const {
        qint64 pid = 0;
        {
            // The connection object lives only inside this block, so no copy of it remains when
            // the named connection is disconnected below.
            QDBusConnection connection =
                QDBusConnection::connectToBus(bus->address(), QStringLiteral("install-test"));
            pid = connection.interface()->servicePid(ServicesBus::serviceName).value();
        }
        QDBusConnection::disconnectFromBus(QStringLiteral("install-test"));
        return pid;
    }

    QString prefix;
    std::unique_ptr<PrivateBus> bus;
    // 0 means there is nothing for TearDown to kill.
    qint64 lectoriaPid = 0;
};

TEST_F(InstallTest, InstalledFilesFollowTheGnuFolders) {
    const QString program = installed(QStringLiteral("bin/lectoria"));
    EXPECT_TRUE(QFileInfo(program).isExecutable());
    EXPECT_TRUE(QFileInfo(application()).isExecutable());
    // Files the install must place, each a regular file.
    for (const char* path :
         {"share/lectoria/resources/icons/LectoriaMenuBarBW.png", "share/lectoria/README.md",
          "share/icons/hicolor/scalable/apps/com.lectoria.app.svg"}) {
        EXPECT_TRUE(QFileInfo(installed(QString::fromLatin1(path))).isFile()) << path;
    }
    // Items used only to build; the bundle checked below stands in for the narration and logo
    // folders.
    for (const char* path :
         {"share/lectoria/resources/lectoria.qrc", "share/lectoria/resources/narration",
          "share/lectoria/resources/logos"}) {
        EXPECT_FALSE(QFileInfo::exists(installed(QString::fromLatin1(path)))) << path;
    }
    // The narration spoken at build time; its transcripts are compiled in.
    const QString bundle =
        installed(QStringLiteral("share/lectoria/resources/Lectoria_Lectoria.bundle"));
    // Exactly six MP3 files; on a mismatch the message lists those found.
    const QStringList narration = QDir(bundle).entryList({QStringLiteral("*.mp3")}, QDir::Files);
    EXPECT_EQ(narration.size(), 6) << narration.join(u',').toStdString();
    // The dashboard's logos, drawn at build time.
    for (const auto& [name, size] :
         {std::pair{"Lectoria Gray Transparent", 64}, std::pair{"LectoriaLogoBW32", 32},
          std::pair{"LectoriaLogo64", 64}}) {
        const QImage logo(bundle + u'/' + QString::fromLatin1(name) + QStringLiteral(".png"));
        EXPECT_EQ(logo.size(), QSize(size, size)) << name;
    }
    // Each hicolor PNG must be square at the size its folder names.
    for (const int size : {16, 22, 24, 32, 48, 64, 128, 256, 512}) {
        const QImage icon(installed(
            QStringLiteral("share/icons/hicolor/%1x%1/apps/com.lectoria.app.png").arg(size)));
        EXPECT_EQ(icon.size(), QSize(size, size)) << size;
    }

    const QString entry = installed(QStringLiteral("share/applications/com.lectoria.app.desktop"));
    // As for the login entry, the menu entry must pass with no output at all.
    const Finished validation = runProgram(QStringLiteral("desktop-file-validate"), {entry});
    EXPECT_EQ(validation.exitCode, 0);
    EXPECT_EQ(validation.out + validation.err, QString());
    // The menu reaches the running Lectoria over D-Bus, by the name the bus
    // starts it by. The autostart entry starts the installed program by
    // its Exec.
    QByteArray menuEntry = readFile(entry);
    EXPECT_TRUE(menuEntry.contains("\nDBusActivatable=true\n"));
    // With its DBusActivatable line removed, the menu entry equals the login entry for the
    // installed bin/lectoria, so both share Exec and every other key. replace() changes menuEntry
    // in place.
    EXPECT_EQ(menuEntry.replace("DBusActivatable=true\n", ""), Autostart::desktopEntry(program));
    // Activation runs the installed bin/lectoria with --dbus-activated; the whole file is
    // compared, so no other key may appear.
    EXPECT_EQ(readFile(installed(QStringLiteral("share/dbus-1/services/com.lectoria.app.service"))),
              "[D-BUS Service]\nName=com.lectoria.app\nExec=" + program.toUtf8() +
                  " --dbus-activated\n");
    // Written under the prefix, not into the build folder first.
    for (const char* built :
         {"/data/entries/com.lectoria.app.desktop", "/data/entries/com.lectoria.app.service"}) {
        const QByteArray text = readFile(QStringLiteral(LECTORIA_BUILD_DIR) + QLatin1String(built));
        EXPECT_TRUE(text.contains("Exec=/")) << built;
        EXPECT_FALSE(text.contains(prefix.toUtf8())) << built;
    }

    // --no-net keeps the validation offline.
    const Finished metainfo =
        runProgram(QStringLiteral("appstreamcli"),
                   {QStringLiteral("validate"), QStringLiteral("--no-net"),
                    installed(QStringLiteral("share/metainfo/com.lectoria.app.metainfo.xml"))});
    EXPECT_EQ(metainfo.exitCode, 0) << metainfo.out.toStdString() << metainfo.err.toStdString();
    const QByteArray metainfoText =
        readFile(installed(QStringLiteral("share/metainfo/com.lectoria.app.metainfo.xml")));
    // The launchable element ties the metainfo to the installed desktop entry's id.
    EXPECT_TRUE(metainfoText.contains("<launchable type=\"desktop-id\">com.lectoria.app.desktop<"));
    // Its releases are the changelog's, the newest first.
    const QList<QByteArray> changelog =
        readFile(QStringLiteral(LECTORIA_TESTS_DIR "/../data/debian/changelog")).split('\n');
    QByteArray signature; // the newest entry's last line, with its date
    // Changelog entries run newest first, and each ends with a line starting " -- ", so the first
    // such line closes the newest entry.
    for (const QByteArray& line : changelog) {
        if (line.startsWith(" -- ")) {
            signature = line;
            break;
        }
    }
    // The date follows the closing '>' of the address and two blanks, hence the offset of 3. It is
    // parsed in RFC 2822 form.
    const QDateTime released = QDateTime::fromString(
        QString::fromUtf8(signature.mid(signature.indexOf(">  ") + 3)), Qt::RFC2822Date);
    ASSERT_TRUE(released.isValid()) << signature.toStdString();
    // The newest release must follow <releases> directly, with this indentation, carrying
    // LECTORIA_VERSION and the changelog's date in yyyy-MM-dd form. That proves it is listed
    // first.
    const QByteArray newest = "<releases>\n    <release version=\"" LECTORIA_VERSION "\" date=\"" +
                              released.toString(QStringLiteral("yyyy-MM-dd")).toUtf8() + "\">";
    // The changelog's own newest entry must name the same version, so the two sources cannot drift
    // apart.
    EXPECT_TRUE(changelog.first().startsWith("lectoria (" LECTORIA_VERSION ") "));
    EXPECT_TRUE(metainfoText.contains(newest)) << metainfoText.toStdString();

    // The documentation folder and the manual page, as Debian's tools want
    // them: a machine-readable copyright file, the rest compressed.
    const QString doc = installed(QStringLiteral("share/doc/lectoria/"));
    const QByteArray copyright = readFile(doc + QStringLiteral("copyright"));
    EXPECT_TRUE(copyright.startsWith(
        "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n"));
    EXPECT_TRUE(copyright.contains("\nLicense: Expat\n Permission is hereby granted"));
    // gzip -dc writes the decompressed text to stdout, which runProgram captures.
    const auto unzipped = [](const QString& path) {
        return runProgram(QStringLiteral("gzip"), {QStringLiteral("-dc"), path});
    };
    EXPECT_TRUE(unzipped(doc + QStringLiteral("changelog.gz"))
                    .out.startsWith(QStringLiteral("lectoria (" LECTORIA_VERSION ") ")));
    // The compressed README must match the uncompressed copy under share/lectoria, and the doc
    // folder must not hold an uncompressed copy.
    EXPECT_EQ(unzipped(doc + QStringLiteral("README.md.gz")).out.toUtf8(),
              readFile(installed(QStringLiteral("share/lectoria/README.md"))));
    EXPECT_FALSE(QFileInfo::exists(doc + QStringLiteral("README.md")));
    // In roff, "\-" is a hyphen, so the page needs a NAME section naming lectoria and must
    // document --read-aloud.
    const QString manual = unzipped(installed(QStringLiteral("share/man/man1/lectoria.1.gz"))).out;
    EXPECT_TRUE(manual.contains(QStringLiteral("\n.SH NAME\nlectoria \\- ")))
        << manual.toStdString();
    EXPECT_TRUE(manual.contains(QStringLiteral("\\-\\-read\\-aloud"))) << manual.toStdString();
}

TEST_F(InstallTest, ADBusCallStartsTheInstalledLectoriaThroughActivation) {
    // Nothing points the program at its resources but its own place.
    unsetEnv("LECTORIA_RESOURCE_DIR");
    FakeHttpServer speech;
    QFile mp3(QStringLiteral(LECTORIA_TESTS_DIR "/data/audio/speech-3s.mp3"));
    ASSERT_TRUE(mp3.open(QIODevice::ReadOnly));
    // The fake server answers speech with the MP3 fixture, and chat completions with a fixed
    // title.
    speech.on("POST", "/v1/audio/speech", FakeResponse::bytes(200, mp3.readAll(), "audio/mpeg"));
    speech.on("POST", "/v1/chat/completions",
              FakeResponse::json(200, R"({"choices":[{"message":{"content":"Title"}}]})"));
    // Records the names of files opened in the installed icons folder.
    FolderEvents icons(installed(QStringLiteral("share/lectoria/resources/icons")), IN_OPEN);

    // The URL and key reach the activated process through the bus's activation environment; the
    // caller's environment does not matter.
    startBus({QStringLiteral("OPENAI_BASE_URL=") + speech.url(QStringLiteral("/v1")).toString(),
              QStringLiteral("OPENAI_API_KEY=test-key")});
    // An ASSERT inside startBus returned only from startBus, so the test has to stop here itself.
    if (HasFatalFailure()) {
        return;
    }
    // gdbus parses the quoted argument as a string. The call makes the bus start the installed
    // service before it delivers the call.
    const Finished caller = runProgram(
        QStringLiteral("gdbus"),
        {QStringLiteral("call"), QStringLiteral("--session"), QStringLiteral("--dest"),
         ServicesBus::serviceName, QStringLiteral("--object-path"), ServicesBus::objectPath,
         QStringLiteral("--method"), QStringLiteral("com.lectoria.app.Services.ReadAloud"),
         QStringLiteral("'Installed and awake.'")},
        bus->environment());
    // On failure, the bus's output is printed along with gdbus's stderr.
    EXPECT_EQ(caller.exitCode, 0) << caller.err.toStdString() << bus->output().toStdString();
    ASSERT_TRUE(bus->nameHasOwner(ServicesBus::serviceName));

    // The pid is stored at once so TearDown can kill the process if a later assertion fails.
    lectoriaPid = nameOwnerPid();
    ASSERT_GT(lectoriaPid, 0);
    // The name's owner runs the installed application binary, even though the service file's Exec
    // names bin/lectoria.
    EXPECT_EQ(QFileInfo(QStringLiteral("/proc/%1/exe").arg(lectoriaPid)).canonicalFilePath(),
              QFileInfo(application()).canonicalFilePath());

    // The text reached the activated Lectoria, which asked for its speech.
    // (The title is asked for at the same time; either may come first.)
    ASSERT_TRUE(
        waitUntil([&] { return !speech.requests("POST", "/v1/audio/speech").isEmpty(); }, 60000))
        << bus->output().toStdString();
    const QList<RecordedRequest> requests = speech.requests("POST", "/v1/audio/speech");
    EXPECT_EQ(requests.first().json().object().value("input").toString(),
              QStringLiteral("Installed and awake."));
    // Its tray icon came from the installed prefix.
    EXPECT_TRUE(
        waitUntil([&] { return icons.names().contains(QStringLiteral("LectoriaMenuBarBW.png")); }));
    // So did the narration of the onboarding's first page.
    const QString bundle =
        QFileInfo(installed(QStringLiteral("share/lectoria/resources"))).canonicalFilePath() +
        QStringLiteral("/Lectoria_Lectoria.bundle/");
    EXPECT_TRUE(waitUntil([&] {
        return bus->output().contains(QStringLiteral("✅ Found MP3: ") + bundle);
    })) << bus->output().toStdString();
    // Its window (onboarding, on a first launch) carries the application
    // icon and the class the desktop entry names.
    const QByteArray entry =
        readFile(installed(QStringLiteral("share/applications/com.lectoria.app.desktop")));
    // The offset 16 is the length of "\nStartupWMClass=", so mid() takes the value up to the end
    // of its line.
    const qsizetype classAt = entry.indexOf("\nStartupWMClass=");
    ASSERT_GE(classAt, 0);
    const QByteArray startupClass =
        entry.mid(classAt + 16, entry.indexOf('\n', classAt + 1) - classAt - 16);
    // The expected xprop line pairs the instance "lectoria" with the class from the entry.
    const QString wmClass = QStringLiteral("WM_CLASS(STRING) = \"lectoria\", \"%1\"")
                                .arg(QString::fromUtf8(startupClass));
    // Polls xdotool for the windows of this pid, then asks xprop for each one's WM_CLASS and
    // _NET_WM_ICON. It succeeds once a single window has both the expected class and an icon.
    EXPECT_TRUE(waitUntil([&] {
        const QStringList windows = runProgram(QStringLiteral("xdotool"),
                                               {QStringLiteral("search"), QStringLiteral("--pid"),
                                                QString::number(lectoriaPid)})
                                        .out.split(u'\n', Qt::SkipEmptyParts);
        for (const QString& window : windows) {
            const QString properties =
                runProgram(QStringLiteral("xprop"),
                           {QStringLiteral("-id"), window, QStringLiteral("WM_CLASS"),
                            QStringLiteral("_NET_WM_ICON")})
                    .out;
            if (properties.contains(wmClass) &&
                properties.contains(QStringLiteral("_NET_WM_ICON(CARDINAL)"))) {
                return true;
            }
        }
        return false;
    }));

    ::kill(static_cast<pid_t>(lectoriaPid), SIGTERM);
    // Releasing the name marks the end of the shutdown; lectoriaPid is cleared only after that so
    // TearDown does not kill it again.
    ASSERT_TRUE(waitUntil([&] { return !bus->nameHasOwner(ServicesBus::serviceName); }, 30000));
    lectoriaPid = 0;
    const QString output = bus->output();
    // Sanitizer reports and undefined-behaviour messages from the activated process land in the
    // bus's output; neither may appear.
    EXPECT_FALSE(output.contains(QStringLiteral("Sanitizer"))) << output.toStdString();
    EXPECT_FALSE(output.contains(QStringLiteral("runtime error"))) << output.toStdString();
}

// A login entry, as the session runs it: its Exec line starts Lectoria,
// which writes the entry again for its own installation. Both name the
// command, as the menu's entry does, whichever version wrote the entry.
TEST_F(InstallTest, TheLoginEntryStartsLectoriaAsTheMenusEntryDoes) {
    // An empty list adds nothing to the activation environment, because this process is started
    // directly, not by the bus.
    startBus({});
    if (HasFatalFailure()) {
        return;
    }
    {
        // The settings object is scoped so synchronize() has written the file before the program
        // starts; the flag set here is what makes the program keep a login entry.
        UserDefaults defaults(UserDefaults::defaultFilePath());
        defaults.set(QStringLiteral("autoStartOnLogin"), true);
        ASSERT_TRUE(defaults.synchronize());
    }
    const QString path = Autostart::entryPath();
    // The entry is written for the installed bin/lectoria, as if an earlier run had enabled it.
    ASSERT_TRUE(QDir().mkpath(QFileInfo(path).absolutePath()));
    {
        QFile entry(path);
        ASSERT_TRUE(entry.open(QIODevice::WriteOnly));
        entry.write(Autostart::desktopEntry(installed(QStringLiteral("bin/lectoria"))));
    }
    // Returns the entry's inode, or 0 when stat fails. The wait below ends only when the file is
    // replaced by a new one, because writing in place keeps the inode.
    const auto inode = [&] {
        struct stat status {};
        return ::stat(QFile::encodeName(path).constData(), &status) == 0 ? status.st_ino : 0;
    };
    const ino_t written = inode();

    const QByteArray entry = readFile(path);
    // The offset 6 is the length of "\nExec=". splitCommand undoes the quoting, so a quoted path
    // comes back as one argument.
    const qsizetype execAt = entry.indexOf("\nExec=");
    ASSERT_GE(execAt, 0);
    const QStringList command = QProcess::splitCommand(
        QString::fromUtf8(entry.mid(execAt + 6, entry.indexOf('\n', execAt + 1) - execAt - 6)));
    ASSERT_FALSE(command.isEmpty());
    QProcessEnvironment env = bus->environment();
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    env.insert(QStringLiteral("LECTORIA_AUDIO_SINK"), QStringLiteral("fakesink sync=true"));
    QProcess session;
    session.setProcessEnvironment(env);
    // The child's stderr goes to the test's stderr; stdout is kept so a failure message can show
    // it.
    session.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    session.start(command.first(), command.mid(1));
    ASSERT_TRUE(session.waitForStarted(10000));
    ASSERT_TRUE(bus->waitForName(ServicesBus::serviceName, 60000))
        << session.readAllStandardOutput().toStdString();
    lectoriaPid = nameOwnerPid();
    // The command became the application: the process the session started.
    EXPECT_EQ(lectoriaPid, session.processId());
    EXPECT_EQ(QFileInfo(QStringLiteral("/proc/%1/exe").arg(lectoriaPid)).canonicalFilePath(),
              QFileInfo(application()).canonicalFilePath());

    // Waits up to 60 s for the program to write the entry again. The new text must then equal the
    // menu entry without its DBusActivatable line.
    ASSERT_TRUE(waitUntil([&] { return inode() != written; }, 60000));
    QByteArray menuEntry =
        readFile(installed(QStringLiteral("share/applications/com.lectoria.app.desktop")));
    EXPECT_EQ(QString::fromUtf8(readFile(path)),
              QString::fromUtf8(menuEntry.replace("DBusActivatable=true\n", "")));

    ::kill(static_cast<pid_t>(lectoriaPid), SIGTERM);
    // The session process is the program itself, so it must end within 30 s of SIGTERM.
    EXPECT_TRUE(session.waitForFinished(30000));
    lectoriaPid = 0;
}

// The menu, as gtk-launch stands for it: the desktop activates the entry
// over D-Bus, which starts one Lectoria and asks it to show itself.
TEST_F(InstallTest, LaunchingTheDesktopEntryStartsOneLectoria) {
    startBus({});
    if (HasFatalFailure()) {
        return;
    }
    QProcessEnvironment env = bus->environment();
    // gtk-launch finds the entry among the installed applications.
    env.insert(QStringLiteral("XDG_DATA_DIRS"),
               installed(QStringLiteral("share")) + QStringLiteral(":/usr/share"));
    const Finished launch =
        runProgram(QStringLiteral("gtk-launch"), {QStringLiteral("com.lectoria.app")}, env);
    EXPECT_EQ(launch.exitCode, 0) << launch.err.toStdString();
    ASSERT_TRUE(bus->waitForName(ServicesBus::serviceName, 60000)) << bus->output().toStdString();
    lectoriaPid = nameOwnerPid();
    ASSERT_GT(lectoriaPid, 0);

    // The line that a second instance prints when it forwards its request to one already running.
    const QString handingOver = QStringLiteral("handing the request over");
    // EXPECT_FALSE on waitUntil passes only if, for the whole 3 s, exactly one installed process
    // runs, namely the name's owner, and no hand-over is logged.
    EXPECT_FALSE(waitUntil(
        [&] {
            return installedLectorias() != QList<qint64>{lectoriaPid} ||
                   bus->output().contains(handingOver);
        },
        3000))
        << bus->output().toStdString();
    // gtk-launch's own output must not show a hand-over either.
    EXPECT_FALSE(launch.out.contains(handingOver)) << launch.out.toStdString();

    ::kill(static_cast<pid_t>(lectoriaPid), SIGTERM);
    // As in the activation test, a stop on SIGTERM must release the name and leave no sanitizer
    // report.
    ASSERT_TRUE(waitUntil([&] { return !bus->nameHasOwner(ServicesBus::serviceName); }, 30000));
    lectoriaPid = 0;
    EXPECT_FALSE(bus->output().contains(QStringLiteral("Sanitizer")))
        << bus->output().toStdString();
}
