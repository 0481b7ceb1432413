#include "support/FakeSettingsPortal.h"
#include "support/PrivateBus.h"
#include "support/TestEnvironment.h"
#include "support/Wait.h"
#include "support/test_helpers.h"

#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QImage>
#include <QPixmap>
#include <QProcess>
#include <QRegularExpression>
#include <QScreen>

#include <memory>

// Lectoria as started from the desktop, on a display and a session bus of the
// test's own with a settings portal on it: in Appearance System its windows
// follow the desktop's light or dark preference while it runs, as the portal
// announces each change.
namespace {

constexpr uint portalDark = 1;
constexpr uint portalLight = 2;

class StartupAppearanceTest : public IsolatedTest {
protected:
    void TearDown() override {
        if (lectoria.state() != QProcess::NotRunning) {
            lectoria.terminate();
            if (!lectoria.waitForFinished(20000)) {
                lectoria.kill();
                lectoria.waitForFinished(5000);
            }
        }
        portal.reset();
        IsolatedTest::TearDown();
    }

    // The onboarding window's place on the screen, once it is mapped.
    static std::optional<QRect> onboardingWindow() {
        const QString info =
            runTool(QStringLiteral("xwininfo"),
                    {QStringLiteral("-name"), QStringLiteral("Welcome to Lectoria")});
        const auto number = [&info](const char* label) {
            const QRegularExpression line(QString::fromLatin1(label) +
                                          QStringLiteral(":\\s+(-?\\d+)"));
            return line.match(info).captured(1).toInt();
        };
        if (!info.contains(QStringLiteral("IsViewable"))) {
            return std::nullopt;
        }
        return QRect(number("Absolute upper-left X"), number("Absolute upper-left Y"),
                     number("Width"), number("Height"));
    }

    // Whether the colour most of the window shows (its ground) is dark.
    static std::optional<bool> windowIsDark() {
        const std::optional<QRect> frame = onboardingWindow();
        if (!frame || frame->isEmpty()) {
            return std::nullopt;
        }
        return groundIsDark(
            QGuiApplication::primaryScreen()
                ->grabWindow(0, frame->x(), frame->y(), frame->width(), frame->height())
                .toImage());
    }

    PrivateBus bus;
    std::unique_ptr<FakeSettingsPortal> portal;
    QProcess lectoria;
};

} // namespace

TEST_F(StartupAppearanceTest, SystemFollowsThePortalWhileLectoriaRuns) {
    ASSERT_TRUE(bus.isRunning());
    portal = std::make_unique<FakeSettingsPortal>(bus.address(), portalLight);
    ASSERT_TRUE(portal->isRegistered());
    // A first start: the onboarding window opens, in Appearance System.
    QProcessEnvironment env = bus.environment();
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    lectoria.setProcessEnvironment(env);
    lectoria.setProcessChannelMode(QProcess::ForwardedChannels);
    lectoria.start(QStringLiteral(LECTORIA_EXECUTABLE), {});
    ASSERT_TRUE(lectoria.waitForStarted(5000));
    ASSERT_TRUE(waitUntil([] { return windowIsDark() == false; }, 60000))
        << "no light onboarding window";

    for (const auto& [scheme, dark] : {std::pair{portalDark, true}, std::pair{portalLight, false},
                                       std::pair{portalDark, true}}) {
        SCOPED_TRACE(dark ? "to dark" : "to light");
        portal->setColorScheme(scheme);
        EXPECT_TRUE(waitUntil([dark = dark] { return windowIsDark() == dark; }, 10000));
        screenshotOfScreen(QStringLiteral("startup-appearance-%1.png")
                               .arg(dark ? QStringLiteral("dark") : QStringLiteral("light")));
    }
    EXPECT_EQ(lectoria.state(), QProcess::Running);
}
