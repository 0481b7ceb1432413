/*
 * Fills the stores behind the Dashboard, Usage, Library and Podcasts tabs with a month of usage
 * records, twelve clips and twelve podcasts, or leaves them empty. It then shows the settings
 * window in light and dark and photographs each tab, including its scrolled end and a hovered
 * disclosure. Each page is also checked for text contrast against the window and for horizontal
 * overflow. A third test moves the usage records into line-per-record files and holds their read
 * behind a disk gate, to check the loading placeholders and then the figures once the gate opens.
 * TearDown restores the application palette that the scheme changes altered.
 */
#include "support/library_helpers.h"

#include "models/AppState.h"
#include "platform/UserDefaults.h"
#include "services/library/PodcastManager.h"
#include "services/library/SavedAudioManager.h"
#include "services/usage/UsageTracker.h"
#include "services/usage/UsageTrackingService.h"
#include "support/DiskFaults.h"
#include "support/FakeDesktopTest.h"
#include "support/WithDesktop.h"
#include "support/startup_helpers.h"
#include "ui/desktop/Appearance.h"
#include "ui/settings/SettingsView.h"
#include "ui/settings/usage/DashboardView.h"
#include "ui/settings/usage/UsageFormat.h"
#include "ui/settings/usage/UsageView.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLabel>
#include <QProcess>
#include <QScrollArea>
#include <QScrollBar>
#include <QToolButton>

#include <QStackedWidget>
#include <algorithm>
#include <cmath>

// The Dashboard, Usage, Library and Podcasts tabs on an X display with a
// window manager and a tray, with a month of use and with nothing, in light
// and dark, saved under the screenshot folder to be looked at.
namespace {

using namespace library;

// Builds one usage record with fresh ids. Only the time, the character count and the feature vary
// between calls.
TTSUsageLog usage(const QDateTime& when, qint64 characters, const QString& feature) {
    TTSUsageLog log;
    log.id = QUuid::createUuid();
    log.timestamp = when;
    log.characterCount = characters;
    log.feature = feature;
    log.provider = QStringLiteral("openai");
    log.requestSource = QStringLiteral("hotkey");
    log.platform = QStringLiteral("linux");
    log.sessionId = QUuid::createUuid();
    return log;
}

class SettingsTabsScreensTest : public WithDesktop<FakeDesktopTest> {
protected:
    void TearDown() override {
        // The scheme changes set an application-wide palette. Restoring a default palette before
        // the base teardown keeps it out of the next test.
        QApplication::setPalette(QPalette());
        WithDesktop<FakeDesktopTest>::TearDown();
    }

    // A month of use (and the end of the month before, kept for the
    // backend), a dozen clips and podcasts with long titles, lifetime
    // counters.
    void storeRealisticData() {
        const QDateTime now = QDateTime::currentDateTime();
        // first is day one of the current month. Records older than it go only to the pending
        // list.
        const QDate first(now.date().year(), now.date().month(), 1);
        QList<TTSUsageLog> month;
        QList<TTSUsageLog> pending;
        const QString features[] = {UsageFeature::readAloud, UsageFeature::readSummary,
                                    UsageFeature::qa, UsageFeature::podcast};
        // Covers thirty days back from now, an hour earlier on each day. day % 3 gives 0, 1 or 2,
        // so day 0 has one record, day 1 two, day 2 three, and so on.
        for (int day = 0; day < 30; ++day) {
            const QDateTime when = now.addDays(-day).addSecs(-3600);
            for (int i = 0; i < 1 + day % 3; ++i) {
                // A record's own time says its month: near midnight the
                // records of one day may fall on the day before.
                const QDateTime at = when.addSecs(-i * 600);
                const TTSUsageLog log =
                    usage(at, 800 + (day * 977 + i * 331) % 5200, features[(day + i) % 4]);
                pending << log;
                if (at.date() >= first) {
                    month << log;
                }
            }
        }
        UserDefaults& defaults = UserDefaults::standard();
        defaults.set(UsageTrackingService::logsKey, *TTSUsageLog::encodeList(month));
        defaults.set(UsageTrackingService::pendingLogsKey, *TTSUsageLog::encodeList(pending));
        // The stats are rebuilt from the month list alone, so the stored totals agree with the
        // records a start reads.
        defaults.set(UsageTrackingService::statsKey,
                     QJsonDocument(*MonthlyUsageStats::rebuilt(month).toJson()).toJson());
        // The lifetime counters are 3 × 3600 + 1260 = 12060 of playback, two speed changes and one
        // download.
        UsageTracker::shared().trackPlaybackTime(3 * 3600 + 1260);
        UsageTracker::shared().trackSpeedChange(1.5);
        UsageTracker::shared().trackSpeedChange(1.25);
        UsageTracker::shared().trackDownload();

        QJsonArray clips;
        QJsonArray podcasts;
        const QString titles[] = {
            QStringLiteral("How the deep ocean currents carry heat from the tropics to the poles "
                           "and why a slowdown would change the weather of whole continents"),
            QStringLiteral("Release notes"),
            QStringLiteral("A short history of the printing press"),
            QStringLiteral("Why sleep matters: what the brain does at night"),
        };
        // Twelve clips and twelve podcasts, each older than the one before. Podcasts take the next
        // title in the four-title cycle, so clip 0 gets the long title and podcast 0 gets Release
        // notes. The podcast type cycles through the values 0 to 5.
        for (int i = 0; i < 12; ++i) {
            SavedAudio clipRecord =
                clip(titles[i % 4], "/a.mp3", now.addDays(-i).addSecs(-i * 977));
            clipRecord.duration = 95 + i * 61;
            clipRecord.wordCount = 230 + i * 97;
            if (i == 0) {
                clipRecord.notes = QStringLiteral("Quote the part about the Gulf Stream.");
            }
            clips.append(*clipRecord.toJson());
            Podcast podcastRecord =
                podcast(titles[(i + 1) % 4], "/a.mp3", now.addDays(-i).addSecs(-i * 1333));
            podcastRecord.duration = 310 + i * 133;
            podcastRecord.wordCount = 1234 + i * 211;
            podcastRecord.podcastType = static_cast<PodcastType>(i % 6);
            podcastRecord.summary = QStringLiteral(
                "A friendly walk through the main ideas, with two examples and a short recap at "
                "the end.");
            podcasts.append(*podcastRecord.toJson());
        }
        // The records are written straight to the JSON files. The wait below then holds until both
        // shared managers report twelve entries.
        ASSERT_TRUE(writeArray(libraryFolder(dataDir()) + "/saved_audio.json", clips));
        ASSERT_TRUE(writeArray(podcastFolder(dataDir()) + "/podcasts.json", podcasts));
        ASSERT_TRUE(waitUntil([] {
            return SavedAudioManager::shared().savedAudioList().size() == 12 &&
                   PodcastManager::shared().savedPodcasts().size() == 12;
        }));
    }

    // The usage records move from where earlier versions kept them into the
    // stores a start reads.
    static void moveUsageIntoStores() {
        // The files are written beside the defaults file, in the folder that holds it.
        UserDefaults& defaults = UserDefaults::standard();
        const QString folder = QFileInfo(defaults.filePath()).absolutePath();
        ASSERT_TRUE(QDir().mkpath(folder));
        for (const auto& [key, file] :
             {std::pair{UsageTrackingService::logsKey, UsageTrackingService::logsFile},
              std::pair{UsageTrackingService::pendingLogsKey,
                        UsageTrackingService::pendingLogsFile}}) {
            QByteArray lines;
            // For each of the two keys, the stored list is decoded and written out as one compact
            // JSON record per line.
            for (const TTSUsageLog& log : TTSUsageLog::decodeList(*defaults.data(key))) {
                lines += *log.toCompactJson() + '\n';
            }
            QFile store(folder + '/' + file);
            ASSERT_TRUE(store.open(QIODevice::WriteOnly));
            // A short write fails the test here, rather than leaving a store that is cut short.
            ASSERT_EQ(store.write(lines), lines.size());
            // The key is removed, so a start finds these records only in the files.
            defaults.remove(key);
        }
    }

    // Relative luminance from channels in the range 0 to 1. Each channel is linearised, c / 12.92
    // at or below 0.03928 and ((c + 0.055) / 1.055)^2.4 above it, then weighted 0.2126, 0.7152 and
    // 0.0722.
    static double luminance(const QColor& color) {
        const auto channel = [](double c) {
            return c <= 0.03928 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
        };
        return 0.2126 * channel(color.redF()) + 0.7152 * channel(color.greenF()) +
               0.0722 * channel(color.blueF());
    }

    // No visible text is drawn in nearly the colour of the window behind it
    // (translucent text blended first). The bound lets coloured figures on
    // light grey pass; black on dark grey comes to 1.3.
    static void expectReadable(QWidget* page, const QString& shot) {
        // Contrast is measured against the top-level window's background, not against any card the
        // label sits on.
        const QColor window = page->window()->palette().color(QPalette::Window);
        for (const QLabel* label : page->findChildren<QLabel*>()) {
            // Hidden and empty labels are skipped. isVisibleTo(page) also counts a label hidden by
            // any ancestor below the page.
            if (!label->isVisibleTo(page) || label->text().isEmpty()) {
                continue;
            }
            const QColor text = label->palette().color(label->foregroundRole());
            const double a = text.alphaF();
            // Alpha blend: drawn = text × a + window × (1 − a). A label at alpha 0 therefore takes
            // the window colour, comes to a ratio of 1 and fails.
            const QColor drawn = QColor::fromRgbF(text.redF() * a + window.redF() * (1 - a),
                                                  text.greenF() * a + window.greenF() * (1 - a),
                                                  text.blueF() * a + window.blueF() * (1 - a));
            const double lighter = std::max(luminance(drawn), luminance(window));
            const double darker = std::min(luminance(drawn), luminance(window));
            // The ratio is (lighter + 0.05) / (darker + 0.05). Black on white gives 1.05 / 0.05 =
            // 21, and equal colours give 1. Anything under 1.5 fails, and the message names the
            // shot and the label's text.
            EXPECT_GE((lighter + 0.05) / (darker + 0.05), 1.5)
                << shot.toStdString() << ": \"" << label->text().toStdString() << "\"";
        }
    }

    // The first row's disclosure opened, the pointer resting on it.
    void shootHoveredDisclosure(QWidget* page, const QString& base) {
        // Only the first button named Disclosure is used. On a page where it is missing or not
        // shown, such as an empty tab, the step is skipped.
        auto* disclosure = page->findChild<QToolButton*>(QStringLiteral("Disclosure"));
        if (!disclosure || !disclosure->isVisible()) {
            return;
        }
        // The disclosure is opened, then hovered and shot. The second click closes it again, so
        // the -end shot that follows shows the row collapsed.
        disclosure->click();
        settle();
        clickFree(disclosure->mapToGlobal(disclosure->rect().center()));
        settle();
        screenshotOfScreen(base + "-hovered.png");
        disclosure->click();
        settle();
    }

    // Moves the pointer onto a point, without clicking.
    static void clickFree(const QPoint& at) {
        // The pointer is moved by an outside tool through the X server, so the widget under it
        // receives the hover.
        runTool(QStringLiteral("xdotool"),
                {QStringLiteral("mousemove"), QString::number(at.x()), QString::number(at.y())});
    }

    void shootEveryTab(const QString& data) {
        for (const auto& [mode, name] :
             {std::pair{AppearanceMode::light, "light"}, std::pair{AppearanceMode::dark, "dark"}}) {
            // A fresh window for each scheme, closed at the end of the pass.
            std::unique_ptr<QWidget> window = showSettingsWindow(mode);
            ASSERT_TRUE(window->isVisible());
            auto* view = window->findChild<SettingsView*>();
            ASSERT_TRUE(view);
            for (const SettingsTab tab : {SettingsTab::dashboard, SettingsTab::usage,
                                          SettingsTab::library, SettingsTab::podcasts}) {
                view->selectTab(tab);
                settle();
                // For a tab titled Usage with data in dark, the base is settings-usage-data-dark.
                // It is followed by .png, -hovered.png or -end.png.
                const QString base = QStringLiteral("settings-%1-%2-%3")
                                         .arg(SettingsView::title(tab).toLower(), data, name);
                screenshotOfScreen(base + ".png");
                expectReadable(view->pages()->currentWidget(), base);
                if (tab == SettingsTab::library || tab == SettingsTab::podcasts) {
                    shootHoveredDisclosure(view->pages()->currentWidget(), base);
                }
                // Nothing runs off to the side.
                for (auto* scroll : view->pages()->currentWidget()->findChildren<QScrollArea*>()) {
                    EXPECT_EQ(scroll->horizontalScrollBar()->maximum(), 0) << base.toStdString();
                }
                // Only a page that is itself a scroll area gets an end shot, scrolled to its
                // vertical maximum.
                if (auto* scroll = qobject_cast<QScrollArea*>(view->pages()->currentWidget())) {
                    scroll->verticalScrollBar()->setValue(scroll->verticalScrollBar()->maximum());
                    settle();
                    screenshotOfScreen(base + "-end.png");
                }
            }
            window->close();
            settle();
        }
    }
};

} // namespace

TEST_F(SettingsTabsScreensTest, RealisticDataInLightAndDark) {
    storeRealisticData();
    // The data label goes into every file name, keeping these shots apart from those of the empty
    // test.
    shootEveryTab(QStringLiteral("data"));
}

TEST_F(SettingsTabsScreensTest, EmptyInLightAndDark) {
    // Nothing is stored, so every tab shows its empty state under the same checks.
    shootEveryTab(QStringLiteral("empty"));
}

// While the usage history is read (held here, as a slow disk under a long
// history would), the month's figures say so instead of showing zeros, and
// an open window shows them once the history arrives.
TEST_F(SettingsTabsScreensTest, TheFiguresWaitForTheHistory) {
    // The realistic data is stored first, then the usage records leave the defaults. The window
    // therefore has to read them from the files, which the gate holds.
    storeRealisticData();
    moveUsageIntoStores();
    // The month's total is taken from the stored stats before any window opens, to compare with
    // the figures once the history has loaded.
    const qint64 monthCharacters =
        MonthlyUsageStats::fromJson(
            QJsonDocument::fromJson(*UserDefaults::standard().data(UsageTrackingService::statsKey))
                .object())
            ->totalCharacters;
    // Reads of the file with this name are held until release(). The gate lives for the whole
    // test.
    DiskFaults::ReadGate gate(QStringLiteral("UsageLogs.jsonl"));
    std::unique_ptr<QWidget> window;
    // window is declared outside the loop. The light window is closed, while the dark one stays
    // open to receive the history later.
    for (const auto& [mode, name] :
         {std::pair{AppearanceMode::light, "light"}, std::pair{AppearanceMode::dark, "dark"}}) {
        window = showSettingsWindow(mode);
        auto* view = window->findChild<SettingsView*>();
        ASSERT_TRUE(view);
        for (const SettingsTab tab : {SettingsTab::dashboard, SettingsTab::usage}) {
            view->selectTab(tab);
            settle();
            screenshotOfScreen(QStringLiteral("settings-%1-loading-%2.png")
                                   .arg(SettingsView::title(tab).toLower(), name));
        }
        // The placeholders are checked after both tabs have been shown, while the gate still holds
        // the read.
        EXPECT_EQ(window->findChild<DashboardView*>()->hoursText(), "…");
        EXPECT_EQ(window->findChild<UsageView*>()->charactersText(), "Loading…");
        if (mode == AppearanceMode::light) {
            window->close();
            settle();
        }
    }
    // Confirms that the gate really held, since the placeholders above would prove nothing if the
    // history had already arrived.
    ASSERT_FALSE(UsageTrackingService::shared().historyLoaded());

    // Opening the gate lets the held read finish, and historyLoaded is then awaited.
    gate.release();
    ASSERT_TRUE(waitUntil([] { return UsageTrackingService::shared().historyLoaded(); }));
    settle();
    auto* usage = window->findChild<UsageView*>();
    // Neither tab is reselected, so these figures show that the open window updated itself.
    EXPECT_EQ(usage->charactersText(), UsageFormat::number(monthCharacters));
    EXPECT_EQ(window->findChild<DashboardView*>()->hoursText(),
              UsageFormat::hoursFromCharacters(monthCharacters));
    screenshotOfScreen(QStringLiteral("settings-usage-loaded-dark.png"));
}
