/*
 * Exercises the general settings page in an isolated environment. Each test opens one page, acts
 * on its pickers and switches, then checks what reached UserDefaults or Preferences and how other
 * shared singletons responded. Those singletons connect the page to several other parts: the tray
 * popover, the autostart entry on disk, desktop notifications over a private D-Bus, the shared
 * audio player running a fake engine, and AppState's podcast type and download location. Pickers
 * are driven by emitting activated, as a user's selection would; switches are clicked.
 */
#include "core/Singletons.h"
#include "models/AppState.h"
#include "platform/Autostart.h"
#include "platform/DesktopNotifications.h"
#include "platform/Preferences.h"
#include "platform/UserDefaults.h"
#include "services/playback/AudioPlayerManager.h"
#include "support/FakeAudioEngine.h"
#include "support/FakeNotificationServer.h"
#include "support/PrivateBus.h"
#include "support/TestEnvironment.h"
#include "support/Wait.h"
#include "ui/player/FloatingPlayerActions.h"
#include "ui/settings/general/GeneralSettingsView.h"
#include "ui/tray/MenuBarPopoverView.h"

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QLabel>
#include <QPushButton>
#include <QStandardPaths>
#include <QTest>

#include <memory>

namespace {

// Tests call open themselves, so conditions such as a blocked autostart folder can be arranged
// before the view is built.
class GeneralSettingsTest : public IsolatedTest {
protected:
    void TearDown() override {
        // The view is destroyed before the isolated base teardown.
        view.reset();
        IsolatedTest::TearDown();
    }

    GeneralSettingsView* open() {
        view = std::make_unique<GeneralSettingsView>();
        view->resize(520, 550);
        view->show();
        return view.get();
    }

    static UserDefaults& defaults() { return UserDefaults::standard(); }

    std::unique_ptr<GeneralSettingsView> view;
};

} // namespace

TEST_F(GeneralSettingsTest, AFreshInstallShowsTheDefaults) {
    open();
    // With nothing stored, the picker still selects the 1x segment, and the download label falls
    // back to the system downloads folder.
    EXPECT_EQ(view->speedPicker()->currentIndex(), 2); // "1x"
    EXPECT_TRUE(view->autoPlaySwitch()->isChecked());
    EXPECT_FALSE(view->launchAtLoginSwitch()->isChecked());
    EXPECT_TRUE(view->notificationsSwitch()->isChecked());
    EXPECT_EQ(view->podcastTypePicker()->currentText(), "Educational");
    EXPECT_EQ(view->podcastTypeHelp()->text(),
              "Clear, structured teaching approach with key concepts and examples");
    EXPECT_EQ(view->downloadPathLabel()->path(),
              QStandardPaths::writableLocation(QStandardPaths::DownloadLocation));
    // Showing the values wrote none of them.
    for (const char* key :
         {"defaultSpeed", "autoStartOnLogin", "showNotifications", "autoPlayOnGeneration"}) {
        EXPECT_FALSE(defaults().contains(key)) << key;
    }
}

TEST_F(GeneralSettingsTest, TheSpeedSegmentsAndThePopoverAgreeAtEveryMoment) {
    open();
    MenuBarPopoverView popover;
    popover.show();
    // Both stay open: each follows what the other sets, at once.
    const struct {
        int segment;
        double rate;
        const char* shown;
    } cases[] = {{4, 1.5, "1.5x"}, {0, 0.5, "0.5x"}, {10, 3.0, "3x"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.shown);
        emit view->speedPicker()->activated(c.segment);
        EXPECT_EQ(defaults().doubleValue("defaultSpeed"), c.rate);
        EXPECT_EQ(popover.defaultSpeedPicker()->currentText(), c.shown);
        // Each round then picks popover segment 6, which must move the settings picker to 6 and
        // store 2.0, so both directions are checked in every round.
        emit popover.defaultSpeedPicker()->activated(6);
        EXPECT_EQ(view->speedPicker()->currentIndex(), 6);
        EXPECT_EQ(defaults().doubleValue("defaultSpeed"), 2.0);
    }
    // A stored rate that is no case selects nothing, here as there.
    Preferences::shared().setDefaultSpeed(1.1);
    EXPECT_EQ(view->speedPicker()->currentIndex(), -1);
    EXPECT_EQ(popover.defaultSpeedPicker()->currentIndex(), -1);
}

TEST_F(GeneralSettingsTest, LaunchAtLoginWritesAndRemovesTheAutostartEntry) {
    open();
    const QString entry = Autostart::entryPath();
    EXPECT_TRUE(entry.endsWith("/autostart/com.lectoria.app.desktop"));
    view->launchAtLoginSwitch()->click();
    EXPECT_TRUE(defaults().boolValue("autoStartOnLogin"));
    ASSERT_TRUE(QFile::exists(entry));
    QFile file(entry);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    // The file must contain the exec argument Autostart builds from the current command, in
    // exactly that form.
    EXPECT_TRUE(file.readAll().contains(Autostart::execArgument(Autostart::command()).toUtf8()));
    file.close();
    view->launchAtLoginSwitch()->click();
    // With fallback true this check fails if the key is missing, so turning the switch off must
    // store false rather than remove the key.
    EXPECT_FALSE(defaults().boolValue("autoStartOnLogin", true));
    EXPECT_FALSE(QFile::exists(entry));
}

// An entry that cannot be written or removed leaves the switch as the
// session will act, and says why.
TEST_F(GeneralSettingsTest, LaunchAtLoginTurnsBackAndSaysWhyWhenTheEntryCannotChange) {
    const QString entry = Autostart::entryPath();
    const QString folder = QFileInfo(entry).absolutePath();
    // A file where the autostart folder belongs: nothing can be written.
    ASSERT_TRUE(QDir().mkpath(QFileInfo(folder).absolutePath()));
    // A plain file at the autostart folder's path means no directory can be made there, so the
    // entry cannot be written.
    QFile blocker(folder);
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    open();
    view->launchAtLoginSwitch()->click();
    EXPECT_FALSE(view->launchAtLoginSwitch()->isChecked());
    // With fallback false this accepts either a stored false or no key, but never true.
    EXPECT_FALSE(defaults().boolValue("autoStartOnLogin", false));
    EXPECT_TRUE(view->launchAtLoginProblem()->isVisibleTo(view.get()));
    // The message names the entry path and ends with a reason after the colon; only the prefix is
    // compared.
    EXPECT_TRUE(view->launchAtLoginProblem()->text().startsWith(
        "Lectoria could not be added to the programs started at login (" + entry + "): "))
        << view->launchAtLoginProblem()->text().toStdString();

    // An entry that cannot be removed (a folder with something in it) keeps
    // the switch on.
    ASSERT_TRUE(QFile::remove(folder));
    // A non-empty directory at the entry's own path cannot be removed, so turning the switch off
    // must fail.
    ASSERT_TRUE(QDir().mkpath(entry + "/inside"));
    defaults().set("autoStartOnLogin", true);
    // refresh re-reads the stored value, so the switch shows on without a click.
    view->refresh();
    ASSERT_TRUE(view->launchAtLoginSwitch()->isChecked());
    view->launchAtLoginSwitch()->click();
    EXPECT_TRUE(view->launchAtLoginSwitch()->isChecked());
    EXPECT_TRUE(defaults().boolValue("autoStartOnLogin"));
    EXPECT_TRUE(view->launchAtLoginProblem()->text().startsWith(
        "Lectoria could not be removed from the programs started at login"));

    // Once it can change again, the note goes.
    ASSERT_TRUE(QDir(entry).removeRecursively());
    // With the blocking directory gone, turning off succeeds and the problem label is hidden
    // again.
    view->launchAtLoginSwitch()->click();
    EXPECT_FALSE(view->launchAtLoginSwitch()->isChecked());
    EXPECT_FALSE(view->launchAtLoginProblem()->isVisibleTo(view.get()));
}

TEST_F(GeneralSettingsTest, ShowNotificationsGatesOnlyInformationalNotices) {
    PrivateBus bus;
    ASSERT_TRUE(bus.isRunning());
    FakeNotificationServer server(bus.address());
    ASSERT_TRUE(server.isRegistered());
    // Notifications are sent to a fake server on a private bus rather than the user's session bus.
    DesktopNotifications::shared().setConnection(
        QDBusConnection::connectToBus(bus.address(), QStringLiteral("gate-client")));
    open();

    // Absent: on.
    FloatingPlayerActions::showInformation("Audio Saved", "a");
    ASSERT_TRUE(waitUntil([&] { return server.notifications().size() == 1; }));

    view->notificationsSwitch()->click();
    // The fallback true again proves that false was written, not that the key was dropped.
    EXPECT_FALSE(defaults().boolValue("showNotifications", true));
    FloatingPlayerActions::showInformation("Audio Saved", "b");
    // An error still shows; it comes after the left-out notice, if any.
    FloatingPlayerActions::showNotification("Lectoria", "Failed");
    // A count of two with the error's summary last shows that the error went through while notice
    // b was held back.
    ASSERT_TRUE(waitUntil([&] { return server.notifications().size() == 2; }));
    EXPECT_EQ(server.notifications().last().summary, "Lectoria");

    view->notificationsSwitch()->click();
    FloatingPlayerActions::showInformation("Audio Saved", "c");
    ASSERT_TRUE(waitUntil([&] { return server.notifications().size() == 3; }));
    EXPECT_EQ(server.notifications().last().body, "c");
    // Shared singletons, including the notifier holding the gate-client connection, are torn down
    // before that connection is closed.
    Singletons::destroyAll();
    QDBusConnection::disconnectFromBus(QStringLiteral("gate-client"));
}

TEST_F(GeneralSettingsTest, AutoPlayOffLoadsTheNextAudioPaused) {
    // The fake engine replaces the shared player's backend, so a load finishes only when
    // completeLoad is called.
    FakeAudioEngine& engine = FakeAudioEngine::installInSharedPlayer();
    open();
    const QUrl audio = QUrl::fromLocalFile(LECTORIA_TESTS_DIR "/data/audio/speech-3s.mp3");
    const struct {
        bool clickOff;
        bool playing;
    } cases[] = {{false, true}, {true, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.playing);
        if (c.clickOff) {
            view->autoPlaySwitch()->click();
            EXPECT_FALSE(defaults().boolValue("autoPlayOnGeneration", true));
        }
        // The autoplay flag is read with fallback true and passed to play, so the first case plays
        // and the second, after the switch is off, stays paused.
        AudioPlayerManager::shared().play({audio},
                                          defaults().boolValue("autoPlayOnGeneration", true));
        // Completing the load, here with a 3 second duration, is what lets playback start or stay
        // paused.
        engine.completeLoad(3.0);
        EXPECT_TRUE(AudioPlayerManager::shared().hasPlayer());
        EXPECT_EQ(AudioPlayerManager::shared().isPlaying(), c.playing);
        EXPECT_EQ(engine.isPlayingNow(), c.playing);
    }
    // Paused, it starts at the user's word.
    AudioPlayerManager::shared().togglePlayPause();
    EXPECT_TRUE(engine.isPlayingNow());
}

TEST_F(GeneralSettingsTest, ThePodcastPickerEditsTheSharedStyle) {
    open();
    // Index 4 selects Deep Dive, and the help text must change with the selection.
    emit view->podcastTypePicker()->activated(4);
    EXPECT_EQ(AppState::shared().selectedPodcastType(), PodcastType::deepDive);
    EXPECT_EQ(view->podcastTypeHelp()->text(),
              "Comprehensive, detailed exploration of all aspects");
    // Changing AppState directly updates the picker, so the binding runs both ways.
    AppState::shared().setSelectedPodcastType(PodcastType::quickSummary);
    EXPECT_EQ(view->podcastTypePicker()->currentText(), "Quick Summary");
}

TEST_F(GeneralSettingsTest, TheFolderChooserSetsTheDownloadLocation) {
    open();
    view->chooseButton()->click();
    QFileDialog* dialog = view->folderDialog();
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->windowTitle(), "Choose where to save downloaded audio files");
    EXPECT_EQ(dialog->labelText(QFileDialog::Accept), "Choose");
    EXPECT_EQ(dialog->fileMode(), QFileDialog::Directory);
    // No parent widget and a still-enabled view show the dialog does not block the settings
    // window.
    EXPECT_EQ(dialog->parentWidget(), nullptr);
    EXPECT_TRUE(view->isEnabled()); // not modal

    const QString folder = QDir::tempPath() + "/chosen downloads";
    ASSERT_TRUE(QDir().mkpath(folder));
    // Emitting fileSelected stands in for the user's choice; AppState must store a file URL while
    // the label shows the plain path, space included.
    emit dialog->fileSelected(folder);
    EXPECT_EQ(AppState::shared().downloadLocation(), QUrl::fromLocalFile(folder));
    EXPECT_EQ(view->downloadPathLabel()->path(), folder);
    dialog->reject();
}
