/*
 * Tests AudioExportService's static filename cleaning and naming, and exports that copy a
 * generated MP3 into the download folder or, with no folder set, to the path a save dialog
 * returns. The fixture runs a private D-Bus with a fake notification server, so announcements can
 * be read back. It fixes the service's clock and swaps the title source for one that records each
 * context and answers with the title member. await() turns the returned future into an Outcome,
 * and TearDown destroys the singletons, so the service, app state and usage counts start fresh in
 * each test.
 */
#include "core/Clock.h"
#include "core/Graphemes.h"
#include "core/Singletons.h"
#include "models/AppState.h"
#include "platform/DesktopNotifications.h"
#include "services/playback/AudioExportService.h"
#include "services/usage/UsageTracker.h"
#include "support/FakeNotificationServer.h"
#include "support/FileSizeLimit.h"
#include "support/LogCapture.h"
#include "support/PrivateBus.h"
#include "support/TestEnvironment.h"
#include "support/Wait.h"

#include <QApplication>
#include <QDBusConnection>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QLineEdit>
#include <QPromise>

namespace {

const QString fixture = QStringLiteral(LECTORIA_TESTS_DIR "/data/audio/speech-3s.mp3");
const QString clientName = QStringLiteral("export-client");

// A failure of the title request, of a type the export knows nothing about.
class TitleFailure : public QException {
public:
    void raise() const override { throw *this; }
    TitleFailure* clone() const override { return new TitleFailure(*this); }
};

// A missing or unreadable file reads as empty, which still differs from the non-empty fixture.
QByteArray contents(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// ASSERT_TRUE here leaves only this helper; the test goes on after a failed open.
void write(const QString& path, const QByteArray& data) {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(data);
}

// await() sets only one of these: the URL on success, the error for an ExportError, and
// otherFailure for any other exception or a timeout.
struct Outcome {
    std::optional<QUrl> url;
    std::optional<ExportError> error;
    bool otherFailure = false;
};

class AudioExportTest : public IsolatedTest {
protected:
    void SetUp() override {
        IsolatedTest::SetUp();
        ASSERT_TRUE(bus.isRunning());
        server = std::make_unique<FakeNotificationServer>(bus.address());
        ASSERT_TRUE(server->isRegistered());
        // Notifications go over a named connection to the private bus, which TearDown closes by
        // that name.
        DesktopNotifications::shared().setConnection(
            QDBusConnection::connectToBus(bus.address(), clientName));

        service().setClock(clock);
        // Answers with whatever title holds when the export asks, so tests set title before
        // exporting; with the default a, names begin a_.
        service().setTitleSource([this](const QString& context) {
            contexts << context;
            return QtFuture::makeReadyFuture(title);
        });
        // A folder under root() is made and set as the download location, so exports copy there
        // without a dialog.
        folder = root() + "/exports";
        ASSERT_TRUE(QDir().mkpath(folder));
        AppState::shared().setDownloadLocationValue(QUrl::fromLocalFile(folder));
        // Exports read a private copy of the fixture, which tests may delete or overwrite.
        source = tempDir() + "/generated.mp3";
        ASSERT_TRUE(QFile::copy(fixture, source));
    }

    void TearDown() override {
        // Singletons go first, while the notification server and the named connection still exist.
        Singletons::destroyAll();
        server.reset();
        QDBusConnection::disconnectFromBus(clientName);
        IsolatedTest::TearDown();
    }

    static AudioExportService& service() { return AudioExportService::shared(); }

    static Outcome await(QFuture<QUrl> future) {
        Outcome outcome;
        // The export ends on this thread: an unfinished one is not waited on.
        if (!waitUntil([&] { return future.isFinished(); }, 10000)) {
            ADD_FAILURE() << "the export did not end within 10 s";
            outcome.otherFailure = true;
            return outcome;
        }
        try {
            // result() rethrows the exception the future stores, which is how errors reach the
            // catches below.
            outcome.url = future.result();
        } catch (const ExportError& error) {
            outcome.error = error;
        } catch (...) {
            outcome.otherFailure = true;
        }
        return outcome;
    }

    Outcome exportAudio(const QString& context = "The text") {
        return await(service().exportAudio(QUrl::fromLocalFile(source), context));
    }

    QString expectedPath(const QString& name) const { return folder + "/" + name; }

    PrivateBus bus;
    std::unique_ptr<FakeNotificationServer> server;
    // The seconds of this time never show: names carry hours and minutes only, as the _14-05 in
    // expected names shows.
    ManualClock clock{QDateTime(QDate(2025, 3, 3), QTime(14, 5, 59))};
    QString title = "a";
    QStringList contexts;
    QString folder;
    QString source;
};

} // namespace

// Each listed character, NUL included, becomes one hyphen. Line breaks and tabs become spaces, so
// \r\n gives two; other controls and bidirectional marks are dropped. Leading dots become hyphens,
// so ../../x gives ---..-x with the inner dots kept. The result is cut to 50 characters, and a
// joined family emoji counts as one.
TEST(AudioExportNamesTest, CleansTitles) {
    const QString family = QStringLiteral("👩\u200D👩\u200D👧");
    const struct {
        const char* name;
        QString title;
        QString cleaned;
    } cases[] = {
        {"each listed character is one hyphen", "Notes: A/B test?", "Notes- A-B test-"},
        {"only replaced characters", "???", "---"},
        {"all ten", ":/\\?%*|\"<>", "----------"},
        {"NUL", QString("a") + QChar(0) + "b", "a-b"},
        {"line breaks and tabs", "Part one\nPart\ttwo\r\n", "Part one Part two  "},
        {"other controls", QString("a\x1b[31mb\x7f"), "a[31mb"},
        {"bidirectional controls", QString::fromUtf8("evil\u202Egpj.mp3\u2066x\u2069\u200F"),
         "evilgpj.mp3x"},
        {"spaces kept", "  x  ", "  x  "},
        // A name that starts with a dot is hidden.
        {"dots only", "..", "--"},
        {"hidden", ".hidden", "-hidden"},
        {"a way out", "../../x", "---..-x"},
        {"inner dots kept", "v1.2...", "v1.2..."},
        {"fifty stays whole", QString(50, 'x'), QString(50, 'x')},
        {"sixty cut to fifty", QString(60, 'y'), QString(50, 'y')},
        {"characters, not code units", family.repeated(51), family.repeated(50)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(AudioExportService::cleanFilename(c.title), c.cleaned);
    }
}

// The name is the cleaned title followed by a 21-byte suffix of the clock stamp and .mp3; an empty
// title leaves the suffix alone.
TEST(AudioExportNamesTest, NamesAreSafeSingleFileNames) {
    const QDateTime at(QDate(2025, 3, 3), QTime(14, 5));
    const QString suffix = "_2025-03-03_14-05.mp3";
    EXPECT_EQ(AudioExportService::smartFilename("Notes: A/B test?", at),
              "Notes- A-B test-" + suffix);
    EXPECT_EQ(AudioExportService::smartFilename("???", at), "---" + suffix);
    EXPECT_EQ(AudioExportService::smartFilename("..", at), "--" + suffix);
    EXPECT_EQ(AudioExportService::smartFilename("", at), suffix);

    // Fifty characters can be far more than 255 bytes: whole characters go
    // until the name fits, and the date and ".mp3" stay.
    const QString family = QStringLiteral("👩\u200D👩\u200D👧\u200D👦"); // 25 bytes
    const QString accent = QStringLiteral("e\u0301");                // 3 bytes
    // Each name must fit 255 bytes, keep the suffix, and keep only whole repeats of the character:
    // 50 accented e's are 150 bytes and fit whole.
    for (const QString& character : {family, accent, QStringLiteral("z")}) {
        const QString name = AudioExportService::smartFilename(character.repeated(50), at);
        SCOPED_TRACE(name.toStdString());
        EXPECT_LE(name.toUtf8().size(), 255);
        ASSERT_TRUE(name.endsWith(suffix));
        const QString kept = name.chopped(suffix.size());
        EXPECT_EQ(kept, character.repeated(Graphemes::count(kept)));
        EXPECT_FALSE(name.contains('/'));
    }
    // Nine 25-byte families make 225 bytes, plus the 21-byte suffix 246; a tenth would make 271,
    // over 255.
    EXPECT_EQ(AudioExportService::smartFilename(family.repeated(50), at),
              family.repeated(9) + suffix); // 225 + 21 bytes
}

// The console lines come in this order and end with the download count; the D-Bus notification is
// waited for, as it may arrive after the future ends.
TEST_F(AudioExportTest, CopiesIntoTheDownloadFolderAndAnnouncesIt) {
    title = "Notes: A/B test?";
    LogCapture log;
    const Outcome outcome = exportAudio("What the audio says");
    const QString path = expectedPath("Notes- A-B test-_2025-03-03_14-05.mp3");
    ASSERT_TRUE(outcome.url) << (outcome.error ? outcome.error->description().toStdString() : "");
    EXPECT_EQ(*outcome.url, QUrl::fromLocalFile(path));
    EXPECT_EQ(contents(path), contents(fixture));
    EXPECT_EQ(contexts, QStringList({"What the audio says"}));
    EXPECT_EQ(
        log.consoleLines(),
        QStringList({"📥 Starting audio export...", "🤖 Generating smart filename from context...",
                     "✅ Audio saved to: " + path, "📊 Tracked download | Total: 1"}));
    EXPECT_EQ(UsageTracker::shared().stats().totalDownloads, 1);

    ASSERT_TRUE(waitUntil([&] { return server->notifications().size() == 1; }));
    EXPECT_EQ(server->notifications().first().summary, "Audio Downloaded");
    // Where it went, not only its name.
    EXPECT_EQ(server->notifications().first().body,
              "Saved as Notes- A-B test-_2025-03-03_14-05.mp3 in " + folder);
}

// A folder inside the home directory is shown with ~ in place of the home path.
TEST_F(AudioExportTest, TheNoticeShowsAFolderInTheHomeFromTheHome) {
    const QString downloads = homeDir() + "/Downloads";
    AppState::shared().setDownloadLocationValue(QUrl::fromLocalFile(downloads));
    const Outcome outcome = exportAudio();
    ASSERT_TRUE(outcome.url) << (outcome.error ? outcome.error->description().toStdString() : "");
    ASSERT_TRUE(waitUntil([&] { return server->notifications().size() == 1; }));
    EXPECT_EQ(server->notifications().first().body,
              "Saved as a_2025-03-03_14-05.mp3 in ~/Downloads");
}

// The folder doesn't exist before the export, which creates it and copies into it.
TEST_F(AudioExportTest, AMissingDownloadFolderIsMade) {
    const QString downloads = root() + "/new-home/Downloads";
    AppState::shared().setDownloadLocationValue(QUrl::fromLocalFile(downloads));
    const Outcome outcome = exportAudio();
    ASSERT_TRUE(outcome.url) << (outcome.error ? outcome.error->description().toStdString() : "");
    EXPECT_EQ(outcome.url->toLocalFile(), downloads + "/a_2025-03-03_14-05.mp3");
    EXPECT_EQ(contents(outcome.url->toLocalFile()), contents(fixture));
}

// The base name is a real file and _1 a link to a path that doesn't exist, so the first export
// gets _2 and the next _3.
TEST_F(AudioExportTest, TakenNamesGetANumber) {
    write(expectedPath("a_2025-03-03_14-05.mp3"), "older");
    // A link in the way counts as taken, and is never written through.
    const QString outside = root() + "/outside.mp3";
    ASSERT_TRUE(QFile::link(outside, expectedPath("a_2025-03-03_14-05_1.mp3")));

    const Outcome first = exportAudio();
    ASSERT_TRUE(first.url);
    EXPECT_EQ(first.url->toLocalFile(), expectedPath("a_2025-03-03_14-05_2.mp3"));
    const Outcome second = exportAudio();
    ASSERT_TRUE(second.url);
    EXPECT_EQ(second.url->toLocalFile(), expectedPath("a_2025-03-03_14-05_3.mp3"));

    EXPECT_EQ(contents(expectedPath("a_2025-03-03_14-05.mp3")), "older");
    EXPECT_FALSE(QFileInfo::exists(outside));
    // Four entries: the older file, the link and the two copies; QDir::System is added so that the
    // link with no target is listed too.
    EXPECT_EQ(QDir(folder).entryList(QDir::Files | QDir::System).size(), 4);
}

// All four exports start before any is awaited, yet each gets its own name, numbered from none to
// _3.
TEST_F(AudioExportTest, ExportsRunningTogetherChooseDifferentNames) {
    QList<QFuture<QUrl>> futures;
    for (int i = 0; i < 4; ++i) {
        futures << service().exportAudio(QUrl::fromLocalFile(source), "text");
    }
    QStringList names;
    for (const QFuture<QUrl>& future : futures) {
        const Outcome outcome = await(future);
        ASSERT_TRUE(outcome.url);
        names << outcome.url->fileName();
    }
    names.sort();
    EXPECT_EQ(names, QStringList({"a_2025-03-03_14-05.mp3", "a_2025-03-03_14-05_1.mp3",
                                  "a_2025-03-03_14-05_2.mp3", "a_2025-03-03_14-05_3.mp3"}));
}

// Each case breaks one thing and checks four results: the export fails as copyFailed with the
// system's reason at the end of its text, it logs that text, it counts nothing, and it leaves the
// folder empty. The case then restores what it broke.
TEST_F(AudioExportTest, ACopyThatFailsCountsNothingAndAnnouncesNothing) {
    const struct {
        const char* name;
        std::function<void()> arrange;
        const char* reason;
    } cases[] = {
        {"source missing", [this] { QFile::remove(source); }, "No such file or directory"},
        {"folder cannot be made",
         [this] {
             // A regular file where a folder should be makes the path impossible to create.
             write(root() + "/a-file", "not a folder");
             AppState::shared().setDownloadLocationValue(
                 QUrl::fromLocalFile(root() + "/a-file/Downloads"));
         },
         "The folder cannot be created"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.arrange();
        LogCapture log;
        const Outcome outcome = exportAudio();
        ASSERT_TRUE(outcome.error);
        EXPECT_EQ(outcome.error->kind(), ExportError::Kind::copyFailed);
        EXPECT_TRUE(outcome.error->description().endsWith(c.reason))
            << outcome.error->description().toStdString();
        // What the user reads names no folder of Lectoria's own.
        EXPECT_FALSE(outcome.error->description().contains(tempDir()))
            << outcome.error->description().toStdString();
        EXPECT_EQ(log.consoleLines().last(),
                  "❌ Failed to copy audio file: " + outcome.error->description());
        EXPECT_EQ(UsageTracker::shared().stats().totalDownloads, 0);
        EXPECT_TRUE(QDir(folder).isEmpty());
        // Put things back for the next case.
        QFile::copy(fixture, source);
        // Restores the folder as well, which the second case changed.
        AppState::shared().setDownloadLocationValue(QUrl::fromLocalFile(folder));
    }
    // The one notification that arrives is that of a later, good export.
    ASSERT_TRUE(exportAudio().url);
    // Notifications arrive in order, so had a failure sent one, this good export's would not be
    // alone.
    ASSERT_TRUE(waitUntil([&] { return !server->notifications().isEmpty(); }));
    EXPECT_EQ(server->notifications().size(), 1);
}

// A full disk fails the export and leaves no part of a copy: no new file in
// the folder, and the file the user chose to replace as it was. The sources:
// several blocks, one block (its write cut short), and one that sits in a
// buffer until it is flushed.
TEST_F(AudioExportTest, AFullDiskLeavesNoPartOfACopy) {
    // With no download folder, the dialog stub always answers chosen, which is rewritten for each
    // size.
    const QString chosen = root() + "/chosen.mp3";
    service().setSaveDialog([&](const QString&) { return QtFuture::makeReadyFuture(chosen); });
    // 200 KiB, 40 KiB and 6 KiB all exceed the 4096-byte limit held during the export.
    for (const qsizetype size : {200 * 1024, 40 * 1024, 6 * 1024}) {
        write(source, QByteArray(size, 's'));
        write(chosen, "an older file");
        for (const bool intoFolder : {true, false}) {
            SCOPED_TRACE(testing::Message()
                         << size << (intoFolder ? " into the folder" : " chosen"));
            AppState::shared().setDownloadLocationValue(intoFolder ? QUrl::fromLocalFile(folder)
                                                                   : QUrl());
            Outcome outcome;
            {
                // The limit lasts only for this scope, so the test's own writes before and after
                // are unaffected.
                FileSizeLimit fullDisk(4096);
                outcome = exportAudio();
            }
            ASSERT_TRUE(outcome.error);
            EXPECT_EQ(outcome.error->kind(), ExportError::Kind::copyFailed);
            // Checked in both passes: the folder stays empty whether the copy went there or to
            // chosen.
            EXPECT_TRUE(QDir(folder).isEmpty());
            EXPECT_EQ(contents(chosen), QByteArray("an older file"));
        }
    }
    // Six failed exports, and not one download counted.
    EXPECT_EQ(UsageTracker::shared().stats().totalDownloads, 0);
}

// The source's exception reaches the caller as TitleFailure itself, not as an ExportError, and the
// log stops after the filename line, before any copy.
TEST_F(AudioExportTest, ATitleFailurePassesThroughAndWritesNothing) {
    service().setTitleSource([](const QString&) {
        QPromise<QString> promise;
        promise.start();
        promise.setException(TitleFailure());
        promise.finish();
        return promise.future();
    });
    LogCapture log;
    const QFuture<QUrl> future = service().exportAudio(QUrl::fromLocalFile(source), "text");
    ASSERT_TRUE(waitUntil([&] { return future.isFinished(); }));
    EXPECT_THROW(future.result(), TitleFailure);
    EXPECT_TRUE(QDir(folder).isEmpty());
    EXPECT_EQ(log.consoleLines(), QStringList({"📥 Starting audio export...",
                                               "🤖 Generating smart filename from context..."}));
}

// An empty download location sends the export to the dialog, which is offered the generated name.
// The chosen file already exists and is replaced, and the notice names its folder.
TEST_F(AudioExportTest, WithoutAFolderTheDialogChoosesAndMayReplace) {
    AppState::shared().setDownloadLocationValue(QUrl());
    const QString chosen = root() + "/chosen.mp3";
    write(chosen, "an older file the user agreed to replace");
    QStringList suggested;
    service().setSaveDialog([&](const QString& name) {
        suggested << name;
        return QtFuture::makeReadyFuture(chosen);
    });
    LogCapture log;
    const Outcome outcome = exportAudio();
    ASSERT_TRUE(outcome.url) << (outcome.error ? outcome.error->description().toStdString() : "");
    EXPECT_EQ(outcome.url->toLocalFile(), chosen);
    EXPECT_EQ(suggested, QStringList({"a_2025-03-03_14-05.mp3"}));
    EXPECT_EQ(contents(chosen), contents(fixture));
    EXPECT_TRUE(log.hasConsoleLine("✅ Audio saved to: " + chosen));
    EXPECT_EQ(UsageTracker::shared().stats().totalDownloads, 1);
    ASSERT_TRUE(waitUntil([&] { return server->notifications().size() == 1; }));
    EXPECT_EQ(server->notifications().first().body, "Saved as chosen.mp3 in " + root());
}

// An empty path from the dialog ends the export with the cancelled error, logs no ❌ line and
// counts no download.
TEST_F(AudioExportTest, ACancelledDialogIsACancellationNotACopyFailure) {
    AppState::shared().setDownloadLocationValue(QUrl());
    service().setSaveDialog([](const QString&) { return QtFuture::makeReadyFuture(QString()); });
    LogCapture log;
    const Outcome outcome = exportAudio();
    ASSERT_TRUE(outcome.error);
    EXPECT_EQ(*outcome.error, ExportError::cancelled());
    EXPECT_EQ(outcome.error->description(), "The export was cancelled.");
    EXPECT_FALSE(log.consoleLines().join('\n').contains("❌"));
    EXPECT_EQ(UsageTracker::shared().stats().totalDownloads, 0);
}

// No dialog stub is set, so the service shows a real QFileDialog; the loop accepts it once, then
// rejects it.
TEST_F(AudioExportTest, TheStandardDialogSuggestsTheNameAndSavesWhereTheUserSays) {
    AppState::shared().setDownloadLocationValue(QUrl());
    for (bool accept : {true, false}) {
        SCOPED_TRACE(accept);
        const QFuture<QUrl> future = service().exportAudio(QUrl::fromLocalFile(source), "text");
        QFileDialog* dialog = nullptr;
        // Polls the top-level widgets until a visible QFileDialog appears.
        ASSERT_TRUE(waitUntil([&] {
            for (QWidget* widget : QApplication::topLevelWidgets()) {
                if (auto* found = qobject_cast<QFileDialog*>(widget); found && found->isVisible()) {
                    dialog = found;
                }
            }
            return dialog != nullptr;
        }));
        EXPECT_EQ(dialog->windowTitle(), "Save audio file");
        EXPECT_EQ(dialog->acceptMode(), QFileDialog::AcceptSave);
        EXPECT_EQ(dialog->nameFilters(), QStringList({"MP3 audio (*.mp3)"}));
        EXPECT_EQ(QFileInfo(dialog->selectedFiles().value(0)).fileName(), "a_2025-03-03_14-05.mp3");
        // The dialog opens in the folder downloadsDir() gives, not in the export folder the
        // fixture set up.
        EXPECT_EQ(QDir(dialog->directory()).absolutePath(), QDir(downloadsDir()).absolutePath());
        if (qEnvironmentVariableIsSet("LECTORIA_SCREENSHOT_DIR")) {
            dialog->grab().save(qEnvironmentVariable("LECTORIA_SCREENSHOT_DIR") +
                                "/save-dialog.png");
        }
        const QString picked = root() + "/picked.mp3";
        if (accept) {
            // Typed into the name field, as the user does: selectFile() leaves
            // the field as it is once the field has the focus.
            auto* name = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
            ASSERT_NE(name, nullptr);
            name->setText(picked);
            static_cast<QDialog*>(dialog)->accept(); // protected in QFileDialog
        } else {
            dialog->reject();
        }
        const Outcome outcome = await(future);
        if (accept) {
            ASSERT_TRUE(outcome.url);
            EXPECT_EQ(outcome.url->toLocalFile(), picked);
            EXPECT_EQ(contents(picked), contents(fixture));
        } else {
            ASSERT_TRUE(outcome.error);
            // A rejected dialog ends as a cancellation, not as a copy failure.
            EXPECT_EQ(outcome.error->kind(), ExportError::Kind::cancelled);
        }
    }
}
