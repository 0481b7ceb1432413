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
#include <QLabel>
#include <QPushButton>

#include <algorithm>
#include <memory>

namespace {

Voice catalogueVoice(const QString& provider, const QString& id) {
    for (const Voice& voice : VoiceRegistry::shared().allVoices()) {
        if (voice.provider == provider && voice.id == id) {
            return voice;
        }
    }
    ADD_FAILURE() << "no voice " << id.toStdString();
    return {};
}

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
        view.reset();
        GatewayTest::TearDown();
    }
    VoiceSettingsView* open() {
        view = std::make_unique<VoiceSettingsView>();
        view->resize(520, 550);
        view->show();
        return view.get();
    }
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
    for (const auto& c : cases) {
        SCOPED_TRACE(c.filter);
        const auto groups = VoiceSettingsView::groupedProviders(c.filter);
        QStringList titles;
        for (const auto& group : groups) {
            titles << group.name;
            QStringList sorted = names(group.voices);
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
    const QStringList ids = {"alloy", "echo", "fable", "onyx", "nova", "shimmer"};
    for (int i = 0; i < ids.size(); ++i) {
        for (int n = 0; n <= i; ++n) {
            usage.trackVoiceUsage(ids[i], "OpenAI", 0.0);
        }
    }
    usage.trackVoiceUsage("ghost", "OpenAI", 0.0);
    const auto frequent = VoiceSettingsView::groupedProviders("Frequently Used");
    ASSERT_EQ(frequent.size(), 1);
    QStringList frequentIds;
    for (const Voice& voice : frequent.first().voices) {
        frequentIds << voice.id;
    }
    EXPECT_EQ(frequentIds, (QStringList{"shimmer", "nova", "onyx", "fable", "echo"}));

    // The heading counts the whole catalogue, whatever the filter.
    open();
    const QString heading = view->heading()->text();
    view->filterPicker()->setCurrentText("Deepgram");
    EXPECT_TRUE(view->rows().isEmpty());
    EXPECT_EQ(view->heading()->text(), heading);
    EXPECT_EQ(heading, QStringLiteral("Choose Your Default Voice (%1 available)")
                           .arg(VoiceRegistry::shared().allVoices().size()));
}

// The providers whose key is held come first, so that the first preview a
// newcomer tries can work; the rest stay in name order.
TEST_F(VoiceSettingsTest, ProvidersWithAKeyComeFirst) {
    const struct {
        QSet<QString> keyed;
        QStringList groups;
    } cases[] = {
        {{}, {"Azure", "Google", "OpenAI"}},
        {{"openai"}, {"OpenAI", "Azure", "Google"}},
        {{"openai", "google"}, {"Google", "OpenAI", "Azure"}},
    };
    for (const auto& c : cases) {
        QStringList titles;
        for (const auto& group : VoiceSettingsView::groupedProviders("All Providers", c.keyed)) {
            titles << group.name;
        }
        EXPECT_EQ(titles, c.groups);
    }

    // The tab learns it from the keys set: here the OpenAI key alone.
    setEnv("OPENAI_API_KEY", "sk-test");
    unsetEnv("AZURE_API_KEY");
    unsetEnv("GOOGLE_TTS_API_KEY");
    open();
    ASSERT_TRUE(waitUntil([&] { return view->groupTitles().value(0) == "OpenAI"; }));
    EXPECT_EQ(view->groupTitles(), (QStringList{"OpenAI", "Azure", "Google"}));
}

// A preview whose provider has no key says which key it needs.
TEST_F(VoiceSettingsTest, APreviewWithoutAKeyNamesTheKey) {
    const QString resources = root() + "/resources";
    ASSERT_TRUE(QDir().mkpath(resources));
    setEnv("LECTORIA_RESOURCE_DIR", resources.toUtf8());
    unsetEnv("AZURE_API_KEY");
    VoicePreviewLoader::shared().setEngine(std::make_unique<FakeAudioEngine>());
    open();
    const Voice jenny = catalogueVoice("Azure", "en-US-JennyNeural");
    view->previewVoice(jenny);
    ASSERT_TRUE(waitUntil([&] { return !view->errorBanner()->isHidden(); }));
    EXPECT_EQ(view->errorText()->text(),
              "Failed to preview " + jenny.name + ". Previews of Azure voices need AZURE_API_KEY.");
}

TEST_F(VoiceSettingsTest, TheSelectionRuleAndProviderTexts) {
    const Voice alloy = catalogueVoice("OpenAI", "alloy");
    const Voice jenny = catalogueVoice("Azure", "en-US-JennyNeural");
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
    EXPECT_EQ(VoiceSettingsView::providerLatency("deepgram"), "Unknown");
    EXPECT_EQ(VoiceSettingsView::providerDescription("x"), "Select a provider to see details");

    open();
    EXPECT_TRUE(row("OpenAI", "alloy")->isSelected()); // nothing stored
    EXPECT_EQ(view->providerLatencyLabel()->text(), "Optimized");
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
    EXPECT_EQ(UserDefaults::standard().string("defaultVoice"), "azure:en-US-JennyNeural");
    EXPECT_EQ(state.selectedVoice(), TTSVoice::echo);
    EXPECT_TRUE(row("Azure", "en-US-JennyNeural")->isSelected());
    EXPECT_FALSE(row("OpenAI", "alloy")->isSelected());
    ASSERT_NE(row("Azure", "en-US-JennyNeural")->previewOnlyNote(), nullptr);
    EXPECT_EQ(row("OpenAI", "alloy")->previewOnlyNote(), nullptr);
    EXPECT_EQ(VoiceUsageTracker::shared().usageRecords().value("Azure_en-US-JennyNeural").useCount,
              1);
    EXPECT_TRUE(gateway.requests("PATCH", "/rest/v1/app_users").isEmpty());

    // With one, the catalogue's provider and the id go to the gateway.
    state.setUserEmail("reader@example.com");
    row("Azure", "en-US-JennyNeural")->selectButton()->click();
    ASSERT_TRUE(
        waitUntil([&] { return gateway.requests("PATCH", "/rest/v1/app_users").size() == 1; }));
    const QJsonObject sent =
        gateway.requests("PATCH", "/rest/v1/app_users").first().json().object();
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
    google.on("POST", "/v1/text:synthesize", FakeResponse::text(500, "down").held());
    setEnv("GOOGLE_TTS_API_KEY", "google-key");
    setEnv("GOOGLE_TTS_BASE_URL", google.url("/v1").toString().toUtf8());
    FakeHttpServer azure;
    azure.on("POST", "/azure", FakeResponse::text(500, "down").held());
    setEnv("AZURE_API_KEY", "azure-key");
    setEnv("AZURE_TTS_ENDPOINT", azure.url("/azure").toString().toUtf8());
    VoicePreviewLoader::shared().setEngine(std::make_unique<FakeAudioEngine>());
    open();
    LogCapture log;
    const Voice first = catalogueVoice(
        "Google", VoiceSettingsView::groupedProviders("Google").first().voices.first().id);
    const Voice second = catalogueVoice("Azure", "en-US-JennyNeural");
    view->previewVoice(first);
    ASSERT_TRUE(waitUntil([&] { return google.heldRequests().size() == 1; }));
    view->previewVoice(second);
    ASSERT_TRUE(waitUntil([&] { return azure.heldRequests().size() == 1; }));

    // The first one's failure neither ends the second's spinner nor shows.
    google.release(0);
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
    ASSERT_TRUE(waitUntil([&] { return !view->errorBanner()->isHidden(); }, 20000));
    EXPECT_TRUE(view->errorText()->text().startsWith("Failed to preview " + second.name + ". "))
        << view->errorText()->text().toStdString();
    EXPECT_FALSE(row("Azure", "en-US-JennyNeural")->isPreviewing());
    EXPECT_TRUE(log.hasConsoleLine("❌ Preview failed for " + second.name));
    EXPECT_FALSE(log.hasConsoleLine("❌ Preview failed for " + first.name));
}
