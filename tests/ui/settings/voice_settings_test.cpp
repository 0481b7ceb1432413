/*
 * Tests the voice settings view: how the catalogue is grouped and filtered by provider, the
 * "Frequently Used" group built from usage counts, and previews with their error banner. It also
 * covers the rule that marks the stored voice, the provider texts, and what selecting a voice
 * stores, counts and sends to the gateway. The fixture owns one VoiceSettingsView, which open()
 * makes and TearDown destroys before the gateway fixture ends. Preview tests point
 * LECTORIA_RESOURCE_DIR at a scratch directory and give the shared preview loader a
 * FakeAudioEngine, whose load, completion and end the tests drive by hand.
 */
#include "models/AppState.h"
#include "models/voices/VoiceChoice.h"
#include "models/voices/VoiceRegistry.h"
#include "platform/UserDefaults.h"
#include "services/speech/VoicePreviewLoader.h"
#include "services/usage/VoiceUsageTracker.h"
#include "support/FakeAudioEngine.h"
#include "support/FakeHttpServer.h"
#include "support/GatewayTest.h"
#include "support/LogCapture.h"
#include "support/Wait.h"
#include "ui/settings/voices/VoiceSettingsView.h"

#include <gtest/gtest.h>

#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QPushButton>

#include <algorithm>
#include <memory>

namespace {

// Looks a voice up in the shared registry by provider and id. On a miss it records a test failure
// and returns a default Voice, so the test can go on.
Voice catalogueVoice(const QString& provider, const QString& id) {
    for (const Voice& voice : VoiceRegistry::shared().allVoices()) {
        if (voice.provider == provider && voice.id == id) {
            return voice;
        }
    }
    ADD_FAILURE() << "no voice " << id.toStdString();
    return {};
}

// Collects voice names in list order, so a group's order can be compared with a sorted copy.
QStringList names(const QList<Voice>& voices) {
    QStringList result;
    for (const Voice& voice : voices) {
        result << voice.name;
    }
    return result;
}

class VoiceSettingsTest : public GatewayTest {
protected:
    void TearDown() override {
        // The view is destroyed first, while what GatewayTest set up is still in place.
        view.reset();
        GatewayTest::TearDown();
    }
    // Replaces any view made earlier in the test and shows it at a fixed size; the returned
    // pointer stays owned by the fixture.
    VoiceSettingsView* open() {
        view = std::make_unique<VoiceSettingsView>();
        view->resize(520, 550);
        view->show();
        return view.get();
    }
    // Returns null when no shown row has that provider and id, as when a filter hides the voice.
    EnhancedVoiceRow* row(const QString& provider, const QString& id) const {
        for (EnhancedVoiceRow* row : view->rows()) {
            if (row->voice().provider == provider && row->voice().id == id) {
                return row;
            }
        }
        return nullptr;
    }
    std::unique_ptr<VoiceSettingsView> view;
};

} // namespace

TEST_F(VoiceSettingsTest, GroupsAndFilters) {
    const struct {
        const char* filter;
        QStringList groups;
    } cases[] = {
        {"All Providers", {"Azure", "Google", "OpenAI"}},
        {"OpenAI", {"OpenAI"}},
        {"Azure", {"Azure"}},
        {"Cartesia", {}},
        {"Deepgram", {}},
        {"Frequently Used", {"Frequently Used"}},
    };
    // Each filter's groups must carry exactly the expected titles in that order; Cartesia and
    // Deepgram give no groups at all.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.filter);
        const auto groups = VoiceSettingsView::groupedProviders(c.filter);
        QStringList titles;
        for (const auto& group : groups) {
            titles << group.name;
            QStringList sorted = names(group.voices);
            // Every group except "Frequently Used" must list its voices by name, since a stable
            // sort of the names must leave them unchanged; the frequent group is ordered by use
            // instead.
            if (group.name != "Frequently Used") {
                std::stable_sort(sorted.begin(), sorted.end());
                EXPECT_EQ(names(group.voices), sorted);
            }
        }
        EXPECT_EQ(titles, c.groups);
    }
    // No usage yet: one empty group.
    EXPECT_TRUE(VoiceSettingsView::groupedProviders("Frequently Used").first().voices.isEmpty());

    // The five most used, most first; an unknown voice is skipped.
    VoiceUsageTracker& usage = VoiceUsageTracker::shared();
    // Voice i is tracked i + 1 times: alloy 1, echo 2, fable 3, onyx 4, nova 5, shimmer 6. The
    // five most used therefore run from shimmer down to echo, and alloy, used once, drops out.
    const QStringList ids = {"alloy", "echo", "fable", "onyx", "nova", "shimmer"};
    for (int i = 0; i < ids.size(); ++i) {
        for (int n = 0; n <= i; ++n) {
            usage.trackVoiceUsage(ids[i], "OpenAI", 0.0);
        }
    }
    usage.trackVoiceUsage("ghost", "OpenAI", 0.0);
    const auto frequent = VoiceSettingsView::groupedProviders("Frequently Used");
    // Under this filter the result is exactly one group.
    ASSERT_EQ(frequent.size(), 1);
    QStringList frequentIds;
    for (const Voice& voice : frequent.first().voices) {
        frequentIds << voice.id;
    }
    EXPECT_EQ(frequentIds, (QStringList{"shimmer", "nova", "onyx", "fable", "echo"}));

    // The heading counts the whole catalogue, whatever the filter.
    open();
    // The heading is read before filtering, so the comparison shows that the filter left it
    // unchanged.
    const QString heading = view->heading()->text();
    // Deepgram has no voices here, so the list empties while the heading must keep its text.
    view->filterPicker()->setCurrentText("Deepgram");
    EXPECT_TRUE(view->rows().isEmpty());
    EXPECT_EQ(view->heading()->text(), heading);
    EXPECT_EQ(heading, QStringLiteral("Choose Your Default Voice (%1 available)")
                           .arg(VoiceRegistry::shared().allVoices().size()));
}

// The groups stand in name order whatever keys are held: no provider is
// placed first.
TEST_F(VoiceSettingsTest, NoProviderIsPlacedFirstWhateverKeysAreHeld) {
    // OpenAI and Google get keys and Azure gets none; the titles must still come out as Azure,
    // Google, OpenAI.
    setEnv("OPENAI_API_KEY", "sk-test");
    setEnv("GOOGLE_TTS_API_KEY", "google-key");
    unsetEnv("AZURE_API_KEY");
    open();
    // Waits for the work the view posts after opening, so the order checked is the one after it
    // settles.
    ASSERT_TRUE(waitForPostedWork());
    EXPECT_EQ(view->groupTitles(), (QStringList{"Azure", "Google", "OpenAI"}));
}

// A preview whose provider has no key says which key it needs; the banner
// goes with its cause: another preview, or the voice leaving the list.
TEST_F(VoiceSettingsTest, APreviewWithoutAKeyNamesTheKeyUntilItsVoiceLeaves) {
    // An empty resource directory means there is no clip to load, so the Azure preview depends on
    // the AZURE_API_KEY that is unset below.
    const QString resources = root() + "/resources";
    ASSERT_TRUE(QDir().mkpath(resources));
    setEnv("LECTORIA_RESOURCE_DIR", resources.toUtf8());
    unsetEnv("AZURE_API_KEY");
    VoicePreviewLoader::shared().setEngine(std::make_unique<FakeAudioEngine>());
    open();
    const Voice jenny = catalogueVoice("Azure", "en-US-JennyNeural");
    row("Azure", "en-US-JennyNeural")->previewButton()->click();
    ASSERT_TRUE(waitUntil([&] { return !view->errorBanner()->isHidden(); }));
    // The message names both the voice and the environment variable its provider needs.
    EXPECT_EQ(view->errorText()->text(),
              "Failed to preview " + jenny.name + ". Previews of Azure voices need AZURE_API_KEY.");
    // After the failure the row is back to idle: not previewing, and its button reads "Preview"
    // again.
    EXPECT_FALSE(row("Azure", "en-US-JennyNeural")->isPreviewing());
    EXPECT_EQ(row("Azure", "en-US-JennyNeural")->previewButton()->text(), "Preview");

    // Filters that still show the voice keep the banner; one that does not
    // takes it away.
    view->filterPicker()->setCurrentText("Azure");
    // The Azure filter still lists the voice, so the banner stays.
    EXPECT_FALSE(view->errorBanner()->isHidden());
    view->filterPicker()->setCurrentText("OpenAI");
    // The OpenAI filter hides Jenny's row, and the banner goes with it.
    EXPECT_TRUE(view->errorBanner()->isHidden());
    view->filterPicker()->setCurrentText("All Providers");
    // The banner stays gone even when All Providers shows the voice again.
    EXPECT_TRUE(view->errorBanner()->isHidden());
}

// While a preview is prepared or sounds, its row says so and its button
// reads "Stop", which stops it; the row shows it until the audio ends, not
// for a fixed time.
TEST_F(VoiceSettingsTest, APreviewShowsThatItPlaysUntilItEndsAndItsButtonStopsIt) {
    const QString resources = root() + "/resources";
    ASSERT_TRUE(QDir().mkpath(resources));
    // Creates local clip files for alloy and echo, so their previews load a file from the resource
    // directory; loaded() below expects exactly these paths.
    for (const char* clip : {"openai-alloy.m4a", "openai-echo.m4a"}) {
        QFile file(resources + "/" + clip);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("clip");
    }
    setEnv("LECTORIA_RESOURCE_DIR", resources.toUtf8());
    // A raw pointer is kept so the test can drive the engine after ownership moves to the shared
    // loader.
    auto owned = std::make_unique<FakeAudioEngine>();
    FakeAudioEngine* previews = owned.get();
    VoicePreviewLoader::shared().setEngine(std::move(owned));
    open();
    EnhancedVoiceRow* alloy = row("OpenAI", "alloy");
    EnhancedVoiceRow* echo = row("OpenAI", "echo");
    // Waits until the fake engine reports the given clip's file URL as loaded.
    const auto loaded = [&](const char* clip) {
        return waitUntil([&] {
            return previews->loadedUrl() == QUrl::fromLocalFile(resources + "/" + clip) &&
                   previews->isLoaded();
        });
    };

    // Prepared: a spinner, and the button stops it.
    alloy->previewButton()->click();
    // The row turns to preparing at the click itself, before any loading finishes.
    EXPECT_EQ(alloy->preview(), EnhancedVoiceRow::Preview::preparing);
    EXPECT_TRUE(alloy->spinner()->isVisibleTo(view.get()));
    EXPECT_EQ(alloy->previewButton()->text(), "Stop");
    EXPECT_TRUE(alloy->previewButton()->isVisibleTo(view.get()));
    ASSERT_TRUE(loaded("openai-alloy.m4a"));
    // Sounding: a speaker, for as long as it sounds.
    previews->completeLoad(30.0);
    ASSERT_TRUE(waitUntil([&] { return alloy->preview() == EnhancedVoiceRow::Preview::sounding; }));
    EXPECT_TRUE(alloy->soundingMark()->isVisibleTo(view.get()));
    EXPECT_FALSE(alloy->spinner()->isVisibleTo(view.get()));
    EXPECT_EQ(alloy->previewButton()->text(), "Stop");
    EXPECT_EQ(echo->preview(), EnhancedVoiceRow::Preview::idle);
    // This is checked without waiting: reaching the end alone returns the row to idle.
    previews->reachEnd();
    EXPECT_EQ(alloy->preview(), EnhancedVoiceRow::Preview::idle);
    EXPECT_EQ(alloy->previewButton()->text(), "Preview");

    // Stop, while it sounds: the sound ends at once, and no failure shows.
    alloy->previewButton()->click();
    ASSERT_TRUE(loaded("openai-alloy.m4a"));
    previews->completeLoad(30.0);
    ASSERT_TRUE(waitUntil([&] { return alloy->preview() == EnhancedVoiceRow::Preview::sounding; }));
    alloy->previewButton()->click();
    // Stopping unloads the engine at once.
    EXPECT_FALSE(previews->isLoaded());
    EXPECT_EQ(alloy->preview(), EnhancedVoiceRow::Preview::idle);

    // Stop while it is prepared: nothing sounds afterwards.
    echo->previewButton()->click();
    // A second click while the preview is still preparing stops it. After the posted work runs,
    // nothing is loaded and no banner shows, so the abandoned load neither sounds nor counts as a
    // failure.
    echo->previewButton()->click();
    EXPECT_EQ(echo->preview(), EnhancedVoiceRow::Preview::idle);
    ASSERT_TRUE(waitForPostedWork());
    EXPECT_FALSE(previews->isLoaded());
    EXPECT_TRUE(view->errorBanner()->isHidden());

    // Another voice's preview takes over: the first row goes back.
    alloy->previewButton()->click();
    ASSERT_TRUE(loaded("openai-alloy.m4a"));
    previews->completeLoad(30.0);
    ASSERT_TRUE(waitUntil([&] { return alloy->preview() == EnhancedVoiceRow::Preview::sounding; }));
    // Clicking echo while alloy sounds sends alloy to idle at once and echo to preparing; only one
    // preview runs at a time.
    echo->previewButton()->click();
    EXPECT_EQ(alloy->preview(), EnhancedVoiceRow::Preview::idle);
    EXPECT_EQ(echo->preview(), EnhancedVoiceRow::Preview::preparing);
    ASSERT_TRUE(loaded("openai-echo.m4a"));
    previews->completeLoad(30.0);
    ASSERT_TRUE(waitUntil([&] { return echo->preview() == EnhancedVoiceRow::Preview::sounding; }));
    EXPECT_TRUE(view->errorBanner()->isHidden());
}

TEST_F(VoiceSettingsTest, TheSelectionRuleAndProviderTexts) {
    const Voice alloy = catalogueVoice("OpenAI", "alloy");
    const Voice jenny = catalogueVoice("Azure", "en-US-JennyNeural");
    // The stored forms tested are a lowercase provider prefix with the id, a bare id, a prefix in
    // the catalogue's capitalisation, and an unknown name. "openai:alloy" and "alloy" select
    // alloy, while "OpenAI:alloy" selects nothing, so the prefix comparison is case-sensitive.
    const struct {
        const char* stored;
        bool alloySelected;
        bool jennySelected;
    } cases[] = {
        {"openai:alloy", true, false},  {"alloy", true, false},
        {"OpenAI:alloy", false, false}, {"azure:en-US-JennyNeural", false, true},
        {"nobody", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stored);
        EXPECT_EQ(VoiceSettingsView::isVoiceSelected(alloy, c.stored), c.alloySelected);
        EXPECT_EQ(VoiceSettingsView::isVoiceSelected(jenny, c.stored), c.jennySelected);
    }
    EXPECT_EQ(VoiceSettingsView::providerDescription("Deepgram"),
              "Ultra-fast Aura voices optimized for real-time applications");
    EXPECT_EQ(VoiceSettingsView::providerLatency("Deepgram"), "~300ms");
    // Providers are looked up by exact name: lowercase "deepgram" gives "Unknown".
    EXPECT_EQ(VoiceSettingsView::providerLatency("deepgram"), "Unknown");
    EXPECT_EQ(VoiceSettingsView::providerDescription("x"), "Select a provider to see details");

    open();
    EXPECT_TRUE(row("OpenAI", "alloy")->isSelected()); // nothing stored
    EXPECT_EQ(view->providerLatencyLabel()->text(), "Optimized");
    // Emits activated as the picker does for a user choice. Index 5 is Deepgram, which is stored
    // as preferredProvider and updates the latency label.
    emit view->providerPicker()->activated(5);
    EXPECT_EQ(UserDefaults::standard().string("preferredProvider"), "Deepgram");
    EXPECT_EQ(view->providerLatencyLabel()->text(), "~300ms");
}

TEST_F(VoiceSettingsTest, SelectingAVoiceStoresCountsAndSendsIt) {
    open();
    AppState& state = AppState::shared();
    // Without an e-mail nothing is sent; speech keeps its OpenAI voice.
    state.setSelectedVoice(TTSVoice::echo);
    row("Azure", "en-US-JennyNeural")->selectButton()->click();
    // The voice is stored as lowercase provider, a colon and the id, the same form the selection
    // rule accepts.
    EXPECT_EQ(UserDefaults::standard().string("defaultVoice"), "azure:en-US-JennyNeural");
    EXPECT_EQ(state.selectedVoice(), TTSVoice::echo);
    EXPECT_TRUE(row("Azure", "en-US-JennyNeural")->isSelected());
    EXPECT_FALSE(row("OpenAI", "alloy")->isSelected());
    // Jenny's row carries a preview-only note; alloy's row has none.
    ASSERT_NE(row("Azure", "en-US-JennyNeural")->previewOnlyNote(), nullptr);
    EXPECT_EQ(row("OpenAI", "alloy")->previewOnlyNote(), nullptr);
    // The usage key joins provider and id with "_"; one selection counts as one use.
    EXPECT_EQ(VoiceUsageTracker::shared().usageRecords().value("Azure_en-US-JennyNeural").useCount,
              1);
    EXPECT_TRUE(gateway.requests("PATCH", "/rest/v1/app_users").isEmpty());

    // With one, the catalogue's provider and the id go to the gateway.
    state.setUserEmail("reader@example.com");
    // Selecting the same voice again, now with an e-mail set, sends exactly one PATCH.
    row("Azure", "en-US-JennyNeural")->selectButton()->click();
    ASSERT_TRUE(
        waitUntil([&] { return gateway.requests("PATCH", "/rest/v1/app_users").size() == 1; }));
    const QJsonObject sent =
        gateway.requests("PATCH", "/rest/v1/app_users").first().json().object();
    // The provider is sent as "Azure", in the catalogue's capitalisation, while the defaults hold
    // "azure:"; the id goes unchanged.
    EXPECT_EQ(sent.value("preferred_provider").toString(), "Azure");
    EXPECT_EQ(sent.value("preferred_voice").toString(), "en-US-JennyNeural");

    // An OpenAI voice becomes the speaking voice at once.
    row("OpenAI", "nova")->selectButton()->click();
    EXPECT_EQ(state.selectedVoice(), TTSVoice::nova);
}

// A voice chosen elsewhere while the tab is open (the onboarding's voice
// page) is the one the tab marks, without reopening it.
TEST_F(VoiceSettingsTest, AVoiceChosenElsewhereIsMarkedAtOnce) {
    open();
    ASSERT_TRUE(row("OpenAI", "alloy")->isSelected());
    // The mark is checked straight after the call, without waiting, so the open view must update
    // synchronously.
    VoiceChoice::choose("openai:shimmer");
    EXPECT_TRUE(row("OpenAI", "shimmer")->isSelected());
    EXPECT_FALSE(row("OpenAI", "alloy")->isSelected());
}

TEST_F(VoiceSettingsTest, ALatePreviewAnswerLeavesTheCurrentOneAlone) {
    // No clips: each preview waits for its service's answer, so the first
    // one's failure comes after the second took over.
    const QString resources = root() + "/resources";
    ASSERT_TRUE(QDir().mkpath(resources));
    setEnv("LECTORIA_RESOURCE_DIR", resources.toUtf8());
    FakeHttpServer google;
    // held() keeps each request open until release is called, so the test decides when each 500
    // answer arrives.
    google.on("POST", "/v1/text:synthesize", FakeResponse::text(500, "down").held());
    setEnv("GOOGLE_TTS_API_KEY", "google-key");
    // Points the Google client at the local fake server.
    setEnv("GOOGLE_TTS_BASE_URL", google.url("/v1").toString().toUtf8());
    FakeHttpServer azure;
    azure.on("POST", "/azure", FakeResponse::text(500, "down").held());
    setEnv("AZURE_API_KEY", "azure-key");
    setEnv("AZURE_TTS_ENDPOINT", azure.url("/azure").toString().toUtf8());
    VoicePreviewLoader::shared().setEngine(std::make_unique<FakeAudioEngine>());
    open();
    LogCapture log;
    // Takes the first voice of the Google group, whichever one the catalogue lists first.
    const Voice first = catalogueVoice(
        "Google", VoiceSettingsView::groupedProviders("Google").first().voices.first().id);
    const Voice second = catalogueVoice("Azure", "en-US-JennyNeural");
    view->previewVoice(first);
    // Waiting for the held request makes sure the first preview is in flight before the second one
    // starts.
    ASSERT_TRUE(waitUntil([&] { return google.heldRequests().size() == 1; }));
    view->previewVoice(second);
    ASSERT_TRUE(waitUntil([&] { return azure.heldRequests().size() == 1; }));

    // The first one's failure neither ends the second's spinner nor shows.
    google.release(0);
    // The generic generation-failure line shows that the first answer reached the loader;
    // waitForPostedWork then lets any queued reaction run before the checks.
    ASSERT_TRUE(waitUntil([&] {
        const QStringList lines = log.consoleLines();
        return std::any_of(lines.begin(), lines.end(), [](const QString& line) {
            return line.startsWith("❌ Failed to generate preview: ");
        });
    }));
    ASSERT_TRUE(waitForPostedWork());
    EXPECT_TRUE(row("Azure", "en-US-JennyNeural")->isPreviewing());
    EXPECT_TRUE(view->errorBanner()->isHidden());
    EXPECT_FALSE(log.hasConsoleLine("❌ Preview failed for " + first.name));

    azure.release(0);
    // Allows up to 20000 ms for the Azure failure to reach the banner.
    ASSERT_TRUE(waitUntil([&] { return !view->errorBanner()->isHidden(); }, 20000));
    EXPECT_TRUE(view->errorText()->text().startsWith("Failed to preview " + second.name + ". "))
        << view->errorText()->text().toStdString();
    EXPECT_FALSE(row("Azure", "en-US-JennyNeural")->isPreviewing());
    // Only the current preview's failure is logged by name and shown.
    EXPECT_TRUE(log.hasConsoleLine("❌ Preview failed for " + second.name));
    EXPECT_FALSE(log.hasConsoleLine("❌ Preview failed for " + first.name));
}
