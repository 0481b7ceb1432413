/*
 * Tests for the settings tabs' views without screenshots: usage shares and daily bars, dashboard
 * counters, reset and report size, library and podcast rows with notes, deletes, play buttons,
 * scheme changes, rows built lazily, and text from outside. In SetUp the fixture installs a fake
 * audio engine in the shared player. Records are written straight to the library and podcast JSON
 * files, and the tests wait for the shared managers to load them before making a view. Alerts go
 * to the fake desktop: its answer callback returns the pressed button's index, and its alerts list
 * records each alert shown. FileSizeLimit(0) scopes make writes fail, driving the failure paths.
 * The quit test swaps in a desktop whose terminate also runs the widget desktop's own.
 */
#include "support/library_helpers.h"
#include "support/usage_helpers.h"

#include "core/Clock.h"
#include "models/AppState.h"
#include "platform/UserDefaults.h"
#include "services/announcements/NotificationCenter.h"
#include "services/library/PodcastManager.h"
#include "services/library/SavedAudioManager.h"
#include "services/playback/AudioPlayerManager.h"
#include "services/usage/UsageTracker.h"
#include "services/usage/UsageTrackingService.h"
#include "support/DesktopFakes.h"
#include "support/FakeAudioEngine.h"
#include "support/FakeDesktopTest.h"
#include "support/FileSizeLimit.h"
#include "support/LogCapture.h"
#include "support/startup_helpers.h"
#include "ui/desktop/WidgetDesktop.h"
#include "ui/player/FloatingPlayerAuxiliaryViews.h"
#include "ui/player/FloatingPlayerView.h"
#include "ui/settings/SettingsView.h"
#include "ui/settings/TabPieces.h"
#include "ui/settings/library/LazyRowList.h"
#include "ui/settings/library/LibraryView.h"
#include "ui/settings/library/PodcastsView.h"
#include "ui/settings/usage/DashboardView.h"
#include "ui/settings/usage/UsageFormat.h"
#include "ui/settings/usage/UsageView.h"
#include "ui/settings/usage/UsageViewModel.h"
#include "ui/tray/MenuBarPopoverView.h"

#include <QApplication>
#include <QDialog>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTest>
#include <QTextDocument>
#include <QTimer>
#include <QToolButton>

#include <algorithm>
#include <optional>

using namespace library;

namespace {

// Builds one usage record with fresh ids and a request source of test.
TTSUsageLog usage(const QDateTime& when, qint64 characters, const QString& feature) {
    TTSUsageLog log;
    log.id = QUuid::createUuid();
    log.timestamp = when;
    log.characterCount = characters;
    log.feature = feature;
    log.provider = QStringLiteral("openai");
    log.requestSource = QStringLiteral("test");
    log.platform = QStringLiteral("linux");
    log.sessionId = QUuid::createUuid();
    return log;
}

class SettingsTabsTest : public FakeDesktopTest {
protected:
    // The row of a clip in the Library tab, the tab on show.
    static SavedAudioRow* libraryRow(SettingsView& settings, const QUuid& id) {
        // The tab is selected and events are processed first, so the page has built its rows
        // before row(id) is asked for one.
        settings.selectTab(SettingsTab::library);
        QCoreApplication::processEvents();
        return settings.page(SettingsTab::library)->findChild<LibraryView*>()->row(id);
    }

    void SetUp() override {
        FakeDesktopTest::SetUp();
        // Installed in the shared player for each test. The pointer lets a test finish loads with
        // completeLoad.
        fake = &FakeAudioEngine::installInSharedPlayer();
    }

    // This month's records, as an earlier run stored them.
    static void storeUsage(const QList<TTSUsageLog>& logs) {
        UserDefaults& defaults = UserDefaults::standard();
        // The month list and the pending list get the same records, and the stats are rebuilt from
        // them, so all three stored values agree.
        defaults.set(UsageTrackingService::logsKey, *TTSUsageLog::encodeList(logs));
        defaults.set(UsageTrackingService::pendingLogsKey, *TTSUsageLog::encodeList(logs));
        defaults.set(UsageTrackingService::statsKey,
                     QJsonDocument(*MonthlyUsageStats::rebuilt(logs).toJson()).toJson());
    }

    // Writes each record's JSON into one array file. Returns whatever writeArray reports.
    template <typename Record> bool store(const QString& path, const QList<Record>& records) {
        QJsonArray array;
        for (const Record& record : records) {
            array.append(*record.toJson());
        }
        return writeArray(path, array);
    }
    QString libraryJson() const { return libraryFolder(dataDir()) + "/saved_audio.json"; }
    QString podcastsJson() const { return podcastFolder(dataDir()) + "/podcasts.json"; }

    // Waits until the shared manager holds exactly count entries. Returns false if that never
    // happens within the wait.
    static bool libraryLoaded(qsizetype count) {
        return waitUntil(
            [count] { return SavedAudioManager::shared().savedAudioList().size() == count; });
    }
    static bool podcastsLoaded(qsizetype count) {
        return waitUntil(
            [count] { return PodcastManager::shared().savedPodcasts().size() == count; });
    }

    FakeAudioEngine* fake = nullptr;
};

// ---- Usage tab

TEST_F(SettingsTabsTest, UsageSharesFollowTheFourFeatures) {
    const QDateTime now = QDateTime::currentDateTime();
    // The counts are 1, 2 and 5, all today. charactersUsed comes to 8, but only the two known
    // features add up to 3, so the record with an unknown feature counts toward the total and not
    // toward the shares.
    storeUsage({usage(now, 1, UsageFeature::readAloud), usage(now, 2, UsageFeature::qa),
                usage(now, 5, QStringLiteral("other"))});
    UsageView view;
    view.show();
    UsageViewModel& model = view.viewModel();
    // No zeros while the history is read: the figures come when it arrives
    // (a short history may be in before the view is made).
    if (!model.historyLoaded()) {
        EXPECT_EQ(view.charactersText(), QStringLiteral("Loading…"));
        EXPECT_EQ(view.featureRow(0)->figure(), QStringLiteral("…"));
        EXPECT_TRUE(model.dailyUsage().isEmpty());
    }
    ASSERT_TRUE(waitUntil([&model] { return model.historyLoaded(); }));
    EXPECT_EQ(model.charactersUsed(), 8);
    EXPECT_EQ(model.totalFeatureCharacters(), 3);
    EXPECT_EQ(model.readSummaryCharacters(), 0);
    // Shares are of 3: 1 gives 33% and 2 gives 66%, so the percentage is truncated, not rounded.
    // Row 1 shows 0 (0%), since no summary record exists.
    EXPECT_EQ(view.featureRow(0)->figure(), QStringLiteral("1 (33%)"));
    EXPECT_EQ(view.featureRow(1)->figure(), QStringLiteral("0 (0%)"));
    EXPECT_EQ(view.featureRow(2)->figure(), QStringLiteral("2 (66%)"));
    // Seven daily bars, the last for today, which holds all 8 characters from today's three
    // records.
    ASSERT_EQ(model.dailyUsage().size(), 7);
    EXPECT_EQ(model.dailyUsage().last().characters, 8);
    EXPECT_EQ(view.barAnnotations().last(), QStringLiteral("8"));
    EXPECT_EQ(view.dayLabels().size(), 7);
}

TEST_F(SettingsTabsTest, UsageReloadsWhenShownAndOnRefresh) {
    UsageView view;
    view.show();
    view.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&view));
    // With nothing stored the history still loads, and the total shows 0.
    ASSERT_TRUE(waitUntil([&view] { return view.viewModel().historyLoaded(); }));
    EXPECT_EQ(view.charactersText(), QStringLiteral("0"));
    for (const QString& annotation : view.barAnnotations()) {
        // Days of this month without use have no label; earlier days, of
        // which nothing is kept, say so.
        EXPECT_TRUE(annotation.isEmpty() || annotation == QStringLiteral("no data"));
    }
    // recordRead adds 12345 characters to the shared service. The view model keeps its snapshot
    // until F5 is pressed.
    recordRead(UsageTrackingService::shared(), 12345);
    // A snapshot: nothing changes until asked.
    EXPECT_EQ(view.viewModel().charactersUsed(), 0);
    QTest::keyClick(&view, Qt::Key_F5);
    EXPECT_EQ(view.viewModel().charactersUsed(), 12345);
    // 12345 is shown on today's bar in short form, as 12K.
    EXPECT_EQ(view.barAnnotations().last(), QStringLiteral("12K"));
    view.hide();
    // While the view is hidden, 3 more characters are recorded. Showing the view again reloads it,
    // so 12345 + 3 = 12348 appears without F5.
    recordRead(UsageTrackingService::shared(), 3);
    view.show();
    EXPECT_EQ(view.viewModel().charactersUsed(), 12348);
}

// ---- Dashboard tab

TEST_F(SettingsTabsTest, DashboardShowsTheCountersAndResetsOnlyWhenConfirmed) {
    // One playback time, one speed change at 1.5 and one download. hoursText comes from the
    // month's characters, not from the playback counter, so with no records it reads 0m.
    UsageTracker::shared().trackPlaybackTime(3600);
    UsageTracker::shared().trackSpeedChange(1.5);
    UsageTracker::shared().trackDownload();
    DashboardView view;
    view.show();
    // An empty history may be read before the view is made; while it is not,
    // the view waits for it (held reads: SettingsTabsScreensTest).
    if (!UsageTrackingService::shared().historyLoaded()) {
        EXPECT_EQ(view.hoursText(), QStringLiteral("…"));
    }
    ASSERT_TRUE(waitUntil([] { return UsageTrackingService::shared().historyLoaded(); }));
    EXPECT_EQ(view.hoursText(), QStringLiteral("0m"));
    EXPECT_TRUE(view.trendText().isEmpty());
    EXPECT_EQ(view.statValue("Downloads"), QStringLiteral("1"));
    EXPECT_EQ(view.statValue("Average Speed"), QStringLiteral("1.5x"));
    EXPECT_EQ(view.statValue("Total Listening Time"),
              UsageFormat::timeSaved(UsageTracker::shared().stats().totalListeningTime));

    // The answer callback returns the index of the pressed button, counted in the order of the
    // buttons list checked below.
    desktop->answer = [](const Alert&) { return 0; }; // Cancel
    view.showResetConfirmation();
    ASSERT_EQ(desktop->alerts.size(), 1);
    EXPECT_EQ(desktop->alerts[0].messageText, QStringLiteral("Reset Statistics?"));
    EXPECT_EQ(desktop->alerts[0].buttons, QStringList({"Cancel", "Reset"}));
    EXPECT_EQ(UsageTracker::shared().stats().totalDownloads, 1);
    EXPECT_EQ(view.statValue("Downloads"), QStringLiteral("1"));

    desktop->answer = [](const Alert&) { return 1; }; // Reset
    view.showResetConfirmation();
    // Index 1 resets the shared counters. With no speed changes left, the average speed falls back
    // to 1.0x.
    EXPECT_EQ(UsageTracker::shared().stats().totalDownloads, 0);
    // At once, not at the next refresh.
    EXPECT_EQ(view.statValue("Downloads"), QStringLiteral("0"));
    EXPECT_EQ(view.statValue("Average Speed"), QStringLiteral("1.0x"));
    EXPECT_EQ(view.statValue("Time Saved"), QStringLiteral("0m"));
}

// Every figure under its own label: stored counters that differ from one
// another, each shown where its label says.
TEST_F(SettingsTabsTest, DashboardShowsEachCounterUnderItsOwnLabel) {
    // Every counter gets a different value, so a figure shown under the wrong label would not
    // match.
    UsageStats stored;
    stored.totalListeningTime = 7260; // 2 h 1 min
    stored.totalArticlesProcessed = 3;
    stored.totalWordsProcessed = 12345;
    stored.totalPodcastsGenerated = 4;
    stored.totalQuestionsAsked = 5;
    stored.totalSavedAudio = 6;
    stored.totalDownloads = 7;
    stored.playbackSpeedSum = 3.0;
    stored.playbackSpeedCount = 2; // 1.5x: an hour and a minute saved
    // The stats are stored under the tracker's key before the view is made, so the view reads them
    // when it is built or shown. The expected 1h 0m agrees with 7260 × (1.5 − 1) = 3630, shown
    // without its seconds.
    UserDefaults::standard().set(UsageTracker::statsKey, stored.encode());
    DashboardView view;
    view.show();
    const struct {
        const char* label;
        QString value;
    } rows[] = {
        {"Total Listening Time", "2h 1m"},
        {"Articles Processed", "3"},
        {"Words Processed", UsageFormat::number(12345)},
        {"Podcasts Generated", "4"},
        {"Questions Asked", "5"},
        {"Audio Saved", "6"},
        {"Downloads", "7"},
        {"Average Speed", "1.5x"},
        {"Time Saved", "1h 0m"},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(view.statValue(row.label), row.value) << row.label;
    }
    const struct {
        const char* title;
        QString value;
    } quick[] = {{"Listening Time", "2h 1m"}, {"Articles Read", "3"}, {"Time Saved", "1h 0m"}};
    // The quick tiles repeat three of the figures under titles of their own.
    for (const auto& tile : quick) {
        EXPECT_EQ(view.quickStatValue(tile.title), tile.value) << tile.title;
    }
}

TEST_F(SettingsTabsTest, DashboardShowsTheLogoTheBuildDrew) {
    // The resource folder beside the program: the bundle as built.
    LogCapture log;
    DashboardView view;
    // The logo is found in the resource folder beside the built program. The console lines checked
    // are the ones the view logs on success and on failure.
    EXPECT_TRUE(view.hasLogo());
    EXPECT_TRUE(log.hasConsoleLine(QStringLiteral("✅ Loaded Dashboard BW logo (64px) from bundle")))
        << log.consoleLines().join(u'\n').toStdString();
    EXPECT_FALSE(log.hasConsoleLine(QStringLiteral("⚠️ Dashboard logo not found")));
}

TEST_F(SettingsTabsTest, DashboardRefreshesOnlyWhileShown) {
    DashboardView view;
    // Refreshing runs only between show and hide.
    EXPECT_FALSE(view.isRefreshing());
    view.show();
    EXPECT_TRUE(view.isRefreshing());
    view.hide();
    EXPECT_FALSE(view.isRefreshing());
    UsageTracker::shared().trackDownload();
    // A download tracked while the view is hidden is not seen until it is shown again.
    EXPECT_EQ(view.stats().totalDownloads, 0);
    // Coming back reads the counters at once.
    view.show();
    EXPECT_EQ(view.stats().totalDownloads, 1);
    EXPECT_EQ(view.statValue("Downloads"), QStringLiteral("1"));
}

TEST_F(SettingsTabsTest, DashboardActionsAndAppearance) {
    DashboardView view;
    view.show();
    // The spy records the tab-switch request that the library button sends through the shared
    // notification center.
    QSignalSpy switched(&NotificationCenter::defaultCenter(),
                        &NotificationCenter::switchSettingsTab);
    auto* library = view.findChild<QAbstractButton*>(QStringLiteral("View Saved Audio Library"));
    ASSERT_TRUE(library);
    library->click();
    ASSERT_EQ(switched.size(), 1);
    // The signal's first argument carries the tab to switch to.
    EXPECT_EQ(switched[0][0].value<SettingsTab>(), SettingsTab::library);

    auto* dark = view.findChild<QAbstractButton*>(QStringLiteral("Dark"));
    auto* light = view.findChild<QAbstractButton*>(QStringLiteral("Light"));
    ASSERT_TRUE(dark && light);
    dark->click();
    EXPECT_EQ(AppState::shared().appearanceMode(), AppearanceMode::dark);
    EXPECT_TRUE(dark->isChecked());
    EXPECT_FALSE(light->isChecked());
    // The marked tile stays marked when clicked again.
    dark->click();
    EXPECT_EQ(AppState::shared().appearanceMode(), AppearanceMode::dark);
    EXPECT_TRUE(dark->isChecked());
    EXPECT_FALSE(light->isChecked());
}

// The report is window-modal over its parent. Its size is either the 700×800 minimum or cut to the
// available screen, and in either case its frame must lie inside the screen.
TEST_F(SettingsTabsTest, FullReportIsLargeButWithinTheScreen) {
    QWidget window;
    auto* view = new DashboardView(&window);
    window.resize(750, 650);
    window.show();
    QDialog* report = view->showFullReport();
    ASSERT_TRUE(report);
    EXPECT_EQ(report->windowModality(), Qt::WindowModal);
    EXPECT_TRUE(report->findChild<UsageView*>());
    const QRect screen = window.screen()->availableGeometry();
    const QRect shown = report->frameGeometry();
    // 700 × 800, or as much of it as the screen holds with the frame.
    EXPECT_TRUE(report->minimumWidth() == 700 || shown.width() == screen.width());
    EXPECT_TRUE(report->minimumHeight() == 800 || shown.height() == screen.height());
    EXPECT_TRUE(shown.left() >= screen.left() && shown.top() >= screen.top() &&
                shown.left() + shown.width() <= screen.left() + screen.width() &&
                shown.top() + shown.height() <= screen.top() + screen.height())
        << "screen " << screen.width() << "x" << screen.height() << ", report " << shown.width()
        << "x" << shown.height() << "+" << shown.x() << "+" << shown.y();
    report->close();
}

TEST_F(SettingsTabsTest, TrendFollowsTheReplaceableClock) {
    // The clock is fixed while the stored record uses the real current time. So the trend is
    // compared with what UsageHistory computes at the same moment, not with a fixed value.
    const QDateTime now(QDate(2026, 3, 20), QTime(12, 0), Qt::LocalTime);
    ManualClock clock(now);
    storeUsage({usage(QDateTime::currentDateTime(), 10, UsageFeature::readAloud)});
    DashboardView view(clock, nullptr);
    // The stored use lies outside both weeks of the clock's moment or
    // inside the recent one, depending on today's date: compare against the
    // history the view reads.
    EXPECT_EQ(view.usageTrend(), UsageHistory::of(UsageTrackingService::shared()).trend(now));
}

// ---- Library tab

TEST_F(SettingsTabsTest, LibraryShowsItsEmptyStateUntilAClipIsSaved) {
    LibraryView view;
    view.show();
    // The empty state shows before the manager has loaded and stays until a save arrives through
    // the shared manager.
    EXPECT_TRUE(view.showsEmptyState());
    ASSERT_TRUE(libraryLoaded(0));
    resultOf(SavedAudioManager::shared().save(clip("First", audioFile(tempDir(), "a.mp3"))));
    EXPECT_TRUE(waitUntil([&] { return !view.showsEmptyState(); }));
}

TEST_F(SettingsTabsTest, NotesButtonsFollowTheText) {
    const SavedAudio stored = clip("Clip", "/a.mp3");
    // Only withNotes is stored. stored, which has no notes, is kept only for its id.
    SavedAudio withNotes = stored;
    withNotes.notes = QStringLiteral("old");
    ASSERT_TRUE(store<SavedAudio>(libraryJson(), {withNotes}));
    ASSERT_TRUE(libraryLoaded(1));
    LibraryView view;
    view.show();
    SavedAudioRow* row = view.row(stored.id);
    ASSERT_TRUE(row);
    // The count is empty while the row is collapsed and shows once it is expanded: old has 3
    // characters.
    EXPECT_TRUE(row->characterCountText().isEmpty());
    row->setExpanded(true);
    EXPECT_EQ(row->characterCountText(), QStringLiteral("3 characters"));
    EXPECT_FALSE(row->showsNoteButtons());

    // The buttons show only while the editor's text differs from the stored notes. Typing the
    // stored text back hides them.
    row->notesEditor()->setPlainText(QStringLiteral("olde"));
    EXPECT_TRUE(row->showsNoteButtons());
    EXPECT_TRUE(row->saveNotesButton()->isVisibleTo(row));
    row->notesEditor()->setPlainText(QStringLiteral("old"));
    EXPECT_FALSE(row->showsNoteButtons());
    EXPECT_FALSE(row->saveNotesButton()->isVisibleTo(row));

    // Characters, not bytes or code units.
    row->notesEditor()->setPlainText(QStringLiteral("né 👍"));
    EXPECT_EQ(row->characterCountText(), QStringLiteral("4 characters"));
    // Cancel puts the stored text back into the editor.
    row->cancelNotesButton()->click();
    EXPECT_EQ(row->notesEditor()->toPlainText(), QStringLiteral("old"));
    EXPECT_FALSE(row->showsNoteButtons());

    row->notesEditor()->setPlainText(QStringLiteral("new notes"));
    // Saving goes through the shared manager. The buttons hide once the store is written, after
    // which both the manager's list and the file hold the new notes.
    row->saveNotesButton()->click();
    EXPECT_TRUE(waitUntil([&] { return !row->showsNoteButtons(); }));
    EXPECT_EQ(SavedAudioManager::shared().savedAudioList().first().notes,
              QStringLiteral("new notes"));
    EXPECT_EQ(readArray(libraryJson()).first().toObject().value("notes").toString(),
              QStringLiteral("new notes"));
}

TEST_F(SettingsTabsTest, DeletingAClipAsksAndWaitsForTheStore) {
    const SavedAudio first = clip("First", audioFile(tempDir(), "a.mp3"), date(10));
    const SavedAudio second = clip("Second", audioFile(tempDir(), "b.mp3"), date(0));
    ASSERT_TRUE(store<SavedAudio>(libraryJson(), {first, second}));
    ASSERT_TRUE(libraryLoaded(2));
    LibraryView view;
    view.show();

    // Answer 0 cancels: the row stays and the file still holds two records.
    desktop->answer = [](const Alert&) { return 0; };
    view.row(first.id)->deleteButton()->click();
    ASSERT_EQ(desktop->alerts.size(), 1);
    EXPECT_EQ(desktop->alerts[0].messageText, QStringLiteral("Delete Audio?"));
    EXPECT_EQ(desktop->alerts[0].informativeText,
              QStringLiteral("Are you sure you want to delete 'First'? This action cannot be "
                             "undone."));
    QCoreApplication::processEvents();
    EXPECT_TRUE(view.row(first.id));
    EXPECT_EQ(readArray(libraryJson()).size(), 2);

    // A store that cannot be written (a full disk) fails the delete: the row stays.
    desktop->answer = [](const Alert&) { return 1; };
    LogCapture log;
    {
        // Writes fail while this limit is in scope. The test waits for the console error line, and
        // the limit lifts at the closing brace.
        FileSizeLimit fullDisk(0);
        view.row(first.id)->deleteButton()->click();
        ASSERT_TRUE(waitUntil(
            [&] { return !log.consoleLines().filter("❌ Failed to delete audio: ").isEmpty(); }));
    }
    EXPECT_TRUE(view.row(first.id));
    EXPECT_EQ(SavedAudioManager::shared().savedAudioList().size(), 2);
    EXPECT_EQ(readArray(libraryJson()).size(), 2);

    // With room again, the same delete succeeds and the row goes once the store is written.
    view.row(first.id)->deleteButton()->click();
    EXPECT_TRUE(waitUntil([&] { return view.row(first.id) == nullptr; }));
    EXPECT_EQ(readArray(libraryJson()).size(), 1);
    // Deleting the last row brings back the empty state.
    view.row(second.id)->deleteButton()->click();
    EXPECT_TRUE(waitUntil([&] { return view.showsEmptyState(); }));
}

// On a full disk, Save Notes and the deletes of both tabs fail: each says so
// once, above the window, and everything stays: the text typed in its
// editor, the rows, their records and their audio.
TEST_F(SettingsTabsTest, AFailedSaveOrDeleteSaysSoOnceAndKeepsWhatWasThere) {
    // Waits for both shared managers to report empty before saving through them.
    ASSERT_TRUE(libraryLoaded(0));
    ASSERT_TRUE(podcastsLoaded(0));
    const SavedAudio saved =
        resultOf(SavedAudioManager::shared().save(clip("Clip", audioFile(tempDir(), "a.mp3"))));
    const Podcast show =
        resultOf(PodcastManager::shared().save(podcast("Show", audioFile(tempDir(), "p.mp3"))));
    // File bytes are taken before the failures, to compare byte for byte afterwards.
    const QByteArray libraryBefore = readBytes(libraryJson());
    const QByteArray podcastsBefore = readBytes(podcastsJson());
    LibraryView library;
    library.show();
    PodcastsView podcasts;
    podcasts.show();
    SavedAudioRow* row = library.row(saved.id);
    ASSERT_TRUE(row);
    row->setExpanded(true);
    row->notesEditor()->setPlainText(QStringLiteral("My new notes"));
    desktop->answer = [](const Alert&) { return 1; }; // "Delete" when asked
    // Counts only failure alerts, matched by title ending. The delete questions also go into
    // alerts and are left out.
    const auto failures = [&] {
        QList<Alert> told;
        for (const Alert& alert : desktop->alerts) {
            if (alert.messageText.endsWith("Not Saved") ||
                alert.messageText.endsWith("Not Deleted")) {
                told << alert;
            }
        }
        return told;
    };
    {
        // Each failure must show its single alert before the next action starts. The counts 1, 2
        // and 3 fix the order: notes, then the clip delete, then the podcast delete.
        FileSizeLimit fullDisk(0);
        row->saveNotesButton()->click();
        ASSERT_TRUE(waitUntil([&] { return failures().size() == 1; }));
        row->deleteButton()->click();
        ASSERT_TRUE(waitUntil([&] { return failures().size() == 2; }));
        podcasts.row(show.id)->deleteButton()->click();
        ASSERT_TRUE(waitUntil([&] { return failures().size() == 3; }));
    }
    // A further short wait with no fourth alert shows that none was repeated.
    EXPECT_FALSE(waitUntil([&] { return failures().size() > 3; }, 300)) << "each told once";
    const QList<Alert> told = failures();
    EXPECT_EQ(told[0].messageText, "Notes Not Saved");
    // The text begins with the path that failed and ends with what stays. The system's error text
    // in between is not checked.
    EXPECT_TRUE(told[0].informativeText.startsWith("Could not write \"" + libraryJson() + "\": "))
        << told[0].informativeText.toStdString();
    EXPECT_TRUE(told[0].informativeText.endsWith(
        "\n\nYour notes on 'Clip' stay in the editor: press Save Notes to try again."));
    EXPECT_EQ(told[1].messageText, "Audio Not Deleted");
    EXPECT_TRUE(told[1].informativeText.endsWith("\n\n'Clip' and its audio stay in your library."));
    EXPECT_EQ(told[2].messageText, "Podcast Not Deleted");
    EXPECT_TRUE(
        told[2].informativeText.endsWith("\n\n'Show' and its audio stay in your podcasts."));
    for (const Alert& alert : told) {
        EXPECT_EQ(alert.buttons, QStringList({"OK"}));
    }

    // After the failures, the editor's text, the buttons, the row's identity, the file bytes and
    // the audio files are all unchanged.
    EXPECT_EQ(row->notesEditor()->toPlainText(), QStringLiteral("My new notes"));
    EXPECT_TRUE(row->showsNoteButtons());
    EXPECT_TRUE(row->saveNotesButton()->isEnabled());
    EXPECT_EQ(library.row(saved.id), row);
    EXPECT_TRUE(podcasts.row(show.id));
    EXPECT_EQ(readBytes(libraryJson()), libraryBefore);
    EXPECT_EQ(readBytes(podcastsJson()), podcastsBefore);
    // Each audio file still matches speechFixture byte for byte.
    EXPECT_EQ(readBytes(saved.audioURL.toLocalFile()), readBytes(speechFixture));
    EXPECT_EQ(readBytes(show.audioURL.toLocalFile()), readBytes(speechFixture));

    // With room again, the same press saves what was typed; what is typed
    // while it saves is still to be saved.
    row->saveNotesButton()->click();
    row->notesEditor()->setPlainText(QStringLiteral("My newer notes"));
    ASSERT_TRUE(waitUntil([&] { return row->audio().notes == QStringLiteral("My new notes"); }));
    EXPECT_EQ(readArray(libraryJson()).first().toObject().value("notes").toString(),
              QStringLiteral("My new notes"));
    EXPECT_TRUE(row->showsNoteButtons());
    // A second press saves the newer text, and the buttons hide.
    row->saveNotesButton()->click();
    EXPECT_TRUE(waitUntil([&] { return !row->showsNoteButtons(); }));
    EXPECT_EQ(readArray(libraryJson()).first().toObject().value("notes").toString(),
              QStringLiteral("My newer notes"));
}

// Closing the window over notes not saved asks first: Cancel keeps it open
// with the text, Don't Save drops the text, Save Notes closes it once they
// are saved, and stays open, saying so, when they cannot be.
TEST_F(SettingsTabsTest, ClosingTheWindowOverUnsavedNotesAsksFirst) {
    SavedAudio stored = clip("Clip", audioFile(tempDir(), "a.mp3"));
    stored.notes = QStringLiteral("old");
    const SavedAudio other = clip("Other", audioFile(tempDir(), "b.mp3"), date(-10));
    // store writes the records in this order, so the first record read back below is stored's.
    ASSERT_TRUE(store<SavedAudio>(libraryJson(), {stored, other}));
    ASSERT_TRUE(libraryLoaded(2));
    std::unique_ptr<QWidget> window = showSettingsWindow(AppearanceMode::light);
    auto* settings = window->findChild<SettingsView*>();
    SavedAudioRow* row = libraryRow(*settings, stored.id);
    ASSERT_TRUE(row);
    // Each draft is typed with the row expanded, then another tab is selected.
    const auto type = [&](const QString& text) {
        row->setExpanded(true);
        row->notesEditor()->setPlainText(text);
        // Another tab on show: the notes still count.
        settings->selectTab(SettingsTab::general);
    };
    // Counts only the save question, leaving out the Notes Not Saved alerts.
    const auto asked = [&] {
        return std::count_if(desktop->alerts.cbegin(), desktop->alerts.cend(), [](const Alert& a) {
            return a.messageText == "Save your notes before closing?";
        });
    };

    // Nothing typed: it closes without a question.
    EXPECT_TRUE(window->close());
    EXPECT_EQ(asked(), 0);
    window->show();

    type(QStringLiteral("draft"));
    // Answers are indices in the order Save Notes, Don't Save, Cancel. Index 2 keeps the window
    // open.
    desktop->answer = [](const Alert&) { return 2; }; // Cancel
    EXPECT_FALSE(window->close());
    EXPECT_TRUE(window->isVisible());
    ASSERT_EQ(asked(), 1);
    const Alert question = desktop->alerts.last();
    EXPECT_EQ(question.informativeText,
              "Your changes to the notes on 'Clip' are not saved. If you close without saving, "
              "they are lost.");
    EXPECT_EQ(question.buttons, QStringList({"Save Notes", "Don't Save", "Cancel"}));
    EXPECT_EQ(row->notesEditor()->toPlainText(), QStringLiteral("draft"));
    // -1 keeps the window open just as Cancel does, and the draft stays unsaved.
    desktop->answer = [](const Alert&) { return -1; }; // closed by Escape
    EXPECT_FALSE(window->close());
    EXPECT_TRUE(row->hasUnsavedNotes());

    // Don't Save closes the window and puts the stored text back.
    desktop->answer = [](const Alert&) { return 1; }; // Don't Save
    EXPECT_TRUE(window->close());
    EXPECT_FALSE(window->isVisible());
    EXPECT_EQ(row->notesEditor()->toPlainText(), QStringLiteral("old"));
    EXPECT_FALSE(row->hasUnsavedNotes());
    window->show();

    type(QStringLiteral("kept"));
    desktop->answer = [](const Alert&) { return 0; }; // Save Notes
    {
        // With writes failing, Save Notes keeps the window open, and the failure alert follows.
        FileSizeLimit fullDisk(0);
        EXPECT_FALSE(window->close());
        ASSERT_TRUE(waitUntil([&] {
            return !desktop->alerts.isEmpty() &&
                   desktop->alerts.last().messageText == "Notes Not Saved";
        }));
    }
    EXPECT_TRUE(window->isVisible());
    EXPECT_EQ(row->notesEditor()->toPlainText(), QStringLiteral("kept"));
    EXPECT_EQ(readArray(libraryJson()).first().toObject().value("notes").toString(), "old");

    // close() returns false because closing waits for the save. The window hides once the save has
    // finished.
    EXPECT_FALSE(window->close());
    EXPECT_TRUE(waitUntil([&] { return !window->isVisible(); }));
    EXPECT_EQ(readArray(libraryJson()).first().toObject().value("notes").toString(), "kept");
    EXPECT_EQ(SavedAudioManager::shared().savedAudioList().first().notes, "kept");
    // Five questions in all: Cancel, Escape, Don't Save, the failed save and the final save.
    EXPECT_EQ(asked(), 5);
    EXPECT_EQ(desktop->terminations, 0) << "closing the window is no quit";
}

// The desktop's quit, as the tray's Quit asks for it, with the alerts
// answered as the test says.
class QuittingDesktop : public FakeDesktop {
public:
    // The call is counted through the fake, then a temporary WidgetDesktop's terminate is run as
    // well.
    void terminate() override {
        FakeDesktop::terminate();
        WidgetDesktop().terminate();
    }
};

// Quitting over notes not saved asks as closing does: Lectoria quits once
// the notes are saved, or dropped; Cancel, or notes that cannot be saved,
// keep it running with them.
TEST_F(SettingsTabsTest, QuittingOverUnsavedNotesQuitsOnceTheyAreDealtWith) {
    const struct {
        const char* name;
        int answer;
        bool fullDisk;
        bool quits;
        bool saves;
        // In each case notes are typed first. answer is the index chosen at the save question, and
        // every other alert is answered 0.
        int terminations; // the tray's, and one once the notes are saved
    } cases[] = {
        {"Save Notes", 0, false, true, true, 2},
        {"Don't Save", 1, false, true, false, 1},
        {"Cancel", 2, false, false, false, 1},
        {"Save Notes, with no room", 0, true, false, false, 1},
    };
    SavedAudio stored = clip("Clip", audioFile(tempDir(), "a.mp3"));
    stored.notes = QStringLiteral("old");
    ASSERT_TRUE(store<SavedAudio>(libraryJson(), {stored}));
    ASSERT_TRUE(libraryLoaded(1));
    // installFake replaces the current desktop. The fixture's desktop pointer is moved to the same
    // fake, so alerts and terminations are read from it.
    QuittingDesktop& quitting = installFake<Desktop, QuittingDesktop>();
    desktop = &quitting;
    std::unique_ptr<QWidget> window = showSettingsWindow(AppearanceMode::light);
    auto* settings = window->findChild<SettingsView*>();
    SavedAudioRow* row = libraryRow(*settings, stored.id);
    ASSERT_TRUE(row);
    const auto said = [&](const QString& title) {
        return std::count_if(quitting.alerts.cbegin(), quitting.alerts.cend(),
                             [&](const Alert& a) { return a.messageText == title; });
    };
    // The timer ends the loop with 7, while a quit ends it with 0, so the exit code tells the two
    // apart.
    constexpr int stillRunningCode = 7;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        window->show();
        row->setExpanded(true);
        const QString storedBefore =
            readArray(libraryJson()).first().toObject().value("notes").toString();
        const QString typed = QStringLiteral("typed before: ") + c.name;
        row->notesEditor()->setPlainText(typed);
        ASSERT_TRUE(row->hasUnsavedNotes());
        // Only the save question gets the case's answer. Any other alert, such as Notes Not Saved,
        // is answered 0.
        quitting.answer = [&c](const Alert& alert) {
            return alert.messageText == "Save your notes before closing?" ? c.answer : 0;
        };
        const auto asked = said(QStringLiteral("Save your notes before closing?"));
        const auto notSaved = said(QStringLiteral("Notes Not Saved"));
        const int terminations = quitting.terminations;
        // std::optional takes the full-disk limit only in the case that needs it and lets it be
        // dropped before the checks.
        std::optional<FileSizeLimit> noRoom;
        if (c.fullDisk) {
            noRoom.emplace(0);
        }
        QTimer stillRunning;
        stillRunning.setSingleShot(true);
        QObject::connect(&stillRunning, &QTimer::timeout,
                         [] { QCoreApplication::exit(stillRunningCode); });
        // Posted so that terminate runs inside exec() below. The timer then ends the loop: after
        // 20 s when a quit is expected, giving the quit time to come first, or at once when none
        // is.
        QTimer::singleShot(0, [&] {
            Desktop::current().terminate();
            // Quit now (Don't Save), once the notes are saved, or never.
            stillRunning.start(c.quits ? 20000 : 0);
        });
        const int ended = QCoreApplication::exec();
        // Stopped here so a timer still pending cannot end a later loop.
        stillRunning.stop();
        EXPECT_EQ(ended, c.quits ? 0 : stillRunningCode);
        EXPECT_EQ(said(QStringLiteral("Save your notes before closing?")), asked + 1);
        if (c.fullDisk) {
            EXPECT_TRUE(
                waitUntil([&] { return said(QStringLiteral("Notes Not Saved")) == notSaved + 1; }));
        }
        // Lifts the full-disk limit before the terminations and the file are checked and before
        // the next case.
        noRoom.reset();
        EXPECT_EQ(quitting.terminations, terminations + c.terminations);
        EXPECT_EQ(readArray(libraryJson()).first().toObject().value("notes").toString(),
                  c.saves ? typed : storedBefore);
        EXPECT_EQ(row->hasUnsavedNotes(), !c.quits);
        if (!c.quits) {
            EXPECT_EQ(row->notesEditor()->toPlainText(), typed);
            EXPECT_TRUE(window->isVisible());
            // Cancelling restores the stored text, so the next case starts with no unsaved notes.
            row->cancelNotes();
        }
    }
}

// The colour a symbol is drawn in: that of its most opaque pixel (a thin
// symbol has no pixel of full opacity).
QColor drawnColor(const QPixmap& pixmap) {
    // Converted to ARGB32 so that pixelColor gives each pixel's colour with its alpha in the same
    // form.
    const QImage image = pixmap.toImage().convertToFormat(QImage::Format_ARGB32);
    QColor drawn(0, 0, 0, 0);
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            const QColor pixel = image.pixelColor(x, y);
            // Strictly greater keeps the first pixel met at the highest alpha. A fully transparent
            // pixmap returns transparent black.
            if (pixel.alpha() > drawn.alpha()) {
                drawn = pixel;
            }
        }
    }
    return drawn;
}

// Equal but for the rounding of an antialiased pixel.
bool sameColor(const QColor& a, const QColor& b) {
    // A difference of up to 2 per channel passes. Alpha is not compared.
    return std::abs(a.red() - b.red()) <= 2 && std::abs(a.green() - b.green()) <= 2 &&
           std::abs(a.blue() - b.blue()) <= 2;
}

// A Library row's symbols are drawn in the scheme on show, not in the one
// the row was made in: Dark, then System (light here).
TEST_F(SettingsTabsTest, LibraryRowsRedrawTheirSymbolsInANewScheme) {
    const SavedAudio stored = clip("Clip", audioFile(tempDir(), "a.mp3"));
    ASSERT_TRUE(store<SavedAudio>(libraryJson(), {stored}));
    ASSERT_TRUE(libraryLoaded(1));
    // The row is made under dark, then the mode changes without the row being made again.
    std::unique_ptr<QWidget> window = showSettingsWindow(AppearanceMode::dark);
    auto* settings = window->findChild<SettingsView*>();
    settings->selectTab(SettingsTab::library);
    QCoreApplication::processEvents();
    SavedAudioRow* row =
        settings->page(SettingsTab::library)->findChild<LibraryView*>()->row(stored.id);
    ASSERT_TRUE(row);
    for (const AppearanceMode mode : {AppearanceMode::dark, AppearanceMode::system}) {
        SCOPED_TRACE(rawValue(mode).toStdString());
        AppState::shared().setAppearanceMode(mode);
        QCoreApplication::processEvents();
        const bool dark = mode == AppearanceMode::dark;
        // Confirms that the scheme really changed before any colours are compared. System resolves
        // to light on this display.
        ASSERT_EQ(isDarkScheme(row), dark);
        // The play and delete icons must match the system blue and red of the scheme on show
        // exactly.
        EXPECT_EQ(drawnColor(row->playButton()->icon().pixmap(32)).rgb(),
                  systemColor(SystemColor::blue, dark).rgb());
        EXPECT_EQ(drawnColor(row->deleteButton()->icon().pixmap(16)).rgb(),
                  systemColor(SystemColor::red, dark).rgb());
        QList<const QLabel*> symbols;
        for (const QLabel* label : row->findChildren<QLabel*>()) {
            if (!label->pixmap().isNull()) {
                symbols << label;
            }
        }
        // Exactly four labels carry pixmaps. The bookmark symbol takes the accent colour and the
        // rest take the secondary colour, both read from the row.
        ASSERT_EQ(symbols.size(), 4) << "the clip's mark and three captions'";
        for (const QLabel* symbol : symbols) {
            SCOPED_TRACE(symbol->objectName().toStdString());
            const QColor expected = symbol->objectName() == "bookmark.circle.fill"
                                        ? TabPieces::accentColor(row)
                                        : TabPieces::secondaryColor(row);
            EXPECT_TRUE(sameColor(drawnColor(symbol->pixmap()), expected))
                << drawnColor(symbol->pixmap()).name().toStdString() << " instead of "
                << expected.name().toStdString();
        }
    }
}

// A row's play button shows while its own file plays that a press stops
// it, in the Library and the Podcasts alike; the other rows still play.
TEST_F(SettingsTabsTest, ARowsPlayButtonStopsItsFileWhilePlaying) {
    const SavedAudio first = clip("First", audioFile(tempDir(), "a.mp3"), date(10));
    const SavedAudio second = clip("Second", audioFile(tempDir(), "b.mp3"), date(0));
    const Podcast show = podcast("Show", audioFile(tempDir(), "p.mp3"));
    ASSERT_TRUE(store<SavedAudio>(libraryJson(), {first, second}));
    ASSERT_TRUE(store<Podcast>(podcastsJson(), {show}));
    ASSERT_TRUE(libraryLoaded(2));
    ASSERT_TRUE(podcastsLoaded(1));
    LibraryView library;
    library.show();
    PodcastsView podcasts;
    podcasts.show();
    AudioPlayerManager& player = AudioPlayerManager::shared();
    // Symbol names of the three play buttons, in order: first clip, second clip, podcast.
    const auto faces = [&] {
        return QStringList{library.row(first.id)->playButton()->symbolName(),
                           library.row(second.id)->playButton()->symbolName(),
                           podcasts.row(show.id)->playButton()->symbolName()};
    };
    const QString play = "play.circle.fill";
    const QString stop = "stop.circle.fill";
    EXPECT_EQ(faces(), QStringList({play, play, play}));

    library.row(first.id)->playButton()->click();
    // The fake engine finishes the load so that playback starts. Until then the player is not
    // playing.
    fake->completeLoad(30.0);
    QCoreApplication::processEvents();
    ASSERT_TRUE(player.isPlaying());
    EXPECT_EQ(faces(), QStringList({stop, play, play}));
    EXPECT_EQ(library.row(first.id)->playButton()->toolTip(), "Stop audio");
    // Paused, it offers play again.
    player.togglePlayPause();
    EXPECT_EQ(faces(), QStringList({play, play, play}));
    player.togglePlayPause();
    EXPECT_EQ(faces(), QStringList({stop, play, play}));
    // Pressing the playing row's button stops the player, and all three buttons show play again.
    library.row(first.id)->playButton()->click();
    EXPECT_FALSE(player.isPlaying());
    EXPECT_EQ(faces(), QStringList({play, play, play}));
    EXPECT_EQ(library.row(first.id)->playButton()->toolTip(), "Play audio");

    podcasts.row(show.id)->playButton()->click();
    fake->completeLoad(30.0);
    QCoreApplication::processEvents();
    // The podcast's button takes the stop face and a tooltip of its own, while both clips offer
    // play.
    EXPECT_EQ(faces(), QStringList({play, play, stop}));
    EXPECT_EQ(podcasts.row(show.id)->playButton()->toolTip(), "Stop podcast");
    // Another clip takes the player's place.
    library.row(second.id)->playButton()->click();
    fake->completeLoad(30.0);
    QCoreApplication::processEvents();
    EXPECT_EQ(faces(), QStringList({play, stop, play}));
}

TEST_F(SettingsTabsTest, DeletingThePlayingFileStopsThePlayerFirst) {
    const Podcast playing = podcast("Playing", audioFile(tempDir(), "p.mp3"));
    ASSERT_TRUE(store<Podcast>(podcastsJson(), {playing}));
    ASSERT_TRUE(podcastsLoaded(1));
    PodcastsView view;
    view.show();
    // Waits for a player, not for playback: no load is completed here.
    view.row(playing.id)->playButton()->click();
    ASSERT_TRUE(waitUntil([] { return AudioPlayerManager::shared().hasPlayer(); }));
    desktop->answer = [](const Alert&) { return 1; };
    view.row(playing.id)->deleteButton()->click();
    // Checked right after the delete is confirmed: the player is gone before the store has removed
    // the file.
    EXPECT_FALSE(AudioPlayerManager::shared().hasPlayer());
    EXPECT_TRUE(waitUntil([&] { return view.showsEmptyState(); }));
    // Holds whenever the file is gone or no player remains.
    EXPECT_FALSE(QFileInfo::exists(playing.audioURL.toLocalFile()) &&
                 AudioPlayerManager::shared().hasPlayer());
}

// ---- Podcasts tab

TEST_F(SettingsTabsTest, PodcastRowsShowTheirDetails) {
    Podcast long_ = podcast("A title", "/a.mp3");
    long_.wordCount = 1234;
    // 3725 is shown as 62:05, 62 minutes and 5 seconds, with the minutes not rolled into hours.
    long_.duration = 3725;
    ASSERT_TRUE(store<Podcast>(podcastsJson(), {long_}));
    ASSERT_TRUE(podcastsLoaded(1));
    PodcastsView view;
    view.resize(700, 500);
    view.show();
    EXPECT_FALSE(view.showsEmptyState());
    PodcastRow* row = view.row(long_.id);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->wordsText(), QStringLiteral("1234 words"));
    EXPECT_EQ(row->durationText(), QStringLiteral("62:05"));
    EXPECT_FALSE(row->showsSummary());
    row->setExpanded(true);
    // The summary shows only while the row is expanded.
    EXPECT_TRUE(row->showsSummary());

    // Answer 0 cancels, so the podcast stays in the shared manager.
    desktop->answer = [](const Alert&) { return 0; };
    row->deleteButton()->click();
    EXPECT_EQ(desktop->alerts.value(0).messageText, QStringLiteral("Delete Podcast?"));
    QCoreApplication::processEvents();
    EXPECT_EQ(PodcastManager::shared().savedPodcasts().size(), 1);
}

TEST_F(SettingsTabsTest, PodcastsShowTheirEmptyState) {
    PodcastsView view;
    view.show();
    EXPECT_TRUE(view.showsEmptyState());
}

TEST_F(SettingsTabsTest, AThousandEntriesMakeOnlyTheRowsInView) {
    QList<SavedAudio> clips;
    QList<Podcast> podcasts;
    // Titles long enough to wrap make the clip rows tall, so fewer of them fit in the view.
    for (int i = 0; i < 1000; ++i) {
        clips << clip(QStringLiteral("Clip %1 with a title long enough to wrap onto a second "
                                     "line and beyond it into a third")
                          .arg(i),
                      "/a.mp3", date(i));
        podcasts << podcast(QStringLiteral("Podcast %1").arg(i), "/a.mp3", date(i));
    }
    ASSERT_TRUE(store<SavedAudio>(libraryJson(), clips));
    ASSERT_TRUE(store<Podcast>(podcastsJson(), podcasts));
    ASSERT_TRUE(libraryLoaded(1000));
    ASSERT_TRUE(podcastsLoaded(1000));

    // What keeps the tabs quick: only a screenful or two of rows is made.
    // How long they take to open is measured in bench/, not here.
    LibraryView library;
    library.resize(700, 600);
    library.show();
    QCoreApplication::processEvents();
    PodcastsView podcastsView;
    podcastsView.resize(700, 600);
    podcastsView.show();
    QCoreApplication::processEvents();
    // Fewer than 40 of the 1000 rows are built at 700×600.
    EXPECT_LT(library.list()->builtRowCount(), 40);
    EXPECT_LT(podcastsView.list()->builtRowCount(), 40);

    // Scrolling to the end builds the rest as they come into view.
    for (int i = 0; i < 200 && library.list()->builtRowCount() < 1000; ++i) {
        library.list()->verticalScrollBar()->setValue(
            library.list()->verticalScrollBar()->maximum());
        QCoreApplication::processEvents();
    }
    EXPECT_EQ(library.list()->builtRowCount(), 1000);
}

} // namespace

// ---- Text from outside

// What the chat service titled, and what the user wrote, is shown as
// written wherever it appears: tags stay text, in labels and in tool tips.
TEST_F(SettingsTabsTest, OutsideTextIsShownAsWritten) {
    // Tags go into the title, the notes, the summary and the account email, and from there into
    // labels, tooltips, the tray popover and the floating player.
    const QString title = QStringLiteral("Why <b>bold</b> text matters");
    SavedAudio saved = clip(title, audioFile(tempDir(), "a.mp3"), date(0));
    saved.notes = QStringLiteral("<i>my</i> note");
    Podcast made = podcast(title, audioFile(tempDir(), "p.mp3"));
    made.summary = QStringLiteral("<u>Two</u> hosts talk.");
    ASSERT_TRUE(store<SavedAudio>(libraryJson(), {saved}));
    ASSERT_TRUE(store<Podcast>(podcastsJson(), {made}));
    ASSERT_TRUE(libraryLoaded(1));
    ASSERT_TRUE(podcastsLoaded(1));
    // Playing the clip puts its title into the player views made below.
    AudioPlayerManager::shared().play({saved.audioURL, title}, false);
    AppState::shared().setUserEmailValue(QStringLiteral("<b>reader</b>@example.org"));

    LibraryView library;
    library.show();
    library.row(saved.id)->setExpanded(true);
    PodcastsView podcasts;
    podcasts.show();
    podcasts.row(made.id)->setExpanded(true);
    MenuBarPopoverView popover;
    popover.show();
    FloatingPlayerView player;
    player.show();
    QCoreApplication::processEvents();

    // Rich text drawn as such loses its tags.
    const auto shown = [](const QString& text) {
        if (!Qt::mightBeRichText(text)) {
            return text;
        }
        QTextDocument document;
        document.setHtml(text);
        return document.toPlainText();
    };
    int labels = 0;
    for (QWidget* widget : QApplication::allWidgets()) {
        // Any label whose text holds a closing tag must be set to plain text.
        if (auto* label = qobject_cast<QLabel*>(widget); label && label->text().contains("</")) {
            ++labels;
            EXPECT_EQ(label->textFormat(), Qt::PlainText) << label->text().toStdString();
        }
        // A tooltip holding a tag or an escaped angle bracket must still show a closing tag once
        // rendered, whether it was escaped or left plain.
        if (widget->toolTip().contains("&lt;") || widget->toolTip().contains("</")) {
            EXPECT_TRUE(shown(widget->toolTip()).contains("</")) << widget->toolTip().toStdString();
        }
    }
    // Both titles and the summary at least.
    EXPECT_GE(labels, 3);
}
