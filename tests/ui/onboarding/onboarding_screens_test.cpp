#include "models/AppState.h"
#include "models/voices/VoiceChoice.h"
#include "services/speech/VoicePreviewLoader.h"
#include "support/FakeAudioEngine.h"
#include "support/FakeDesktopTest.h"
#include "support/FakeSecretStore.h"
#include "support/WithDesktop.h"
#include "support/startup_helpers.h"
#include "ui/onboarding/OnboardingElements.h"
#include "ui/onboarding/OnboardingView.h"
#include "ui/onboarding/OnboardingWindow.h"
#include "ui/onboarding/VoiceSelectionPage.h"
#include "ui/player/FloatingPlayerAuxiliaryViews.h"
#include "ui/tray/StatusBarController.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QScrollArea>
#include <QScrollBar>
#include <QSet>
#include <QTest>

// The six onboarding pages on an X display with a window manager and a tray,
// in light and dark, saved under the screenshot folder to be looked at.
namespace {

class OnboardingScreensTest : public WithDesktop<FakeDesktopTest> {
protected:
    // The window on its first page, drawn in `mode`.
    static void showIn(AppearanceMode mode) {
        AppState::shared().setAppearanceMode(mode);
        OnboardingWindow::show();
        EXPECT_TRUE(waitUntil([] { return OnboardingWindow::window()->isVisible(); }));
    }

    // Page by page to the last, as a person goes: each slide ends before
    // the next.
    static VoiceSelectionPage* goToLastPage(OnboardingView* view) {
        for (int page = 1; page < OnboardingView::totalPages; ++page) {
            view->forwardButton()->click();
            if (!waitUntil([&] { return view->currentPageWidget()->pos() == QPoint(0, 0); })) {
                return nullptr;
            }
        }
        return qobject_cast<VoiceSelectionPage*>(view->currentPageWidget());
    }

    // The last page before and after the OpenAI key is stored in the keyring
    // while it shows: the refusal's words, then "You're all set!".
    void lastPageFollowsTheKey(AppearanceMode mode, const QString& name) {
        unsetEnv("OPENAI_API_KEY");
        FakeSecretStore& keyring = FakeSecretStore::install();
        AppState::shared().setAppearanceMode(mode);
        OnboardingWindow::show();
        ASSERT_TRUE(waitUntil([] { return OnboardingWindow::window()->isVisible(); }));
        OnboardingView* view = OnboardingWindow::view();
        VoiceSelectionPage* page = goToLastPage(view);
        ASSERT_TRUE(page);
        ASSERT_TRUE(waitUntil([&] { return page->missingKeyBanner()->isVisibleTo(page); }));
        settle();
        screenshotOfScreen(QStringLiteral("onboarding-voices-key-missing-%1.png").arg(name));
        keyring.store("openai_api_key", "sk-test");
        ASSERT_TRUE(waitUntil([&] { return page->allSetBox()->isVisibleTo(page); }, 10000));
        settle();
        screenshotOfScreen(QStringLiteral("onboarding-voices-key-stored-%1.png").arg(name));
        OnboardingWindow::window()->close();
        settle();
    }
};

} // namespace

TEST_F(OnboardingScreensTest, EveryPageInLightAndDark) {
    int scrollBarsSeen = 0;
    for (const auto& [mode, name] :
         {std::pair{AppearanceMode::light, "light"}, std::pair{AppearanceMode::dark, "dark"}}) {
        showIn(mode);
        QWidget* window = OnboardingWindow::window();
        OnboardingView* view = OnboardingWindow::view();
        for (int page = 0; page < OnboardingView::totalPages; ++page) {
            SCOPED_TRACE(page);
            if (page > 0) {
                view->forwardButton()->click();
            }
            ASSERT_TRUE(
                waitUntil([&] { return view->currentPageWidget()->pos() == QPoint(0, 0); }));
            settle();
            // Nothing is cut off at the sides: text wraps, nothing scrolls sideways.
            auto* scroll = qobject_cast<QScrollArea*>(view->currentPageWidget());
            ASSERT_TRUE(scroll);
            EXPECT_EQ(scroll->horizontalScrollBar()->maximum(), 0);
            // A page that scrolls has its bar at the window's edge, where
            // the pointer finds it, and its column in the middle.
            if (QScrollBar* bar = scroll->verticalScrollBar(); bar->isVisible()) {
                const QRect inWindow(bar->mapTo(window, QPoint()), bar->size());
                EXPECT_EQ(inWindow.right(), window->width() - 1);
            }
            scrollBarsSeen += scroll->verticalScrollBar()->isVisible() ? 1 : 0;
            screenshotOfScreen(QStringLiteral("onboarding-%1-%2.png").arg(page).arg(name));
            // The rest of a long page, with its summary open.
            if (auto* summary = scroll->findChild<ReadSummarySection*>()) {
                summary->setExpanded(true);
            }
            settle();
            scroll->verticalScrollBar()->setValue(scroll->verticalScrollBar()->maximum());
            settle();
            screenshotOfScreen(QStringLiteral("onboarding-%1-%2-end.png").arg(page).arg(name));
        }
        window->close();
        settle();
    }
    EXPECT_GT(scrollBarsSeen, 0) << "no page scrolled: the edge was not looked at";
}

// Every control of every page is reached with Tab, the way a person without
// a mouse goes through the onboarding.
TEST_F(OnboardingScreensTest, TabReachesEveryControlOfEveryPage) {
    OnboardingWindow::show();
    QWidget* window = OnboardingWindow::window();
    OnboardingView* view = OnboardingWindow::view();
    ASSERT_TRUE(waitUntil([&] { return window->isActiveWindow(); }));
    for (int page = 0; page < OnboardingView::totalPages; ++page) {
        SCOPED_TRACE(page);
        if (page > 0) {
            view->forwardButton()->click();
        }
        ASSERT_TRUE(waitUntil([&] { return view->currentPageWidget()->pos() == QPoint(0, 0); }));
        QList<QAbstractButton*> controls;
        for (QAbstractButton* button : window->findChildren<QAbstractButton*>()) {
            if (button->isVisible() && button->isEnabled()) {
                controls << button;
            }
        }
        QSet<QWidget*> reached;
        for (int press = 0; press < 2 * controls.size() + 4; ++press) {
            QTest::keyClick(QApplication::focusWidget() ? QApplication::focusWidget() : window,
                            Qt::Key_Tab);
            reached.insert(QApplication::focusWidget());
        }
        for (QAbstractButton* control : std::as_const(controls)) {
            EXPECT_TRUE(reached.contains(control))
                << control->metaObject()->className() << " \""
                << (control->text().isEmpty() ? control->accessibleName() : control->text())
                       .toStdString()
                << "\"";
        }
    }
}

// The voice page while previews are tried: one whose provider has no key
// says why above the list, and one that sounds shows its stop symbol.
TEST_F(OnboardingScreensTest, TheVoicePageWithPreviewsInLightAndDark) {
    // The build's resources and a clip of Alloy's.
    const QString resources = root() + "/resources";
    ASSERT_TRUE(QDir().mkpath(resources));
    const QDir built(qEnvironmentVariable("LECTORIA_RESOURCE_DIR"));
    for (const QString& entry : built.entryList(QDir::AllEntries | QDir::NoDotAndDotDot)) {
        ASSERT_TRUE(QFile::link(built.filePath(entry), resources + "/" + entry));
    }
    QFile clip(resources + "/openai-alloy.m4a");
    ASSERT_TRUE(clip.open(QIODevice::WriteOnly));
    clip.write("clip");
    clip.close();
    setEnv("LECTORIA_RESOURCE_DIR", resources.toUtf8());
    setEnv("OPENAI_API_KEY", "sk-test");
    unsetEnv("AZURE_API_KEY");
    auto owned = std::make_unique<FakeAudioEngine>();
    FakeAudioEngine* previews = owned.get();
    VoicePreviewLoader::shared().setEngine(std::move(owned));

    for (const auto& [mode, name] :
         {std::pair{AppearanceMode::light, "light"}, std::pair{AppearanceMode::dark, "dark"}}) {
        showIn(mode);
        QWidget* window = OnboardingWindow::window();
        OnboardingView* view = OnboardingWindow::view();
        VoiceSelectionPage* page = goToLastPage(view);
        ASSERT_TRUE(page);
        OnboardingVoiceRow* jenny = nullptr;
        OnboardingVoiceRow* alloy = nullptr;
        for (OnboardingVoiceRow* row : page->rows()) {
            const QString key = VoiceChoice::voiceKey(row->voice());
            jenny = key == "azure:en-US-JennyNeural" ? row : jenny;
            alloy = key == "openai:alloy" ? row : alloy;
        }
        ASSERT_TRUE(jenny && alloy);
        ASSERT_TRUE(waitUntil([&] {
            return jenny->previewButton()->toolTip() != alloy->previewButton()->toolTip();
        }));

        jenny->previewButton()->click();
        ASSERT_TRUE(waitUntil([&] { return page->errorBanner()->isVisibleTo(page); }));
        settle();
        screenshotOfScreen(QStringLiteral("onboarding-voices-no-key-%1.png").arg(name));

        alloy->previewButton()->click();
        ASSERT_TRUE(waitUntil([&] { return previews->isLoaded(); }));
        previews->completeLoad(30.0);
        ASSERT_TRUE(waitUntil([&] { return alloy->isPlaying(); }));
        EXPECT_TRUE(alloy->previewButton()->isEnabled());
        settle();
        screenshotOfScreen(QStringLiteral("onboarding-voices-sounding-%1.png").arg(name));
        alloy->previewButton()->click();
        EXPECT_FALSE(alloy->isPlaying());
        window->close();
        settle();
    }
}

TEST_F(OnboardingScreensTest, TheLastPageFollowsTheKeyInLight) {
    lastPageFollowsTheKey(AppearanceMode::light, QStringLiteral("light"));
}

TEST_F(OnboardingScreensTest, TheLastPageFollowsTheKeyInDark) {
    lastPageFollowsTheKey(AppearanceMode::dark, QStringLiteral("dark"));
}
