/*
 * Drives the shared settings window through its tabs, colour schemes and sizes on a live X
 * display, checking layout and palette rules and saving screenshots to look at. Each test opens
 * the window through the shared SettingsWindowController and waits until it is visible or active.
 * It then changes the appearance mode through AppState and selects tabs through the controller's
 * view, calling settle() between each change and the screenshot that follows. Popups, context
 * menus and alerts are judged dark or light by the lightness of their palette roles. Environment
 * variables set before a tab is selected decide which sections and error states that tab shows.
 * The Escape test sends key presses through an outside tool, so the window manager's focus takes
 * part.
 */
#include "core/Replaceable.h"
#include "models/AppState.h"
#include "services/speech/VoicePreviewLoader.h"
#include "support/FakeAudioEngine.h"
#include "support/FakeDesktopTest.h"
#include "support/MessageBoxes.h"
#include "support/WithDesktop.h"
#include "support/startup_helpers.h"
#include "ui/desktop/WidgetDesktop.h"
#include "ui/settings/SettingsView.h"
#include "ui/settings/SettingsWindowController.h"
#include "ui/settings/general/GeneralSettingsView.h"
#include "ui/settings/shortcuts/ShortcutRecorderView.h"
#include "ui/settings/voices/VoiceSettingsView.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QProcess>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>

// The settings window's own tabs on an X display with a window manager and
// a tray, light and dark, at the smallest and a larger size, saved under the
// screenshot folder to be looked at.
namespace {

// Has no members of its own: every helper the tests call (waitUntil, settle, setEnv, runTool,
// screenshotOfScreen) comes through WithDesktop<FakeDesktopTest>.
class SettingsScreensTest : public WithDesktop<FakeDesktopTest> {};

} // namespace

// Two schemes, two sizes and four tabs give sixteen screenshots. The mode is set once per scheme,
// before either resize, so both sizes are shot in it.
TEST_F(SettingsScreensTest, FourTabsInLightAndDarkAtTwoSizes) {
    SettingsWindowController& controller = SettingsWindowController::shared();
    controller.open(SettingsTab::general);
    QWidget* window = controller.window();
    // ASSERT ends the test at once if the window never shows, since every later step needs it on
    // screen.
    ASSERT_TRUE(waitUntil([&] { return window->isVisible(); }));
    for (const auto& [mode, scheme] :
         {std::pair{AppearanceMode::light, "light"}, std::pair{AppearanceMode::dark, "dark"}}) {
        AppState::shared().setAppearanceMode(mode);
        // The smaller size is where overflow is most likely. A horizontal range of zero at 650×550
        // means every row fits the page's width.
        for (const QSize size : {QSize(650, 550), QSize(900, 700)}) {
            window->resize(size);
            for (const SettingsTab tab : {SettingsTab::general, SettingsTab::voices,
                                          SettingsTab::shortcuts, SettingsTab::account}) {
                controller.view()->selectTab(tab);
                settle();
                QWidget* page = controller.view()->page(tab);
                // Nothing is cut off at the sides.
                for (auto* scroll : page->findChildren<QScrollArea*>()) {
                    // A horizontal scroll bar maximum above zero means content wider than the
                    // viewport. The tab title streamed after the check names the tab that
                    // overflowed.
                    EXPECT_EQ(scroll->horizontalScrollBar()->maximum(), 0)
                        << SettingsView::title(tab).toStdString();
                }
                // The two-string arg fills %1 and %2, and the two number args fill %3 and %4. For
                // a tab titled General, in dark, at 650×550, the file is
                // settings-general-dark-650x550.png.
                screenshotOfScreen(QStringLiteral("settings-%1-%2-%3x%4.png")
                                       .arg(SettingsView::title(tab).toLower(), scheme)
                                       .arg(size.width())
                                       .arg(size.height()));
            }
        }
    }
}

// Windows of their own inside a dark settings window: the drop-down of a
// picker, a text field's menu and an alert take the dark palette too.
TEST_F(SettingsScreensTest, DropDownsMenusAndAlertsFollowADarkWindow) {
    // The mode is set before the window opens, so the popups made below belong to a window that is
    // dark from the start.
    AppState::shared().setAppearanceMode(AppearanceMode::dark);
    SettingsWindowController& controller = SettingsWindowController::shared();
    controller.open(SettingsTab::general);
    QWidget* window = controller.window();
    ASSERT_TRUE(waitUntil([&] { return window->isVisible(); }));
    settle();
    // A lightness below 128 (of 255) counts as dark. Text roles are expected to be light, so their
    // checks use EXPECT_FALSE.
    const auto isDark = [](const QWidget* widget, QPalette::ColorRole role) {
        return widget->palette().color(role).lightness() < 128;
    };

    auto* general =
        controller.view()->page(SettingsTab::general)->findChild<GeneralSettingsView*>();
    ASSERT_TRUE(general);
    QComboBox* picker = general->podcastTypePicker();
    // showPopup puts the picker's list in a window of its own. Both the list's base and that
    // window's background are checked, because either one could keep a light palette.
    picker->showPopup();
    settle();
    screenshotOfScreen(QStringLiteral("settings-general-dropdown-dark.png"));
    EXPECT_TRUE(isDark(picker->view(), QPalette::Base));
    EXPECT_TRUE(isDark(picker->view()->window(), QPalette::Window));
    EXPECT_FALSE(isDark(picker->view(), QPalette::Text));
    // Closed before the tab changes, so the later account-menu screenshot shows only the menu.
    picker->hidePopup();

    // The account tab has its text field only with a web backend to link to.
    setEnv("LECTORIA_WEB_URL", "http://127.0.0.1:9");
    controller.view()->selectTab(SettingsTab::account);
    settle();
    auto* field = controller.view()->page(SettingsTab::account)->findChild<QLineEdit*>();
    ASSERT_TRUE(field);
    // createStandardContextMenu hands the menu to the caller, so unique_ptr deletes it when the
    // test ends.
    std::unique_ptr<QMenu> menu(field->createStandardContextMenu());
    // Popped up at the field's centre, mapped to global coordinates, so the menu opens over the
    // settings window.
    menu->popup(field->mapToGlobal(field->rect().center()));
    settle();
    screenshotOfScreen(QStringLiteral("settings-account-menu-dark.png"));
    EXPECT_TRUE(isDark(menu.get(), QPalette::Window));
    EXPECT_FALSE(isDark(menu.get(), QPalette::WindowText));
    menu->close();

    // The alert as the application shows it.
    Replaceable<Desktop>::replace(std::make_unique<WidgetDesktop>());
    bool dark = false;
    // The callback runs while the box is up. Clicking the box's first button closes it, which lets
    // runAlert below return. The dark flag is read only after that.
    const auto poll = whenMessageBoxShows([&](QMessageBox* box) {
        settle();
        screenshotOfScreen(QStringLiteral("settings-alert-dark.png"));
        dark = isDark(box, QPalette::Window) && !isDark(box, QPalette::WindowText);
        box->buttons().first()->click();
    });
    // Two buttons, Cancel and Reset. The callback clicks buttons().first() whichever text that
    // turns out to be.
    Alert alert;
    alert.messageText = QStringLiteral("Reset Statistics?");
    alert.informativeText = QStringLiteral("This cannot be undone.");
    alert.buttons = {QStringLiteral("Cancel"), QStringLiteral("Reset")};
    Desktop::current().runAlert(alert);
    // dark stays false if the box never showed, so a missing alert also fails here.
    EXPECT_TRUE(dark);
}

// What the tabs say when something is missing: a voice's key, the web
// backend's address, a combination another action has.
TEST_F(SettingsScreensTest, MissingKeysBackendAndConflictsInLightAndDark) {
    // The resource folder is made empty under the test root and named through the environment.
    const QString resources = root() + "/resources";
    ASSERT_TRUE(QDir().mkpath(resources));
    setEnv("LECTORIA_RESOURCE_DIR", resources.toUtf8());
    // One provider key is set and another is removed. The web address is also removed, so the
    // account tab shows its no-backend state in the shots below.
    setEnv("OPENAI_API_KEY", "sk-test");
    unsetEnv("AZURE_API_KEY");
    unsetEnv("LECTORIA_WEB_URL");
    SettingsWindowController& controller = SettingsWindowController::shared();
    controller.open(SettingsTab::voices);
    QWidget* window = controller.window();
    ASSERT_TRUE(waitUntil([&] { return window->isVisible(); }));
    // One size, 750×650, is used for all three screenshots of each scheme.
    window->resize(750, 650);
    for (const auto& [mode, scheme] :
         {std::pair{AppearanceMode::light, "light"}, std::pair{AppearanceMode::dark, "dark"}}) {
        AppState::shared().setAppearanceMode(mode);

        controller.view()->selectTab(SettingsTab::voices);
        settle();
        // Looked up again on each pass, after the tab is reselected under the new scheme.
        auto* voices = window->findChild<VoiceSettingsView*>();
        ASSERT_TRUE(voices);
        // The groups are expected in alphabetical order by title.
        EXPECT_EQ(voices->groupTitles(), (QStringList{"Azure", "Google", "OpenAI"}));
        // Only the row with this id is previewed. If no row matches, nothing is previewed and the
        // banner wait below fails the test.
        for (EnhancedVoiceRow* row : voices->rows()) {
            if (row->voice().id == "en-US-JennyNeural") {
                voices->previewVoice(row->voice());
            }
        }
        // The error arrives after previewVoice returns. The wait covers the time until the banner
        // is no longer hidden.
        ASSERT_TRUE(waitUntil([&] { return !voices->errorBanner()->isHidden(); }));
        settle();
        screenshotOfScreen(QStringLiteral("settings-voices-missing-key-%1.png").arg(scheme));

        controller.view()->selectTab(SettingsTab::account);
        settle();
        screenshotOfScreen(QStringLiteral("settings-account-no-backend-%1.png").arg(scheme));

        controller.view()->selectTab(SettingsTab::shortcuts);
        settle();
        // The recorder row is found by its object name. The key combination sent below is expected
        // to belong to another action already, so recording ends with the conflict message shown.
        auto* row = window->findChild<ShortcutRecorderView*>("readAloud");
        ASSERT_TRUE(row);
        row->recordButton()->click();
        QKeyEvent press(QEvent::KeyPress, Qt::Key_H, Qt::ShiftModifier | Qt::MetaModifier);
        QApplication::sendEvent(row->recordingField(), &press);
        // Recording is expected to stop on its own after one key press with modifiers.
        ASSERT_TRUE(waitUntil([&] { return !row->isRecording(); }));
        ASSERT_FALSE(row->conflictMessage()->isHidden());
        // findChild already returns a QScrollArea*, so the cast only screens out null.
        // ensureWidgetVisible scrolls the row and its message into the shot.
        if (auto* scroll = qobject_cast<QScrollArea*>(
                controller.view()->page(SettingsTab::shortcuts)->findChild<QScrollArea*>())) {
            scroll->ensureWidgetVisible(row);
        }
        settle();
        screenshotOfScreen(QStringLiteral("settings-shortcuts-conflict-%1.png").arg(scheme));
    }
}

// Escape pressed on the keyboard in an open drop-down (Voices, "Filter by")
// closes the drop-down alone; the next one closes the window. In light and
// dark, with the window manager's focus.
TEST_F(SettingsScreensTest, EscapeClosesAnOpenDropDownThenTheWindow) {
    SettingsWindowController& controller = SettingsWindowController::shared();
    // The window is opened again for each mode, because the second Escape of the previous pass
    // closed it.
    for (const AppearanceMode mode : {AppearanceMode::light, AppearanceMode::dark}) {
        AppState::shared().setAppearanceMode(mode);
        controller.open(SettingsTab::voices);
        QWidget* window = controller.window();
        // The test waits for the window to be active, not merely visible, so the key sent from
        // outside reaches it through the window manager.
        ASSERT_TRUE(waitUntil([&] { return window->isActiveWindow(); }));
        auto* voices = window->findChild<VoiceSettingsView*>();
        ASSERT_TRUE(voices);
        QComboBox* filter = voices->filterPicker();
        // The picker takes focus first, so the popup opens from the widget that would have focus
        // in normal use.
        filter->setFocus();
        filter->showPopup();
        ASSERT_TRUE(waitUntil([&] { return filter->view()->isVisible(); }));
        settle();
        // The key goes through the X server rather than QTest, so the popup and the window manager
        // decide who receives it.
        runTool(QStringLiteral("xdotool"), {QStringLiteral("key"), QStringLiteral("Escape")});
        ASSERT_TRUE(waitUntil([&] { return !filter->view()->isVisible(); }));
        // The test waits up to 500 for the window to disappear. Timing out with the window still
        // visible is the pass.
        EXPECT_FALSE(waitUntil([&] { return !window->isVisible(); }, 500))
            << "the window went with the drop-down";
        runTool(QStringLiteral("xdotool"), {QStringLiteral("key"), QStringLiteral("Escape")});
        // The second Escape, with no popup open, must close the window.
        EXPECT_TRUE(waitUntil([&] { return !window->isVisible(); }));
    }
}

// A preview while it is prepared and while it sounds: its row shows which,
// and its button reads Stop.
TEST_F(SettingsScreensTest, APreviewInProgressInLightAndDark) {
    const QString resources = root() + "/resources";
    ASSERT_TRUE(QDir().mkpath(resources));
    // A small file named after a voice is placed in the resource folder, where the preview loader
    // is expected to find it by name. Playing it goes to the fake engine installed below.
    QFile clip(resources + "/openai-alloy.m4a");
    ASSERT_TRUE(clip.open(QIODevice::WriteOnly));
    clip.write("clip");
    clip.close();
    setEnv("LECTORIA_RESOURCE_DIR", resources.toUtf8());
    // The engine's ownership moves to the shared loader. The raw pointer kept here stays usable
    // for as long as the loader holds the engine.
    auto owned = std::make_unique<FakeAudioEngine>();
    FakeAudioEngine* previews = owned.get();
    VoicePreviewLoader::shared().setEngine(std::move(owned));
    SettingsWindowController& controller = SettingsWindowController::shared();
    controller.open(SettingsTab::voices);
    QWidget* window = controller.window();
    ASSERT_TRUE(waitUntil([&] { return window->isVisible(); }));
    window->resize(750, 650);
    auto* voices = window->findChild<VoiceSettingsView*>();
    ASSERT_TRUE(voices);
    // The list is filtered to one group before searching. The loop then keeps the last row with
    // the id, or null if there is none.
    voices->filterPicker()->setCurrentText("OpenAI");
    EnhancedVoiceRow* alloy = nullptr;
    for (EnhancedVoiceRow* row : voices->rows()) {
        alloy = row->voice().id == "alloy" ? row : alloy;
    }
    ASSERT_TRUE(alloy);
    auto* scroll = controller.view()->page(SettingsTab::voices)->findChild<QScrollArea*>();
    ASSERT_TRUE(scroll);
    for (const auto& [mode, scheme] :
         {std::pair{AppearanceMode::light, "light"}, std::pair{AppearanceMode::dark, "dark"}}) {
        AppState::shared().setAppearanceMode(mode);
        // The first click starts a preview. The row reports preparing at once, before the engine
        // has loaded anything.
        alloy->previewButton()->click();
        EXPECT_EQ(alloy->preview(), EnhancedVoiceRow::Preview::preparing);
        scroll->ensureWidgetVisible(alloy);
        settle();
        screenshotOfScreen(QStringLiteral("settings-voices-preview-preparing-%1.png").arg(scheme));
        // The test waits until the loader has asked the fake engine to load. completeLoad then
        // finishes that load, which moves the row to sounding.
        ASSERT_TRUE(waitUntil([&] { return previews->isLoaded(); }));
        previews->completeLoad(30.0);
        ASSERT_TRUE(
            waitUntil([&] { return alloy->preview() == EnhancedVoiceRow::Preview::sounding; }));
        settle();
        screenshotOfScreen(QStringLiteral("settings-voices-preview-sounding-%1.png").arg(scheme));
        // A second click on the same button stops the preview and returns the row to idle at once,
        // ready for the next scheme's pass.
        alloy->previewButton()->click();
        EXPECT_EQ(alloy->preview(), EnhancedVoiceRow::Preview::idle);
    }
}
