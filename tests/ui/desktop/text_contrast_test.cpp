/*
 * Checks text contrast in two stages, once per scheme through SchemeContrastTest, whose instances
 * schemeName labels Light and Dark. First it checks colour pairs taken from Appearance::palette
 * and systemColor with TextContrast::ratio. Then it builds real windows: settings, the tray
 * popover, the floating player and onboarding. It reads their drawn texts with
 * TextContrast::readTexts and reports failures through TextContrast::below. The settings window is
 * first built in the other scheme and then switched, so nothing built earlier keeps the old
 * colours. storeLibrary writes library JSON files and waits until the managers have loaded them.
 * TearDown closes onboarding, drops the windows and resets the application palette.
 */
#include "support/library_helpers.h"

#include "models/AppState.h"
#include "services/library/PodcastManager.h"
#include "services/library/SavedAudioManager.h"
#include "services/playback/AudioPlayerManager.h"
#include "services/speech/VoicePreviewLoader.h"
#include "support/FakeAudioEngine.h"
#include "support/FakeDesktopTest.h"
#include "support/TextContrast.h"
#include "support/startup_helpers.h"
#include "ui/desktop/Appearance.h"
#include "ui/onboarding/OnboardingElements.h"
#include "ui/onboarding/OnboardingView.h"
#include "ui/onboarding/OnboardingWindow.h"
#include "ui/player/FloatingPlayerAuxiliaryViews.h"
#include "ui/player/FloatingPlayerWindowController.h"
#include "ui/settings/SettingsView.h"
#include "ui/settings/shortcuts/ShortcutRecorderView.h"
#include "ui/settings/voices/VoiceSettingsView.h"
#include "ui/tray/MenuBarPopover.h"
#include "ui/tray/MenuBarPopoverView.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QKeyEvent>
#include <QTest>
#include <QToolButton>

#include <memory>

// Every text of every window, drawn light or dark, reaches 4.5:1 against
// what is behind it, hovered and pressed controls included: first the
// colours the windows draw with, then the windows themselves, read from
// their pictures.
namespace {

using namespace library;
using TextContrast::ratio;

// The bound that every pair and every reading must reach.
constexpr double readable = 4.5;

class TextContrastTest : public FakeDesktopTest {
protected:
    void SetUp() override {
        FakeDesktopTest::SetUp();
        // The fake engine replaces the shared player's engine, so play() loads nothing real.
        // completeLoad decides when loading ends and how long the audio is.
        fake = &FakeAudioEngine::installInSharedPlayer();
    }

    void TearDown() override {
        OnboardingWindow::finish();
        settings.reset();
        popover.reset();
        // Restores Qt's default palette, so one scheme's colours do not carry into the next test.
        QApplication::setPalette(QPalette());
        FakeDesktopTest::TearDown();
    }

    // Processes the pending events once, so that layout and style changes take effect before
    // anything is read.
    static void flush() { QCoreApplication::processEvents(); }

    // Every text of the window, read now, reaches the bound.
    static void expectReadable(QWidget* window, const QString& shown) {
        const QList<TextContrast::Reading> readings = TextContrast::readTexts(window);
        // No readings also fails, because a window where no text was read would otherwise pass
        // with nothing checked.
        EXPECT_FALSE(readings.isEmpty()) << shown.toStdString();
        const QString failing = TextContrast::below(readings, readable);
        EXPECT_TRUE(failing.isEmpty()) << shown.toStdString() << ":\n" << failing.toStdString();
    }

    // A few clips (one with notes) and podcasts in the library.
    void storeLibrary() {
        QJsonArray clips;
        QJsonArray podcasts;
        for (int i = 0; i < 3; ++i) {
            // Records are spaced an hour apart: clip 0 is dated now, clip 1 one hour back, clip 2
            // two hours back.
            SavedAudio record = clip(QStringLiteral("Clip %1").arg(i), "/a.mp3", date(-i * 3600.0));
            if (i == 0) {
                record.notes = QStringLiteral("Quote the part about the Gulf Stream.");
            }
            clips.append(*record.toJson());
            podcasts.append(
                *podcast(QStringLiteral("Podcast %1").arg(i), "/a.mp3", date(-i * 3600.0))
                     .toJson());
        }
        ASSERT_TRUE(writeArray(libraryFolder(dataDir()) + "/saved_audio.json", clips));
        ASSERT_TRUE(writeArray(podcastFolder(dataDir()) + "/podcasts.json", podcasts));
        // The managers pick the files up on their own; the wait lasts until each one lists all
        // three records.
        ASSERT_TRUE(waitUntil([] {
            return SavedAudioManager::shared().savedAudioList().size() == 3 &&
                   PodcastManager::shared().savedPodcasts().size() == 3;
        }));
    }

    FakeAudioEngine* fake = nullptr;
    std::unique_ptr<QWidget> settings;
    std::unique_ptr<MenuBarPopover> popover;
};

// A case per scheme.
class SchemeContrastTest : public TextContrastTest,
                           public ::testing::WithParamInterface<AppearanceMode> {
protected:
    static AppearanceMode mode() { return GetParam(); }
    // The parameter decides whether system colours are taken in their dark or light form.
    static bool dark() { return GetParam() == AppearanceMode::dark; }
    // The other scheme, which a window is made in before it turns to this
    // one: nothing keeps a colour of the scheme it was made in.
    static AppearanceMode other() { return dark() ? AppearanceMode::light : AppearanceMode::dark; }
};

// Names each instance after its scheme instead of a number.
std::string schemeName(const ::testing::TestParamInfo<AppearanceMode>& info) {
    return info.param == AppearanceMode::dark ? "Dark" : "Light";
}

} // namespace

// The colours themselves: text, secondary text, the accent and the named
// colours on the grounds they are drawn on, the tinted grounds included.
TEST_P(SchemeContrastTest, TheColoursReadOnTheirGrounds) {
    const QPalette palette = Appearance::palette(mode());
    const QColor window = palette.color(QPalette::Window);
    const QColor base = palette.color(QPalette::Base);
    // Composites the colour at the given opacity over the ground. For example, the accent at 0.1
    // over the window colour gives the tinted ground that accent text sits on.
    const auto tint = [](const QColor& color, double opacity, const QColor& ground) {
        QColor faint = color;
        faint.setAlphaF(static_cast<float>(opacity));
        return TextContrast::over(faint, ground);
    };
    const QColor accent = palette.color(QPalette::Highlight);
    struct Pair {
        const char* what;
        QColor text;
        QColor ground;
    };
    QList<Pair> pairs = {
        {"text on the window", palette.color(QPalette::WindowText), window},
        {"text in a field", palette.color(QPalette::Text), base},
        {"a button's text", palette.color(QPalette::ButtonText), palette.color(QPalette::Button)},
        {"selected text", palette.color(QPalette::HighlightedText), accent},
        {"secondary text on the window",
         TextContrast::over(palette.color(QPalette::PlaceholderText), window), window},
        {"secondary text in a field",
         TextContrast::over(palette.color(QPalette::PlaceholderText), base), base},
        {"accent text on the window", accent, window},
        {"accent text in a field", accent, base},
        {"accent text on its tint", accent, tint(accent, 0.1, window)},
        {"a link", palette.color(QPalette::Link), window},
        {"a tooltip", palette.color(QPalette::ToolTipText), palette.color(QPalette::ToolTipBase)},
    };
    for (const SystemColor color : {SystemColor::red, SystemColor::orange, SystemColor::green,
                                    SystemColor::cyan, SystemColor::blue, SystemColor::purple}) {
        const QColor named = systemColor(color, dark());
        pairs.append({"a named colour on the window", named, window});
        pairs.append({"a named colour in a field", named, base});
        // Badges and banners: the colour on a tint of itself.
        pairs.append({"a named colour on its tint", named, tint(named, 0.2, base)});
    }
    for (const Pair& pair : pairs) {
        // On failure the message names the pair and both colours as hex.
        EXPECT_GE(ratio(pair.text, pair.ground), readable)
            << pair.what << ": " << pair.text.name().toStdString() << " on "
            << pair.ground.name().toStdString();
    }
}

// Every tab of the settings window with something in it, and the messages
// the tabs show.
TEST_P(SchemeContrastTest, TheSettingsWindow) {
    storeLibrary();
    // With no Azure key, previewing the Jenny voice further down fails and brings up the voices
    // error banner.
    unsetEnv("AZURE_API_KEY");
    // Every tab is visited while the window is still in the other scheme, so every page is built
    // there before the switch.
    settings = showSettingsWindow(other());
    auto* view = settings->findChild<SettingsView*>();
    ASSERT_TRUE(view);
    for (const SettingsTab tab : allCases<SettingsTab>()) {
        view->selectTab(tab);
        flush();
    }
    AppState::shared().setAppearanceMode(mode());
    flush();
    for (const SettingsTab tab : allCases<SettingsTab>()) {
        view->selectTab(tab);
        flush();
        expectReadable(settings.get(), SettingsView::title(tab));
    }

    // The Library's notes, open.
    view->selectTab(SettingsTab::library);
    flush();
    // The disclosure button shows the notes that storeLibrary gave to clip 0.
    auto* disclosure = view->page(SettingsTab::library)->findChild<QToolButton*>("Disclosure");
    ASSERT_TRUE(disclosure);
    disclosure->click();
    flush();
    expectReadable(settings.get(), "Library, notes open");

    // A preview that needs a key; a combination another action has.
    view->selectTab(SettingsTab::voices);
    auto* voices = view->page(SettingsTab::voices)->findChild<VoiceSettingsView*>();
    // Previews only the row whose voice id matches; every other row is left alone.
    for (EnhancedVoiceRow* row : voices->rows()) {
        if (row->voice().id == "en-US-JennyNeural") {
            voices->previewVoice(row->voice());
        }
    }
    ASSERT_TRUE(waitUntil([&] { return !voices->errorBanner()->isHidden(); }));
    expectReadable(settings.get(), "Voices, a failed preview");
    view->selectTab(SettingsTab::shortcuts);
    flush();
    auto* row = settings->findChild<ShortcutRecorderView*>("readAloud");
    row->recordButton()->click();
    // The combination goes to the recording field; recording ends once the key is taken, and the
    // clash message is what gets read.
    QKeyEvent press(QEvent::KeyPress, Qt::Key_H, Qt::ShiftModifier | Qt::MetaModifier);
    QApplication::sendEvent(row->recordingField(), &press);
    ASSERT_TRUE(waitUntil([&] { return !row->isRecording(); }));
    expectReadable(settings.get(), "Shortcuts, a clash");
}

// The tray's popover, idle and with audio, and the floating player.
TEST_P(SchemeContrastTest, ThePopoverAndThePlayer) {
    AppState::shared().setAppearanceMode(mode());
    popover = std::make_unique<MenuBarPopover>();
    // Places the popover below a made-up 24-pixel tray icon at the top of the screen, anchored at
    // the icon's centre (612, 12).
    popover->showRelativeTo(QRect(600, 0, 24, 24), QPoint(612, 12));
    flush();
    expectReadable(popover.get(), "popover, idle");
    AudioPlayerManager::shared().play({QUrl::fromLocalFile(speechFixture),
                                       QStringLiteral("How the deep ocean currents move"),
                                       QStringLiteral("The deep ocean currents.")});
    // Finishes the fake load with a 120-second duration, so the popover shows its playing state.
    fake->completeLoad(120.0);
    flush();
    expectReadable(popover.get(), "popover, playing");

    FloatingPlayerWindowController::shared().show();
    QWidget* player = FloatingPlayerWindowController::shared().window();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(player));
    expectReadable(player, "floating player");
}

// The six onboarding pages, each with its summary open; the last one says
// that no OpenAI key is set.
TEST_P(SchemeContrastTest, TheOnboarding) {
    AppState::shared().setAppearanceMode(mode());
    OnboardingWindow::show();
    OnboardingView* view = OnboardingWindow::view();
    QWidget* window = OnboardingWindow::window();
    for (int page = 0; page < OnboardingView::totalPages; ++page) {
        if (page > 0) {
            view->forwardButton()->click();
        }
        // A page has finished sliding in once its widget sits at the origin.
        ASSERT_TRUE(waitUntil([&] { return view->currentPageWidget()->pos() == QPoint(0, 0); }));
        // Opening the summary means its hidden text is read too.
        if (auto* summary = view->currentPageWidget()->findChild<ReadSummarySection*>()) {
            summary->setExpanded(true);
        }
        flush();
        expectReadable(window, QStringLiteral("onboarding page %1").arg(page));
    }
}

INSTANTIATE_TEST_SUITE_P(Schemes, SchemeContrastTest,
                         ::testing::Values(AppearanceMode::light, AppearanceMode::dark),
                         schemeName);

// The Library's "Show Notes" and "Hide Notes" read in light too, hovered
// and pressed.
TEST_F(TextContrastTest, TheNotesDisclosureReadsInLightAndDark) {
    storeLibrary();
    for (const AppearanceMode mode : {AppearanceMode::light, AppearanceMode::dark}) {
        settings = showSettingsWindow(mode);
        auto* view = settings->findChild<SettingsView*>();
        view->selectTab(SettingsTab::library);
        flush();
        QList<QToolButton*> disclosures =
            view->page(SettingsTab::library)->findChildren<QToolButton*>("Disclosure");
        ASSERT_FALSE(disclosures.isEmpty());
        disclosures.first()->click(); // "Hide Notes" on the first, "Show Notes" below
        flush();
        QList<TextContrast::Reading> readings;
        for (const TextContrast::Reading& reading : TextContrast::readTexts(settings.get())) {
            // Keeps only the readings whose description mentions the notes buttons.
            if (reading.what.contains("Notes")) {
                readings << reading;
            }
        }
        // Six comes from two texts, "Show Notes" and "Hide Notes", each read in three states.
        EXPECT_GE(readings.size(), 6) << "both texts, three states each";
        EXPECT_TRUE(TextContrast::below(readings, readable).isEmpty())
            << TextContrast::below(readings, readable).toStdString();
        // Dropped for each mode, so the next mode builds its window fresh in that scheme.
        settings.reset();
    }
}
