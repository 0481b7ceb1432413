/*
 * Checks that the full usage report, opened from the Dashboard tab's "ViewFullReport" button, fits
 * inside the screen's available area with its Close button reachable. It runs once in light and
 * once in dark appearance. Each pass shows the settings window and waits for the visible dialog
 * named "UsageReport" to be exposed. It then compares the dialog's frame and Close button with the
 * available geometry and saves a screenshot named after the screen size and mode. Finally it
 * closes the report with a real click and closes the window before the next mode.
 */
#include "models/AppState.h"
#include "support/FakeDesktopTest.h"
#include "support/WithDesktop.h"
#include "support/startup_helpers.h"
#include "ui/desktop/Appearance.h"
#include "ui/settings/SettingsView.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QDialog>
#include <QDialogButtonBox>
#include <QPushButton>
#include <QScreen>
#include <QWindow>

// The full usage report opened from the Dashboard, on an X display with a
// window manager and a tray, in light and dark; the program runs twice, on a
// 1280 × 800 and on a 1366 × 768 screen.
namespace {

class UsageReportScreensTest : public WithDesktop<FakeDesktopTest> {
protected:
    // Resets the application palette to the default, so the dark pass leaves no colours behind for
    // later tests.
    void TearDown() override {
        QApplication::setPalette(QPalette());
        WithDesktop<FakeDesktopTest>::TearDown();
    }

    // Scans the top-level widgets for a visible one named "UsageReport". It returns null when none
    // is visible, which is what the closing check waits for; qobject_cast also gives null if that
    // widget is not a QDialog.
    static QDialog* openReport() {
        for (QWidget* widget : QApplication::topLevelWidgets()) {
            if (widget->objectName() == QLatin1String("UsageReport") && widget->isVisible()) {
                return qobject_cast<QDialog*>(widget);
            }
        }
        return nullptr;
    }
};

} // namespace

TEST_F(UsageReportScreensTest, TheFullReportFitsTheScreenWithItsCloseButton) {
    const QSize screenSize = QGuiApplication::primaryScreen()->size();
    for (const auto& [mode, name] :
         {std::pair{AppearanceMode::light, "light"}, std::pair{AppearanceMode::dark, "dark"}}) {
        SCOPED_TRACE(name);
        std::unique_ptr<QWidget> window = showSettingsWindow(mode);
        ASSERT_TRUE(window->isVisible());
        auto* view = window->findChild<SettingsView*>();
        view->selectTab(SettingsTab::dashboard);
        auto* button = window->findChild<QPushButton*>(QStringLiteral("ViewFullReport"));
        ASSERT_TRUE(button);
        button->click();
        QDialog* report = nullptr;
        // The assignment inside the condition keeps the dialog that was found, so the following
        // steps use it.
        ASSERT_TRUE(waitUntil([&] { return (report = openReport()) != nullptr; }));
        ASSERT_TRUE(waitUntil([&] { return report->windowHandle()->isExposed(); }));
        settle();

        // The whole dialog, frame and Close button included, on the screen.
        const QRect available = report->screen()->availableGeometry();
        const QRect frame = report->frameGeometry();
        EXPECT_TRUE(available.contains(frame))
            << "screen " << available.width() << "x" << available.height() << "+" << available.x()
            << "+" << available.y() << ", report " << frame.width() << "x" << frame.height() << "+"
            << frame.x() << "+" << frame.y();
        QPushButton* close =
            report->findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Close);
        ASSERT_TRUE(close);
        EXPECT_TRUE(close->isVisible());
        // Mapping the button's origin to global coordinates puts its rectangle in the same screen
        // coordinates as the available geometry.
        const QRect closeOnScreen(close->mapToGlobal(QPoint()), close->size());
        EXPECT_TRUE(available.contains(closeOnScreen))
            << closeOnScreen.x() << "," << closeOnScreen.y();
        screenshotOfScreen(QStringLiteral("usage-report-%1x%2-%3.png")
                               .arg(screenSize.width())
                               .arg(screenSize.height())
                               .arg(name));

        // This clicks a point on the screen rather than calling QPushButton::click, so the report
        // closes only if the button can really be reached on the display.
        clickOnScreen(closeOnScreen.center());
        EXPECT_TRUE(waitUntil([&] { return openReport() == nullptr; }));
        window->close();
        settle();
    }
}
