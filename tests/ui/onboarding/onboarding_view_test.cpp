/*
 * The fixture tests build on FakeDesktopTest and set its probe flags (trusted, wayland,
 * audioInput, speechModel) to choose what the session offers. SetUp adds a resource bundle in
 * which each page's recording is a copy of one three-second clip. It also swaps the shared
 * player's audio engine for a FakeAudioEngine that the tests load, advance and end by hand. Tests
 * open the window through OnboardingWindow, step with the view's forward and back buttons, and
 * inspect the page widget the view holds. Narration checks compare the URL the state parks for a
 * page with recording(page), so pageRecordings must follow the view's page order. The last test
 * checks the voice grouping without the fixture.
 */
#include "app/AppDelegate.h"
#include "models/AppState.h"
#include "models/voices/VoiceChoice.h"
#include "platform/HotKeyRegistry.h"
#include "platform/UserDefaults.h"
#include "services/configuration/ResourceBundle.h"
#include "services/onboarding/OnboardingAudioMapper.h"
#include "services/pipeline/PermissionManager.h"
#include "services/playback/AudioPlayerManager.h"
#include "services/shortcuts/KeyboardShortcutManager.h"
#include "services/shortcuts/KeyboardShortcutPreferences.h"
#include "services/speech/OpenAIError.h"
#include "services/speech/VoicePreviewLoader.h"
#include "support/FakeAudioEngine.h"
#include "support/FakeDesktopTest.h"
#include "support/FakeHotKeyRegistry.h"
#include "support/FakeSecretStore.h"
#include "support/LogCapture.h"
#include "support/startup_helpers.h"
#include "ui/desktop/ActivationPolicy.h"
#include "ui/onboarding/OnboardingPages.h"
#include "ui/onboarding/OnboardingView.h"
#include "ui/onboarding/OnboardingWindow.h"
#include "ui/onboarding/VoiceSelectionPage.h"
#include "ui/player/FloatingPlayerAuxiliaryViews.h"
#include "ui/player/FloatingPlayerWindowController.h"
#include "ui/tray/StatusBarController.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QLabel>
#include <QPointer>
#include <QRegularExpression>
#include <QScrollBar>
#include <QToolButton>

// The onboarding window walked through as a user would, offscreen: the page
// flow, the finish, the narration each page parks, and the pages' own work.
namespace {

// Every page recording that SetUp puts in the bundle is a copy of this one file, so the narrations
// differ only by file name; playNarration's three-second load matches its length.
const QString audioPath = QStringLiteral(LECTORIA_TESTS_DIR "/data/audio/speech-3s.mp3");
// Indexed by page number: recording(page) reads entry page, so the order must be the view's page
// order, one entry for each of the six pages the first test walks.
const QStringList pageRecordings = {
    "Quil Welcome V2",
    "Quil Accessibility Settings V2",
    "Quil Microphone Settings V2",
    "Quil How to Use Lectoria V2",
    "Quil Keyboard Shortcuts V2",
    "Quil Voice Selection V2",
};

// Each test gets a fresh bundle, a fake shared audio engine and the helpers to open the window,
// play a page's narration and find pages and voice rows.
class OnboardingViewTest : public FakeDesktopTest {
protected:
    // The bundle is built before anything can read it, and the environment variable naming its
    // parent folder is set only once every recording is in place, so no page resolves a missing
    // file.
    void SetUp() override {
        FakeDesktopTest::SetUp();
        const QString resources = root() + "/resources";
        bundle = resources + "/" + ResourceBundle::bundleName;
        // mkpath also creates the missing parent folders under root().
        ASSERT_TRUE(QDir().mkpath(bundle));
        for (const QString& name : pageRecordings) {
            // QFile::copy does not overwrite an existing file, so the assertion fails if a
            // recording of that name is already there.
            ASSERT_TRUE(QFile::copy(audioPath, bundle + "/" + name + ".mp3"));
        }
        setEnv("LECTORIA_RESOURCE_DIR", resources.toUtf8());
        // Kept apart from bundle because the preview tests write their clips at the top of this
        // folder, not inside the bundle.
        resourceFolder = resources;
        // The returned engine is owned by the shared player; the fixture only keeps a pointer to
        // drive loads, positions and ends.
        engine = &FakeAudioEngine::installInSharedPlayer();
    }

    // The desktop has working hot keys (an X11 session).
    void withHotKeys() { installFake<HotKeyRegistry, FakeHotKeyRegistry>(); }

    // Opens the window as the first launch does.
    OnboardingView* open() {
        // The flush lets the work the show has queued run, so the view handed back already holds
        // its first page.
        OnboardingWindow::show();
        flush();
        return OnboardingWindow::view();
    }

    QUrl recording(int page) const {
        // For example, recording(0) is the welcome recording's file URL inside the bundle; the
        // tests compare it with what the state parks and what the engine loaded.
        return QUrl::fromLocalFile(bundle + "/" + pageRecordings[page] + ".mp3");
    }

    // Narration of the page playing in the player.
    void playNarration(int page) {
        // The load is finished by hand with a three-second duration and the position moved to half
        // a second, which is what makes the state report playing; the floating player is then
        // shown so a later Continue can be checked to close it.
        AudioPlayerManager::shared().play(OnboardingAudioMapper::narration(recording(page)));
        engine->completeLoad(3.0);
        flush();
        engine->advanceTo(0.5);
        ASSERT_TRUE(waitUntil([] { return AppState::shared().isPlaying(); }));
        AppState::shared().askFloatingPlayer(PlayerRequest::show);
    }

    template <typename Page> Page* pageOf(OnboardingView* view) {
        // qobject_cast yields null when the current page is of another class, so callers assert on
        // the result before using it.
        return qobject_cast<Page*>(view->currentPageWidget());
    }

    // The voice page's row of a voice, by its stored key ("openai:alloy").
    static OnboardingVoiceRow* rowOf(const VoiceSelectionPage* page, const QString& key) {
        // Linear search over the page's rows; the first row whose voice yields the key wins, and
        // null comes back when no row carries it.
        for (OnboardingVoiceRow* row : page->rows()) {
            if (VoiceChoice::voiceKey(row->voice()) == key) {
                return row;
            }
        }
        return nullptr;
    }

    // Runs the events already queued once; it does not wait for timers, so delayed effects are
    // awaited with waitUntil instead.
    static void flush() { QCoreApplication::processEvents(); }
    static AppState& state() { return AppState::shared(); }

    QString bundle;
    // The folder the resource variable points at, where the preview tests write the clips the
    // preview loader reads.
    QString resourceFolder;
    // Null until SetUp installs the fake engine.
    FakeAudioEngine* engine = nullptr;
};

} // namespace

TEST_F(OnboardingViewTest, AFirstLaunchWalksSixPagesAndHandsOverToTheTray) {
    // Hot keys and a trusted probe make the shortcuts work, which the final log lines report as
    // already active.
    withHotKeys();
    probe->trusted = true;
    // The log capture is created before launch so the finish's console lines are collected from
    // the start.
    AppDelegate delegate({20, 100, 50});
    LogCapture log;
    delegate.applicationDidFinishLaunching(); // a fresh start: the onboarding opens
    flush();
    QPointer<QWidget> window = OnboardingWindow::window();
    ASSERT_TRUE(window);
    OnboardingView* view = OnboardingWindow::view();
    ASSERT_TRUE(view);

    // Minimum and maximum equal to the size make the window fixed at 900 by 750.
    EXPECT_EQ(window->windowTitle(), "Welcome to Lectoria");
    EXPECT_EQ(window->size(), QSize(900, 750));
    EXPECT_EQ(window->minimumSize(), QSize(900, 750));
    EXPECT_EQ(window->maximumSize(), QSize(900, 750)) << "not resizable";
    const Qt::WindowFlags flags = window->windowFlags();
    EXPECT_TRUE(flags.testFlag(Qt::WindowStaysOnTopHint));
    EXPECT_TRUE(flags.testFlag(Qt::WindowCloseButtonHint));
    EXPECT_FALSE(flags.testFlag(Qt::WindowMinimizeButtonHint));
    EXPECT_FALSE(flags.testFlag(Qt::WindowMaximizeButtonHint));
    // Right after launch the onboarding has been marked as viewed, its start time stored, the app
    // shown as a regular window and the welcome narration parked.
    EXPECT_TRUE(UserDefaults::standard().boolValue("hasViewedOnboarding"));
    EXPECT_TRUE(state().isOnboardingMode());
    EXPECT_TRUE(UserDefaults::standard().contains("onboardingStartTime"));
    EXPECT_EQ(ActivationPolicy::current(), ActivationPolicy::Policy::regular);
    EXPECT_EQ(state().pendingOnboardingAudioURL(), recording(0));
    EXPECT_FALSE(view->backButton()->isVisible());

    // Indexed by page number and compared with the Qt class name of the page the view holds.
    const char* pageClasses[] = {
        "WelcomePage",   "PermissionsPage",       "MicrophonePermissionPage",
        "TutorialPage1", "KeyboardShortcutsPage", "VoiceSelectionPage"};
    // Each pass plays the narration of the page being left and clicks Continue; for page 1, the
    // welcome narration plays, the click must stop it, and PermissionsPage shows with recording(1)
    // parked. The loop ends on the last page, whose button reads Get Started.
    for (int page = 1; page < OnboardingView::totalPages; ++page) {
        SCOPED_TRACE(page);
        EXPECT_EQ(view->forwardButton()->text(), "Continue");
        playNarration(page - 1);
        view->forwardButton()->click();
        flush();
        // Continue stops what plays and closes the player.
        EXPECT_FALSE(state().isPlaying());
        EXPECT_FALSE(state().showFloatingPlayer());
        EXPECT_EQ(view->currentPage(), page);
        EXPECT_STREQ(view->currentPageWidget()->metaObject()->className(), pageClasses[page]);
        EXPECT_TRUE(view->backButton()->isVisible());
        EXPECT_EQ(state().pendingOnboardingAudioURL(), recording(page));
        // Every parked URL must map to a narration with a non-empty transcript.
        EXPECT_FALSE(
            OnboardingAudioMapper::narration(state().pendingOnboardingAudioURL()).context.isEmpty())
            << "the transcript";
    }
    EXPECT_EQ(view->forwardButton()->text(), "Get Started");

    // Started just before the finish to measure how long the tray popover waits.
    QElapsedTimer sinceFinish;
    sinceFinish.start();
    view->forwardButton()->click();
    // Checked without a flush: the flags, mode, policy, polling and the window's release all
    // happen within the click itself.
    EXPECT_TRUE(UserDefaults::standard().boolValue("onboardingCompleted"));
    EXPECT_TRUE(UserDefaults::standard().boolValue("hasLaunchedBefore"));
    EXPECT_FALSE(state().isOnboardingMode());
    EXPECT_EQ(ActivationPolicy::current(), ActivationPolicy::Policy::accessory);
    EXPECT_TRUE(PermissionManager::shared().isPolling());
    // OnboardingWindow gives up the window at once, while the QPointer still holds it until its
    // deferred deletion runs.
    EXPECT_EQ(OnboardingWindow::window(), nullptr);
    EXPECT_FALSE(UserDefaults::standard().contains("onboardingStartTime"));
    EXPECT_FALSE(delegate.statusBarController()->isPopoverShown());
    EXPECT_FALSE(window->isVisible());
    // Delivers the pending deferred deletions now, after which the QPointer must have cleared.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_FALSE(window) << "the window goes away";

    // The popover opens only later; at least 250 ms must have passed since the click.
    ASSERT_TRUE(waitUntil([&] { return delegate.statusBarController()->isPopoverShown(); }));
    EXPECT_GE(sinceFinish.elapsed(), 250) << "the popover opens about 0.3 s later";
    EXPECT_TRUE(
        appearInOrder(log.consoleLines(),
                      {"✅ Onboarding flags set: onboardingCompleted=true, hasLaunchedBefore=true",
                       "✅ Onboarding complete - switched to menu bar mode",
                       "✅ Onboarding mode DISABLED - permission checks now active",
                       "🔄 Started permission polling (post-onboarding)",
                       "🔄 Forced immediate accessibility permission recheck",
                       "ℹ️ Keyboard shortcuts already active",
                       "👋 OnboardingView disappearing - disabling onboarding mode"}));
}

// Two Continues reach page 2; Back to page 1 then gives a PermissionsPage whose summary can be
// opened, to prove later that coming back builds a new page.
TEST_F(OnboardingViewTest, BackKeepsThePlayerAndTheCloseButtonEndsOnlyTheMode) {
    OnboardingView* view = open();
    view->forwardButton()->click();
    view->forwardButton()->click();
    flush();
    ASSERT_EQ(view->currentPage(), 2);
    // Going back builds the page afresh, its summary closed again.
    view->backButton()->click();
    flush();
    auto* permissions = pageOf<PermissionsPage>(view);
    ASSERT_TRUE(permissions);
    auto* summary = permissions->findChild<ReadSummarySection*>();
    summary->toggle()->click();
    EXPECT_TRUE(summary->isExpanded());
    view->forwardButton()->click();
    // After Back the narration of page 2 is still playing, the floating player is not shown, page
    // 1's recording is parked again and the summary opened earlier is closed.
    playNarration(2);
    view->backButton()->click();
    flush();
    EXPECT_TRUE(state().isPlaying()) << "Back does not stop audio";
    EXPECT_FALSE(state().showFloatingPlayer());
    EXPECT_EQ(state().pendingOnboardingAudioURL(), recording(1));
    EXPECT_FALSE(pageOf<PermissionsPage>(view)->findChild<ReadSummarySection*>()->isExpanded());

    // Closing the window ends onboarding mode without marking it completed. The window object
    // stays registered and the app stays a regular window, unlike the finish through Get Started.
    LogCapture log;
    QWidget* window = OnboardingWindow::window();
    window->close();
    flush();
    EXPECT_FALSE(state().isOnboardingMode());
    EXPECT_FALSE(UserDefaults::standard().contains("onboardingCompleted"));
    EXPECT_FALSE(UserDefaults::standard().contains("onboardingStartTime"));
    EXPECT_EQ(OnboardingWindow::window(), window) << "kept until the next show";
    EXPECT_EQ(ActivationPolicy::current(), ActivationPolicy::Policy::regular);
    EXPECT_TRUE(appearInOrder(log.consoleLines(),
                              {"👋 OnboardingView disappearing - disabling onboarding mode",
                               "✅ Onboarding mode DISABLED - permission checks now active",
                               "   User email: nil"}));
}

// Five pages are checked, one size each: the welcome logo is 80 pixels, the others 64.
TEST_F(OnboardingViewTest, PagesShowTheLogoMarkInverted) {
    // The mark is dark on light once inverted: a light face with a dark
    // waveform, whatever the theme. Points in the mark's 36-unit square.
    const QPointF face(5.5, 20.0);
    const QPointF waveform(25.0, 15.5);
    const int sides[] = {80, 64, 64, 64, 64};
    OnboardingView* view = open();
    for (int page = 0; page < 5; ++page) {
        SCOPED_TRACE(page);
        if (page > 0) {
            view->forwardButton()->click();
            flush();
        }
        QWidget* logo = view->currentPageWidget()->findChild<QWidget*>(QStringLiteral("pageLogo"));
        ASSERT_TRUE(logo);
        EXPECT_EQ(logo->size(), QSize(sides[page], sides[page]));
        EXPECT_EQ(logo->accessibleName(), QStringLiteral("Lectoria"));
        const QImage drawn = logo->grab().toImage();
        // For a side of 80 the scale is 80/36, so the face point (5.5, 20) samples pixel (12, 44)
        // and the waveform point (25, 15.5) samples (56, 34); for 64 they become (10, 36) and (44,
        // 28).
        const qreal scale = sides[page] / 36.0;
        EXPECT_GT(drawn.pixelColor((face * scale).toPoint()).lightness(), 200);
        EXPECT_LT(drawn.pixelColor((waveform * scale).toPoint()).lightness(), 60);
    }
}

TEST_F(OnboardingViewTest, TheReadAloudKeyPlaysThePagesNarration) {
    withHotKeys();
    OnboardingView* view = open();
    // Three Continues reach page 3, the tutorial page whose recording the key must load.
    for (int i = 0; i < 3; ++i) {
        view->forwardButton()->click();
    }
    flush();
    KeyboardShortcutManager& manager = KeyboardShortcutManager::shared();
    // The key's handler returns a future; it must finish before the engine and state are checked.
    const QFuture<void> pressed = manager.handleReadAloud();
    ASSERT_TRUE(waitUntil([&] { return pressed.isFinished(); }));
    flush();
    EXPECT_EQ(engine->loadedUrl(), recording(3));
    EXPECT_EQ(state().currentPlayingTitle(), "How to Use Lectoria");
    EXPECT_TRUE(state().showFloatingPlayer());
    EXPECT_TRUE(state().isOnboardingMode()) << "the start time is recent";
    // The banner names the key the user really has.
    auto* prompt = view->currentPageWidget()->findChild<AudioPromptView*>();
    // With hot keys working, the banner names the bound key and offers no Play button.
    EXPECT_EQ(prompt->headline(), "Press Super+Shift+R");
    EXPECT_EQ(prompt->playButton(), nullptr);
}

// The narration a page's key started is ended by Continue and Get Started,
// and its player goes with it: none stays behind with the next page's title.
TEST_F(OnboardingViewTest, ContinueAndGetStartedCloseThePlayerOfTheNarration) {
    withHotKeys();
    FloatingPlayerWindowController& player = FloatingPlayerWindowController::shared();
    OnboardingView* view = open();
    // Runs over every page, the last included, so the final click is Get Started and also closes
    // the window.
    for (int page = 0; page < OnboardingView::totalPages; ++page) {
        SCOPED_TRACE(page);
        // Each page's key press loads its narration; the load is ended with three seconds and the
        // position set to 1.5 s so that it plays and its floating player shows.
        const QFuture<void> pressed = KeyboardShortcutManager::shared().handleReadAloud();
        ASSERT_TRUE(waitUntil([&] { return pressed.isFinished(); }));
        engine->completeLoad(3.0);
        flush();
        engine->advanceTo(1.5);
        ASSERT_TRUE(waitUntil([&] { return state().isPlaying() && player.window()->isVisible(); }));

        view->forwardButton()->click();
        // The player hides, the shared manager holds no player any more and nothing plays.
        EXPECT_TRUE(waitUntil([&] { return !player.window()->isVisible(); }));
        EXPECT_FALSE(AudioPlayerManager::shared().hasPlayer());
        EXPECT_FALSE(state().isPlaying());
    }
    EXPECT_EQ(OnboardingWindow::window(), nullptr) << "Get Started finished";
}

TEST_F(OnboardingViewTest, WithoutAGlobalShortcutThePromptOffersPlay) {
    // No fake registry: offscreen there is no X11 session to grab keys in.
    OnboardingView* view = open();
    auto* prompt = view->currentPageWidget()->findChild<AudioPromptView*>();
    ASSERT_TRUE(prompt);
    // Without a registry the key cannot be grabbed, so the banner asks for Play instead.
    EXPECT_EQ(prompt->headline(), "Press Play");
    // Wayland is named only under Wayland.
    unsetEnv("WAYLAND_DISPLAY");
    unsetEnv("XDG_SESSION_TYPE");
    // A fresh prompt is built after each environment change to read the problem text under the
    // current session variables.
    EXPECT_EQ(AudioPromptView("x").problem(), "The Read Aloud shortcut could not be set up on "
                                              "this desktop: Play starts the narration instead.");
    setEnv("XDG_SESSION_TYPE", "wayland");
    EXPECT_EQ(AudioPromptView("x").problem(), "No global shortcut works in this session "
                                              "(Wayland): Play starts the narration instead.");
    // The prompt from the opened window still offers Play; clicking it loads the welcome narration
    // and shows the player.
    ASSERT_TRUE(prompt->playButton());
    prompt->playButton()->click();
    flush();
    EXPECT_EQ(engine->loadedUrl(), recording(0));
    EXPECT_TRUE(state().showFloatingPlayer());
}

// The banner says why the key does not work; Wayland only under Wayland.
TEST_F(OnboardingViewTest, ThePromptNamesAKeyHeldElsewhereOrCleared) {
    auto& registry = installFake<HotKeyRegistry, FakeHotKeyRegistry>();
    // The fake registry refuses this key and modifier combination with keyTaken, so the read-aloud
    // key cannot be registered when the window opens.
    registry.refusals.insert({15, KeyboardShortcut::command | KeyboardShortcut::shift},
                             HotKeyRegistry::keyTaken);
    unsetEnv("WAYLAND_DISPLAY");
    OnboardingView* view = open();
    auto* prompt = view->currentPageWidget()->findChild<AudioPromptView*>();
    ASSERT_TRUE(prompt);
    EXPECT_EQ(prompt->headline(), "Press Play");
    EXPECT_EQ(prompt->problem(),
              "Super+Shift+R is held by another program on this desktop; choose another key in "
              "Settings > Shortcuts: Play starts the narration instead.");

    // After the read-aloud shortcut is cleared, a newly built prompt reports the cleared key
    // instead of the taken one.
    KeyboardShortcutPreferences::shared().clearShortcut("readAloud");
    AudioPromptView cleared("to hear more");
    EXPECT_EQ(cleared.problem(), "The Read Aloud shortcut is cleared (Settings > Shortcuts): Play "
                                 "starts the narration instead.");
}

TEST_F(OnboardingViewTest, SkipForNowMovesOnLikeContinue) {
    OnboardingView* view = open();
    view->forwardButton()->click();
    view->forwardButton()->click();
    // No flush is needed after the clicks: the view already holds the microphone page when asked.
    auto* microphone = pageOf<MicrophonePermissionPage>(view);
    ASSERT_TRUE(microphone && microphone->skipButton());
    playNarration(2);
    microphone->skipButton()->click();
    flush();
    // Skip for Now has the same effects as Continue: the next page, the audio stopped and that
    // page's recording parked.
    EXPECT_EQ(view->currentPage(), 3);
    EXPECT_FALSE(state().isPlaying());
    EXPECT_EQ(state().pendingOnboardingAudioURL(), recording(3));
}

// Nothing has checked the session yet when the page first shows: it asks
// itself, so an X11 session never reads "required" first.
TEST_F(OnboardingViewTest, TheAccessibilityPageSaysWhatThisSessionAllowsFromTheStart) {
    // Each row gives the probe's state and what the page must show for it: title, status, whether
    // a request button exists, and whether the command label is there (only under Wayland).
    const struct {
        const char* name;
        bool trusted;
        bool wayland;
        const char* title;
        const char* status;
        bool button;
    } cases[] = {
        {"X11 with XTEST", true, false, "No Permission Needed", "Text Capture Works", false},
        {"Wayland", true, true, "Limited Under Wayland", "Shortcuts Cannot Read Your Selection",
         true},
        {"no XTEST", false, false, "X11 Session Required", "Text Capture Unavailable", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        probe->trusted = c.trusted;
        probe->wayland = c.wayland;
        // Built on its own, outside the window, so nothing but the page itself has checked the
        // session when it is asked.
        auto page = std::make_unique<PermissionsPage>();
        EXPECT_EQ(page->title(), c.title);
        EXPECT_EQ(page->statusText(), c.status);
        EXPECT_EQ(page->requestButton() != nullptr, c.button);
        EXPECT_EQ(page->findChild<QLabel*>("commandText") != nullptr, c.wayland)
            << "the command road under Wayland";
    }
}

// A page's narration is heard whatever the page shows: every button it asks
// the user to click is there in each state of the page, or is one of the
// window's own.
TEST_F(OnboardingViewTest, TheNarrationAsksOnlyForButtonsEveryStateOfItsPageShows) {
    // Three desktops that between them vary every probe flag a page reads, so each page is built
    // in more than one state.
    struct Desktop {
        const char* name;
        bool trusted;
        bool wayland;
        bool microphone;
        bool speechModel;
    };
    const Desktop desktops[] = {
        {"X11 with a microphone", true, false, true, true},
        {"Wayland without a microphone", true, true, false, true},
        {"no X11, no speech model", false, false, true, false},
    };
    // A button is named with capitals: "click Get Started".
    static const QRegularExpression click(QStringLiteral("\\b[Cc]lick ([A-Z][^.,:;!]*)"));
    for (int page = 0; page < OnboardingView::totalPages; ++page) {
        SCOPED_TRACE(page);
        const std::optional<QString> transcript = OnboardingAudioMapper::getTranscriptForPage(page);
        ASSERT_TRUE(transcript.has_value());
        // The window's own buttons count for every page: Get Started on the last page, Continue
        // before it, and Back from the second page on.
        QStringList window{page == OnboardingView::totalPages - 1 ? "Get Started" : "Continue"};
        if (page > 0) {
            window << "Back";
        }
        // The buttons of the page in each state.
        QList<QStringList> states;
        for (const Desktop& d : desktops) {
            probe->trusted = d.trusted;
            probe->wayland = d.wayland;
            probe->audioInput = d.microphone;
            probe->speechModel = d.speechModel;
            // The page is built on its own and owned by the unique_ptr; isVisibleTo judges
            // visibility against the page, which is never shown.
            std::unique_ptr<QWidget> shown(OnboardingView::makePage(page));
            QStringList buttons = window;
            for (const QAbstractButton* button : shown->findChildren<QAbstractButton*>()) {
                if (button->isVisibleTo(shown.get()) && !button->text().isEmpty()) {
                    buttons << button->text();
                }
            }
            states << buttons;
        }
        auto asked = click.globalMatch(*transcript);
        while (asked.hasNext()) {
            // "click Skip for Now, and ..." asks for "Skip for Now".
            const QStringList words = asked.next().captured(1).split(u' ');
            for (int d = 0; d < states.size(); ++d) {
                bool found = false;
                // Tries the shortest prefix of the captured words first and stops at the first
                // that equals a button text: "Continue to go on" is satisfied by "Continue" alone.
                for (qsizetype n = 1; n <= words.size() && !found; ++n) {
                    found = states[d].contains(words.mid(0, n).join(u' '));
                }
                // Each phrase must name a button in every desktop state, not just in one of them.
                EXPECT_TRUE(found) << "\"click " << words.join(u' ').toStdString()
                                   << "\" names no button when " << desktops[d].name;
            }
        }
    }
}

TEST_F(OnboardingViewTest, TheAccessibilityPageFollowsTheSessionAndGrantsNothingItself) {
    OnboardingView* view = open();
    view->forwardButton()->click();
    auto* page = pageOf<PermissionsPage>(view);
    ASSERT_TRUE(page);
    // The probe is not trusted here, so the page starts without the granted state.
    ASSERT_FALSE(page->showsGranted());
    LogCapture log;
    page->requestButton()->click();
    EXPECT_TRUE(log.hasConsoleLine("📋 Requesting accessibility permission..."));
    // The recheck after the instructions finds what is so.
    EXPECT_FALSE(waitUntil([&] { return page->showsGranted(); }, 300));
    EXPECT_EQ(page->statusText(), "Text Capture Unavailable");

    // Once the probe is trusted, a recheck through the permission manager is enough for the open
    // page to show its granted row.
    probe->trusted = true;
    PermissionManager::shared().checkAccessibilityPermission();
    EXPECT_TRUE(waitUntil([&] { return page->showsGranted(); }));
    EXPECT_TRUE(page->findChild<QWidget*>("grantedRow"));
}

TEST_F(OnboardingViewTest, TheMicrophonePageSaysWhatWasFoundAndWhatToInstall) {
    OnboardingView* view = open();
    view->forwardButton()->click();
    view->forwardButton()->click();
    auto* page = pageOf<MicrophonePermissionPage>(view);
    ASSERT_TRUE(page);
    // With neither a microphone nor the speech model, both findings are listed and no alert has
    // been shown yet.
    EXPECT_EQ(page->findings(),
              QStringList({"No microphone was found. Connect one, or turn it on in your sound "
                           "settings.",
                           "The speech recognition model is not installed: sudo apt install "
                           "pocketsphinx-en-us"}));
    EXPECT_TRUE(desktop->alerts.isEmpty()) << "nothing asked, nothing reported";

    // A microphone without the speech model: the click brings one alert with the single OK button
    // and the text of qaMissing(true, false), its parts separated by blank lines. The first
    // finding changes to the microphone being found, and the button stays offered and enabled.
    probe->audioInput = true; // a microphone but no speech model
    page->requestButton()->click();
    ASSERT_TRUE(waitUntil([&] { return desktop->alerts.size() == 1; }));
    EXPECT_EQ(desktop->alerts[0].messageText, "Microphone Permission");
    EXPECT_EQ(desktop->alerts[0].informativeText,
              PermissionManager::qaMissing(true, false).join("\n\n"));
    EXPECT_FALSE(desktop->alerts[0].informativeText.contains("denied"));
    EXPECT_EQ(desktop->alerts[0].buttons, QStringList{"OK"});
    EXPECT_EQ(page->findings().first(), "A microphone was found.");
    ASSERT_TRUE(page->requestButton()) << "still offered";
    EXPECT_TRUE(page->requestButton()->isEnabled());

    // With both present, the second alert reports success and the page shows its granted row.
    probe->speechModel = true;
    page->requestButton()->click();
    ASSERT_TRUE(waitUntil([&] { return desktop->alerts.size() == 2; }));
    EXPECT_EQ(desktop->alerts[1].informativeText,
              "A microphone and the speech recognition model were found. You can now use the "
              "Q&A feature.");
    EXPECT_TRUE(page->findChild<QWidget*>("grantedRow"));

    // Found from the start: said at once.
    view->backButton()->click();
    view->forwardButton()->click();
    flush();
    EXPECT_TRUE(pageOf<MicrophonePermissionPage>(view)->findChild<QWidget*>("grantedRow"));
}

TEST_F(OnboardingViewTest, TheShortcutPageShowsEachActionsOwnKeys) {
    withHotKeys();
    // A custom read-aloud binding made before the window opens must appear both in its row and in
    // the page's banner.
    KeyboardShortcutPreferences::shared().setShortcut(
        {15, KeyboardShortcut::control | KeyboardShortcut::option}, "readAloud");
    OnboardingView* view = open();
    // Four Continues reach page 4, the keyboard shortcuts page.
    for (int i = 0; i < 4; ++i) {
        view->forwardButton()->click();
    }
    flush();
    QStringList rows;
    // Rows are read in child order, which must be the order of the expected list.
    for (const ShortcutRow* row : view->currentPageWidget()->findChildren<ShortcutRow*>()) {
        rows << row->title() + " " + row->keys();
    }
    EXPECT_EQ(rows,
              QStringList({"Read Aloud Ctrl+Alt+R", "Summarize Selection Super+Shift+H",
                           "Create Podcast Super+Shift+G", "Speed Up Super+→", "Speed Down Super+←",
                           "Download Audio Super+Shift+W", "Save Audio Super+Alt+S"}));
    EXPECT_EQ(view->currentPageWidget()->findChild<AudioPromptView*>()->headline(),
              "Press Ctrl+Alt+R");

    // A cleared action shows as such, not as its default.
    KeyboardShortcutPreferences::shared().clearShortcut("downloadAudio");
    // Back and Continue rebuild the page so it reads the cleared binding.
    view->backButton()->click();
    view->forwardButton()->click();
    flush();
    QStringList keys;
    for (const ShortcutRow* row : view->currentPageWidget()->findChildren<ShortcutRow*>()) {
        keys << row->keys();
    }
    // Index 5 is the Download Audio row in the row order above; QList::value returns an empty
    // string if there are fewer rows, so a short list fails the check instead of crashing.
    EXPECT_EQ(keys.value(5), "Not set");
}

TEST_F(OnboardingViewTest, AVoiceChoiceSpeaksAtOnceOrSaysItIsOnlyAPreview) {
    OnboardingView* view = open();
    for (int i = 0; i < 5; ++i) {
        view->forwardButton()->click();
    }
    auto* page = pageOf<VoiceSelectionPage>(view);
    ASSERT_TRUE(page);
    QStringList selected;
    // Collects every selected row, so more than one selection would show up in the list.
    for (OnboardingVoiceRow* row : page->rows()) {
        if (row->isSelected()) {
            selected << VoiceChoice::voiceKey(row->voice());
        }
        // Only the voices speech can use go without the note.
        EXPECT_EQ(row->previewOnlyNote() == nullptr, row->voice().provider == "OpenAI");
    }
    EXPECT_EQ(selected, QStringList{"openai:alloy"}) << "nothing stored";
    EXPECT_EQ(page->rows().first()->voice().provider, "OpenAI");

    // The spoken voice is set to echo first, so that choosing a preview-only voice can be seen to
    // leave it alone.
    state().setSelectedVoice(TTSVoice::echo);
    OnboardingVoiceRow* google = rowOf(page, "google:en-US-Neural2-A");
    ASSERT_TRUE(google);
    google->selectButton()->click();
    // The stored default takes the new key even though the spoken voice stays echo, and the
    // selection moves to the new row.
    EXPECT_EQ(UserDefaults::standard().string("defaultVoice"), "google:en-US-Neural2-A");
    EXPECT_EQ(state().selectedVoice(), TTSVoice::echo) << "a preview-only voice never speaks";
    EXPECT_TRUE(google->isSelected());
    EXPECT_FALSE(rowOf(page, "openai:alloy")->isSelected());

    // Choosing a voice speech can use stores the key and changes the spoken voice within the
    // click.
    rowOf(page, "openai:nova")->selectButton()->click();
    EXPECT_EQ(UserDefaults::standard().string("defaultVoice"), "openai:nova");
    EXPECT_EQ(state().selectedVoice(), TTSVoice::nova) << "at once, not at the next start";
    EXPECT_FALSE(google->isSelected());
}

TEST_F(OnboardingViewTest, APreviewStopsWhenThePageOrTheWindowIsLeft) {
    // The preview loader reads this clip from the top of the resource folder; its bytes never
    // reach a real decoder because the engine below is a fake.
    QFile clip(resourceFolder + "/openai-alloy.m4a");
    ASSERT_TRUE(clip.open(QIODevice::WriteOnly));
    clip.write("clip");
    clip.close();
    // The raw pointer is kept before ownership moves to the loader, so the test can still drive
    // that engine.
    auto owned = std::make_unique<FakeAudioEngine>();
    FakeAudioEngine* previews = owned.get();
    VoicePreviewLoader::shared().setEngine(std::move(owned));

    OnboardingView* view = open();
    // Starts the alloy preview and waits until it plays. The call log is cleared first so the load
    // check sees only this preview's load.
    const auto startPreview = [&] {
        auto* page = pageOf<VoiceSelectionPage>(view);
        OnboardingVoiceRow* alloy = page->rows().first();
        ASSERT_EQ(alloy->voice().id, "alloy");
        previews->clearCalls();
        alloy->previewButton()->click();
        EXPECT_TRUE(alloy->isLoadingPreview());
        ASSERT_TRUE(waitUntil([&] {
            return previews->calls().contains(
                "load " + QUrl::fromLocalFile(resourceFolder + "/openai-alloy.m4a").toString());
        }));
        // Ending the load with a four-second duration is what moves the row from loading to
        // playing.
        previews->completeLoad(4.0);
        ASSERT_TRUE(waitUntil([&] { return alloy->isPlaying(); }));
        EXPECT_TRUE(VoicePreviewLoader::shared().currentPreview().has_value());
    };
    for (int i = 0; i < 5; ++i) {
        view->forwardButton()->click();
    }
    startPreview();
    // Leaving the page with Back ends the preview at once.
    view->backButton()->click();
    EXPECT_FALSE(VoicePreviewLoader::shared().currentPreview().has_value());

    view->forwardButton()->click();
    startPreview();
    // Closing the window also ends a preview that is playing.
    OnboardingWindow::window()->close();
    EXPECT_FALSE(VoicePreviewLoader::shared().currentPreview().has_value());
}

// A preview that cannot start says why, as the Voices tab does: its
// button names the key beforehand, and pressed, the page says it. One that
// sounds shows the stop symbol until it ends or is stopped with it.
TEST_F(OnboardingViewTest, APreviewSaysWhyItCannotStartAndOneThatSoundsCanBeStopped) {
    QFile clip(resourceFolder + "/openai-alloy.m4a");
    ASSERT_TRUE(clip.open(QIODevice::WriteOnly));
    clip.write("clip");
    clip.close();
    // The OpenAI key is set and the Azure key unset, so the alloy row can preview while the Azure
    // row cannot.
    setEnv("OPENAI_API_KEY", "sk-test");
    unsetEnv("AZURE_API_KEY");
    auto owned = std::make_unique<FakeAudioEngine>();
    FakeAudioEngine* previews = owned.get();
    VoicePreviewLoader::shared().setEngine(std::move(owned));
    OnboardingView* view = open();
    for (int i = 0; i < 5; ++i) {
        view->forwardButton()->click();
    }
    auto* page = pageOf<VoiceSelectionPage>(view);
    ASSERT_TRUE(page);
    OnboardingVoiceRow* jenny = rowOf(page, "azure:en-US-JennyNeural");
    OnboardingVoiceRow* alloy = rowOf(page, "openai:alloy");
    ASSERT_TRUE(jenny && alloy);
    const QString why = "Previews of Azure voices need AZURE_API_KEY.";
    // The tooltip is waited for because it may only change after the page has checked the keys.
    ASSERT_TRUE(waitUntil([&] { return jenny->previewButton()->toolTip() == why; }));
    EXPECT_EQ(alloy->previewButton()->toolTip(), "Preview this voice");

    jenny->previewButton()->click();
    // The failure shows in the page's error banner as the voice's name followed by the tooltip's
    // reason; the row stops loading and its button stays enabled.
    ASSERT_TRUE(waitUntil([&] { return page->errorBanner()->isVisibleTo(page); }));
    EXPECT_EQ(page->errorBanner()->text()->text(),
              "Failed to preview " + jenny->voice().name + ". " + why);
    EXPECT_FALSE(jenny->isLoadingPreview());
    EXPECT_TRUE(jenny->previewButton()->isEnabled()) << "not left greyed out";
    // The list makes room for it: the page still fits its window.
    flush();
    // A scroll maximum of zero means the page, banner included, fits without scrolling.
    EXPECT_EQ(page->verticalScrollBar()->maximum(), 0);

    // A preview that sounds: the stop symbol until it ends, whatever its
    // length; the banner went as it started.
    alloy->previewButton()->click();
    EXPECT_FALSE(page->errorBanner()->isVisibleTo(page));
    EXPECT_TRUE(alloy->isLoadingPreview());
    EXPECT_FALSE(alloy->previewButton()->isEnabled());
    ASSERT_TRUE(waitUntil([&] { return previews->isLoaded(); }));
    // A 30-second duration: the row must still stop playing when the engine reports the end, not
    // after a fixed time.
    previews->completeLoad(30.0);
    ASSERT_TRUE(waitUntil([&] { return alloy->isPlaying(); }));
    EXPECT_TRUE(alloy->previewButton()->isEnabled());
    EXPECT_EQ(alloy->previewButton()->accessibleName(),
              "Stop the preview of " + alloy->voice().name);
    // Reaching the end brings back the preview label for the button's accessible name.
    previews->reachEnd();
    EXPECT_FALSE(alloy->isPlaying());
    EXPECT_EQ(alloy->previewButton()->accessibleName(), "Preview " + alloy->voice().name);

    // The same button stops it.
    alloy->previewButton()->click();
    ASSERT_TRUE(waitUntil([&] { return previews->isLoaded(); }));
    previews->completeLoad(30.0);
    ASSERT_TRUE(waitUntil([&] { return alloy->isPlaying(); }));
    // Clicking while playing stops the preview and leaves the engine with nothing loaded.
    alloy->previewButton()->click();
    EXPECT_FALSE(alloy->isPlaying());
    EXPECT_FALSE(previews->isLoaded());
    EXPECT_FALSE(page->errorBanner()->isVisibleTo(page));
}

// The last page says whether reading can start: "You're all set!" once the
// OpenAI key is found, wherever it is set; without one, what a read would
// meet instead: the keyring command and the settings file's real path. The
// page still fits its window.
class OnboardingKeyTest : public OnboardingViewTest,
                          public ::testing::WithParamInterface<const char*> {};

TEST_P(OnboardingKeyTest, TheLastPageSaysWhetherTheOpenAIKeyIsSet) {
    // The parameter selects where the key is set: the environment, the settings store, or nowhere
    // after the environment variable is cleared.
    const QString where = QString::fromLatin1(GetParam());
    unsetEnv("OPENAI_API_KEY");
    if (where == "environment") {
        setEnv("OPENAI_API_KEY", "sk-test");
    } else if (where == "settings") {
        UserDefaults::standard().set("openai_api_key", QStringLiteral("sk-test"));
    }
    OnboardingView* view = open();
    for (int i = 0; i < 5; ++i) {
        view->forwardButton()->click();
    }
    auto* page = pageOf<VoiceSelectionPage>(view);
    ASSERT_TRUE(page);
    const bool held = where != "nowhere";
    // Waits until the page has decided, then checks that it shows exactly one of the two: the
    // all-set box when a key is held, the missing-key banner otherwise.
    ASSERT_TRUE(waitUntil([&] {
        return page->allSetBox()->isVisibleTo(page) || page->missingKeyBanner()->isVisibleTo(page);
    }));
    EXPECT_EQ(page->allSetBox()->isVisibleTo(page), held);
    EXPECT_EQ(page->missingKeyBanner()->isVisibleTo(page), !held);
    if (!held) {
        // Without a key the banner carries the missing-key description, which must include the
        // keyring command and the settings file's path as shownFilePath reports it.
        const QString text = page->missingKeyBanner()->text()->text();
        EXPECT_EQ(text, OpenAIError::missingAPIKey().description());
        EXPECT_TRUE(text.startsWith("No OpenAI API key is set. ")) << text.toStdString();
        EXPECT_TRUE(text.contains("secret-tool store --label=\"Lectoria OpenAI key\" service "
                                  "com.lectoria.app account openai_api_key"))
            << text.toStdString();
        EXPECT_TRUE(UserDefaults::shownFilePath().endsWith("/Lectoria/Lectoria.conf"));
        EXPECT_TRUE(text.contains("set \"openai_api_key\" in " + UserDefaults::shownFilePath()))
            << text.toStdString();
    }
    flush();
    // Whichever box shows, the page must fit without scrolling.
    EXPECT_EQ(page->verticalScrollBar()->maximum(), 0);
}

// One run for each place the key can be: nowhere, the environment, the settings store.
INSTANTIATE_TEST_SUITE_P(KeySetIn, OnboardingKeyTest,
                         ::testing::Values("nowhere", "environment", "settings"));

// The last page follows the key as it is stored while it shows: a key put
// in the keyring, or a keyring unlocked, brings "You're all set!" and the
// OpenAI previews, without asking anyone for a password.
class OnboardingKeyFollowTest : public OnboardingViewTest,
                                public ::testing::WithParamInterface<bool> {};

TEST_P(OnboardingKeyFollowTest, TheLastPageFollowsTheKeyAsItIsStored) {
    // True starts with the key stored in a locked keyring; false starts with an empty keyring.
    const bool locked = GetParam();
    unsetEnv("OPENAI_API_KEY");
    FakeSecretStore& keyring = FakeSecretStore::install();
    if (locked) {
        keyring.store("openai_api_key", "sk-test");
        keyring.setLocked(true);
    }
    OnboardingView* view = open();
    for (int i = 0; i < 5; ++i) {
        view->forwardButton()->click();
    }
    auto* page = pageOf<VoiceSelectionPage>(view);
    ASSERT_TRUE(page);
    // The banner names the case: the keyring-locked description when locked, the missing-key
    // description when empty; alloy's preview button meanwhile does not carry the ordinary preview
    // tooltip.
    ASSERT_TRUE(waitUntil([&] { return page->missingKeyBanner()->isVisibleTo(page); }));
    EXPECT_EQ(page->missingKeyBanner()->text()->text(),
              (locked ? OpenAIError::keyringLocked() : OpenAIError::missingAPIKey()).description());
    OnboardingVoiceRow* alloy = nullptr;
    for (OnboardingVoiceRow* row : page->rows()) {
        if (row->voice().id == "alloy") {
            alloy = row;
        }
    }
    ASSERT_TRUE(alloy);
    EXPECT_NE(alloy->previewButton()->toolTip(), OnboardingVoiceRow::previewToolTip);

    // The key becomes readable while the page is open: unlocked in the locked case, stored in the
    // empty one.
    if (locked) {
        keyring.setLocked(false);
    } else {
        keyring.store("openai_api_key", "sk-test");
    }
    // Up to ten seconds for the page to notice; then the all-set box shows, the banner goes,
    // alloy's tooltip returns to the ordinary one, and the keyring has had no unlock request.
    ASSERT_TRUE(waitUntil([&] { return page->allSetBox()->isVisibleTo(page); }, 10000))
        << "the page did not follow the key";
    EXPECT_FALSE(page->missingKeyBanner()->isVisibleTo(page));
    EXPECT_EQ(alloy->previewButton()->toolTip(), OnboardingVoiceRow::previewToolTip);
    EXPECT_EQ(keyring.unlockRequests(), 0) << "a password was asked for";
}

// One run with an empty keyring, one with a locked keyring holding the key.
INSTANTIATE_TEST_SUITE_P(Keyring, OnboardingKeyFollowTest, ::testing::Values(false, true));

TEST(OnboardingVoiceGroups, OpenAIFirstThenPlainTextOrderByName) {
    const auto voice = [](const char* provider, const char* id, const char* name) {
        Voice v;
        v.provider = provider;
        v.id = id;
        v.name = name;
        return v;
    };
    // Mixes providers, including a lowercase provider name, with duplicate names and
    // case-differing names to show how the groups and their members are ordered.
    const QList<Voice> catalogue = {
        voice("Google", "g1", "alba"),  voice("OpenAI", "o1", "Zed"), voice("Azure", "a1", "Ann"),
        voice("openai", "l1", "Low"),   voice("Google", "g2", "Zed"), voice("Google", "g3", "Zed"),
        voice("OpenAI", "o2", "Alloy"),
    };
    QStringList shown;
    // voicesByProvider yields provider and voice-list pairs, read here with a structured binding.
    for (const auto& [provider, voices] : VoiceSelectionPage::voicesByProvider(catalogue)) {
        QStringList ids;
        for (const Voice& v : voices) {
            ids << v.id;
        }
        shown << provider + ": " + ids.join(' ');
    }
    // The OpenAI group comes first, with Alloy before Zed. The others follow in case-sensitive
    // order: Azure, Google, then openai, a separate group because uppercase sorts before
    // lowercase. Within Google, "Zed" sorts before "alba" for the same reason, and the two "Zed"
    // voices keep their catalogue order, g2 then g3.
    EXPECT_EQ(shown, QStringList({"OpenAI: o2 o1", "Azure: a1", "Google: g2 g3 g1", "openai: l1"}));
}
