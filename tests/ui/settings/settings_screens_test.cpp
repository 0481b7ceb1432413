#include "models/AppState.h"
#include "support/startup_helpers.h"
#include "ui/settings/SettingsView.h"
#include "ui/settings/SettingsWindowController.h"

#include <gtest/gtest.h>

#include <QProcess>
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
