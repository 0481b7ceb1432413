#include "models/AppState.h"
#include "support/startup_helpers.h"
#include "ui/settings/SettingsView.h"
#include "ui/settings/SettingsWindowController.h"
#include "ui/settings/ShortcutRecorderView.h"
#include "ui/settings/VoiceSettingsView.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QKeyEvent>
#include <QLabel>
#include <QProcess>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>

// The settings window's own tabs on an X display with a window manager and
// a tray, light and dark, at the smallest and a larger size, saved under the
// screenshot folder to be looked at.
namespace {

class SettingsScreensTest : public WithDesktop<FakeDesktopTest> {};

} // namespace

TEST_F(SettingsScreensTest, FourTabsInLightAndDarkAtTwoSizes) {
    SettingsWindowController& controller = SettingsWindowController::shared();
    controller.open(SettingsTab::general);
    QWidget* window = controller.window();
    ASSERT_TRUE(waitUntil([&] { return window->isVisible(); }));
    for (const auto& [mode, scheme] :
         {std::pair{AppearanceMode::light, "light"}, std::pair{AppearanceMode::dark, "dark"}}) {
        AppState::shared().setAppearanceMode(mode);
        for (const QSize size : {QSize(650, 550), QSize(900, 700)}) {
            window->resize(size);
            for (const SettingsTab tab : {SettingsTab::general, SettingsTab::voices,
                                          SettingsTab::shortcuts, SettingsTab::account}) {
                controller.view()->selectTab(tab);
                settle();
                QWidget* page = controller.view()->page(tab);
                // Nothing is cut off at the sides.
                for (auto* scroll : page->findChildren<QScrollArea*>()) {
                    EXPECT_EQ(scroll->horizontalScrollBar()->maximum(), 0)
                        << SettingsView::title(tab).toStdString();
                }
                screenshotOfScreen(QStringLiteral("settings-%1-%2-%3x%4.png")
                                       .arg(SettingsView::title(tab).toLower(), scheme)
                                       .arg(size.width())
                                       .arg(size.height()));
            }
        }
    }
}

// What the tabs say when something is missing: a voice's key, the web
// backend's address, a combination another action has.
TEST_F(SettingsScreensTest, MissingKeysBackendAndConflictsInLightAndDark) {
    const QString resources = root() + "/resources";
    ASSERT_TRUE(QDir().mkpath(resources));
    setEnv("LECTORIA_RESOURCE_DIR", resources.toUtf8());
    setEnv("OPENAI_API_KEY", "sk-test");
    unsetEnv("AZURE_API_KEY");
    unsetEnv("LECTORIA_WEB_URL");
    SettingsWindowController& controller = SettingsWindowController::shared();
    controller.open(SettingsTab::voices);
    QWidget* window = controller.window();
    ASSERT_TRUE(waitUntil([&] { return window->isVisible(); }));
    window->resize(750, 650);
    for (const auto& [mode, scheme] :
         {std::pair{AppearanceMode::light, "light"}, std::pair{AppearanceMode::dark, "dark"}}) {
        AppState::shared().setAppearanceMode(mode);

        controller.view()->selectTab(SettingsTab::voices);
        settle();
        auto* voices = window->findChild<VoiceSettingsView*>();
        ASSERT_TRUE(voices);
        ASSERT_TRUE(waitUntil([&] { return voices->groupTitles().value(0) == "OpenAI"; }));
        for (EnhancedVoiceRow* row : voices->rows()) {
            if (row->voice().id == "en-US-JennyNeural") {
                voices->previewVoice(row->voice());
            }
        }
        ASSERT_TRUE(waitUntil([&] { return !voices->errorBanner()->isHidden(); }));
        settle();
        screenshotOfScreen(QStringLiteral("settings-voices-missing-key-%1.png").arg(scheme));

        controller.view()->selectTab(SettingsTab::account);
        settle();
        screenshotOfScreen(QStringLiteral("settings-account-no-backend-%1.png").arg(scheme));

        controller.view()->selectTab(SettingsTab::shortcuts);
        settle();
        auto* row = window->findChild<ShortcutRecorderView*>("readAloud");
        ASSERT_TRUE(row);
        row->recordButton()->click();
        QKeyEvent press(QEvent::KeyPress, Qt::Key_H, Qt::ShiftModifier | Qt::MetaModifier);
        QApplication::sendEvent(row->recordingField(), &press);
        ASSERT_TRUE(waitUntil([&] { return !row->isRecording(); }));
        ASSERT_FALSE(row->conflictMessage()->isHidden());
        if (auto* scroll = qobject_cast<QScrollArea*>(
                controller.view()->page(SettingsTab::shortcuts)->findChild<QScrollArea*>())) {
            scroll->ensureWidgetVisible(row);
        }
        settle();
        screenshotOfScreen(QStringLiteral("settings-shortcuts-conflict-%1.png").arg(scheme));
    }
}
