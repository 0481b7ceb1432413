/*
 * Renders the Library tab of the settings window on a real desktop session and saves screenshots,
 * while asserting that dialogs follow the window's light or dark scheme. A fake audio engine in
 * the shared player makes playback start on demand. A fake settings portal on a private D-Bus lets
 * a test change the desktop's colour preference while a dialog is open. Message boxes are answered
 * by callbacks registered with whenMessageBoxShows, or found by their text with shownBox. A
 * FileSizeLimit of zero makes note saves and deletes fail as on a full disk.
 */
#include "support/library_helpers.h"

#include "core/Singletons.h"
#include "models/AppState.h"
#include "platform/DesktopColorScheme.h"
#include "services/library/SavedAudioManager.h"
#include "services/playback/AudioPlayerManager.h"
#include "support/FakeAudioEngine.h"
#include "support/FakeSettingsPortal.h"
#include "support/FileSizeLimit.h"
#include "support/MessageBoxes.h"
#include "support/PrivateBus.h"
#include "support/WithDesktop.h"
#include "support/startup_helpers.h"
#include "ui/settings/SettingsView.h"
#include "ui/settings/library/LibraryView.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QDBusConnection>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>

// The Library tab on a desktop (openbox, a tray), in light and dark, at the
// settings window's smallest and default sizes, with a clip playing, and its
// delete confirmation: saved under the screenshot folder to be looked at.
namespace {

using namespace library;

class LibraryScreensTest : public WithDesktop<IsolatedTest> {
protected:
    // If the desktop fixture fails or skips, the fake engine is not installed and the test body
    // does not run.
    void SetUp() override {
        WithDesktop<IsolatedTest>::SetUp();
        if (HasFatalFailure() || IsSkipped()) {
            return;
        }
        fake = &FakeAudioEngine::installInSharedPlayer();
    }

    void TearDown() override {
        // The teardown order is fixed: the window goes first, then the app palette is reset, then
        // the desktop. Singletons such as DesktopColorScheme follow, and only then are the
        // scheme-reader connection closed and the portal released.
        window.reset();
        QApplication::setPalette(QPalette());
        WithDesktop<IsolatedTest>::TearDown();
        Singletons::destroyAll();
        QDBusConnection::disconnectFromBus(QStringLiteral("scheme-reader"));
        portal.reset();
    }

    FakeAudioEngine* fake = nullptr;
    std::unique_ptr<QWidget> window;
    // The bus is declared before the portal, so on destruction the portal is released while the
    // bus is still up.
    PrivateBus bus;
    std::unique_ptr<FakeSettingsPortal> portal;
};

} // namespace

TEST_F(LibraryScreensTest, ARowPlayingAndItsDeleteConfirmationInLightAndDark) {
    const SavedAudio playing = clip("How the deep ocean currents move heat around the planet",
                                    audioFile(tempDir(), "a.mp3"), date(-60));
    const SavedAudio other = clip("Notes on the history of the printing press",
                                  audioFile(tempDir(), "b.mp3"), date(-3600));
    QJsonArray records;
    records.append(*playing.toJson());
    records.append(*other.toJson());
    // The two clips are written straight into the saved_audio.json store; the manager's list
    // reaches two entries only later, hence the wait.
    ASSERT_TRUE(writeArray(libraryFolder(dataDir()) + "/saved_audio.json", records));
    ASSERT_TRUE(waitUntil([] { return SavedAudioManager::shared().savedAudioList().size() == 2; }));

    // For System, the desktop prefers light, and turns dark while the
    // confirmation is open.
    ASSERT_TRUE(bus.isRunning());
    portal = std::make_unique<FakeSettingsPortal>(bus.address(), 2);
    ASSERT_TRUE(portal->isRegistered());
    // DesktopColorScheme reads the preference over its own named connection, and the wait below
    // confirms it sees light before any window opens.
    DesktopColorScheme::shared().setConnection(
        QDBusConnection::connectToBus(bus.address(), QStringLiteral("scheme-reader")));
    ASSERT_TRUE(waitUntil([] {
        return DesktopColorScheme::shared().preference() == DesktopColorScheme::Preference::light;
    }));
    for (const auto& [mode, name] :
         {std::pair{AppearanceMode::light, "light"}, std::pair{AppearanceMode::dark, "dark"},
          std::pair{AppearanceMode::system, "system-turning-dark"}}) {
        SCOPED_TRACE(name);
        // Only light mode expects a light box: dark is set directly, and system turns dark while
        // the confirmation is open.
        const bool turns = mode == AppearanceMode::system;
        const bool dark = mode != AppearanceMode::light;
        window = showSettingsWindow(mode);
        auto* view = window->findChild<SettingsView*>();
        view->selectTab(SettingsTab::library);
        auto* library = view->page(SettingsTab::library)->findChild<LibraryView*>();
        ASSERT_TRUE(waitUntil([&] { return library->row(playing.id) != nullptr; }));
        library->row(playing.id)->playButton()->click();
        // The fake engine needs completeLoad, here with a 240 second duration, before the player
        // reports that it is playing.
        fake->completeLoad(240.0);
        ASSERT_TRUE(waitUntil([] { return AudioPlayerManager::shared().isPlaying(); }));
        // Shots are taken at the window's minimum size and at 750 by 650.
        for (const QSize size : {window->minimumSize(), QSize(750, 650)}) {
            window->resize(size);
            // Under a window manager a resize lands asynchronously, so the test waits for the size
            // before the shot.
            ASSERT_TRUE(waitUntil([&] { return window->size() == size; }));
            settle();
            screenshotOfScreen(QStringLiteral("library-playing-%1x%2-%3.png")
                                   .arg(size.width())
                                   .arg(size.height())
                                   .arg(name));
        }

        // The confirmation, drawn in the window's scheme, and in the new one
        // when the desktop's changes; Cancel keeps the clip.
        bool seenDark = !dark;
        const auto poll = whenMessageBoxShows([&](QMessageBox* box) {
            settle();
            if (turns) {
                screenshotOfScreen(QStringLiteral("library-delete-system-light.png"));
                // Changing the portal's scheme makes the open box redraw, and the wait, up to 5000
                // ms, lasts until its grabbed image has a dark ground.
                portal->setColorScheme(1);
                waitUntil([box] { return groundIsDark(box->grab().toImage()); }, 5000);
                settle();
            }
            screenshotOfScreen(QStringLiteral("library-delete-%1.png").arg(name));
            seenDark = groundIsDark(box->grab().toImage());
            // The first button cancels here, as the check that both clips remain requires.
            box->buttons().first()->click();
        });
        library->row(playing.id)->deleteButton()->click();
        EXPECT_EQ(seenDark, dark);
        EXPECT_EQ(SavedAudioManager::shared().savedAudioList().size(), 2);
        AudioPlayerManager::shared().stop(false);
        window.reset();
    }
}

namespace {

// The message box on show whose text is `title`, if any.
QMessageBox* shownBox(const QString& title) {
    for (QWidget* window : QApplication::topLevelWidgets()) {
        auto* box = qobject_cast<QMessageBox*>(window);
        // Boxes are matched by their visible text, and hidden ones are skipped, so a box closed in
        // an earlier round does not count.
        if (box && box->isVisible() && box->text() == title) {
            return box;
        }
    }
    return nullptr;
}

} // namespace

// What a failed Save Notes and a failed delete say (a full disk), and the
// question asked when the window closes over notes not saved, in light and
// dark: the texts whole, the buttons reachable.
TEST_F(LibraryScreensTest, FailuresAndTheQuestionBeforeClosingInLightAndDark) {
    // This test starts from an empty library and saves its one clip through the manager rather
    // than through the JSON file.
    ASSERT_TRUE(waitUntil([] { return SavedAudioManager::shared().savedAudioList().isEmpty(); }));
    const SavedAudio saved = resultOf(SavedAudioManager::shared().save(clip(
        "How the deep ocean currents move heat around the planet", audioFile(tempDir(), "a.mp3"))));
    for (const auto& [mode, name] :
         {std::pair{AppearanceMode::light, "light"}, std::pair{AppearanceMode::dark, "dark"}}) {
        SCOPED_TRACE(name);
        const bool dark = mode == AppearanceMode::dark;
        window = showSettingsWindow(mode);
        auto* view = window->findChild<SettingsView*>();
        view->selectTab(SettingsTab::library);
        auto* library = view->page(SettingsTab::library)->findChild<LibraryView*>();
        ASSERT_TRUE(waitUntil([&] { return library->row(saved.id) != nullptr; }));
        SavedAudioRow* row = library->row(saved.id);
        row->setExpanded(true);
        row->notesEditor()->setPlainText(
            QStringLiteral("Warm water flows north along the surface; cold water sinks."));

        // Reported without waiting: the window stays usable.
        QPointer<QMessageBox> box;
        {
            // The limit holds only inside this scope, and the wait for the error box stays inside
            // it so the save fails under the limit.
            FileSizeLimit fullDisk(0);
            row->saveNotesButton()->click();
            ASSERT_TRUE(waitUntil([&] { return (box = shownBox("Notes Not Saved")) != nullptr; }));
        }
        settle();
        screenshotOfScreen(QStringLiteral("library-notes-not-saved-%1.png").arg(name));
        EXPECT_EQ(groundIsDark(box->grab().toImage()), dark);
        // The first button has focus, so the box can be dismissed from the keyboard.
        EXPECT_TRUE(box->buttons().first()->hasFocus());
        box->buttons().first()->click();
        // The QPointer becomes null if the box deletes itself on close, so either outcome counts
        // as closed.
        ASSERT_TRUE(waitUntil([&] { return box.isNull() || !box->isVisible(); }));

        // The question before closing, answered Cancel: the notes stay.
        bool asked = false;
        auto poll = whenMessageBoxShows([&](QMessageBox* question) {
            settle();
            screenshotOfScreen(QStringLiteral("library-close-question-%1.png").arg(name));
            asked = question->text() == "Save your notes before closing?";
            EXPECT_EQ(groundIsDark(question->grab().toImage()), dark);
            // The last button cancels, so the window refuses to close and the notes stay unsaved.
            question->buttons().last()->click();
        });
        EXPECT_FALSE(window->close());
        EXPECT_TRUE(asked);
        EXPECT_TRUE(row->hasUnsavedNotes());

        // A delete that cannot be written: confirmed, then reported.
        poll = whenMessageBoxShows([](QMessageBox* confirm) { confirm->buttons().at(1)->click(); });
        {
            FileSizeLimit fullDisk(0);
            row->deleteButton()->click();
            ASSERT_TRUE(
                waitUntil([&] { return (box = shownBox("Audio Not Deleted")) != nullptr; }));
        }
        settle();
        screenshotOfScreen(QStringLiteral("library-delete-failed-%1.png").arg(name));
        EXPECT_EQ(groundIsDark(box->grab().toImage()), dark);
        box->buttons().first()->click();
        // The failed delete leaves the row in the list.
        EXPECT_TRUE(library->row(saved.id));

        // Discarding the notes lets the window be destroyed without the closing question being
        // asked again.
        row->cancelNotes();
        window.reset();
    }
}
