#include "core/Singletons.h"
#include "models/AppState.h"
#include "models/voices/VoiceChoice.h"
#include "models/voices/VoiceRegistry.h"
#include "platform/UserDefaults.h"
#include "support/TestEnvironment.h"

#include <gtest/gtest.h>

// The voice choice as the pickers store it and AppState reads it.
namespace {

class VoiceChoiceTest : public IsolatedTest {};

const struct {
    const char* value;
    std::optional<TTSVoice> speaks;
} choices[] = {
    {"openai:alloy", TTSVoice::alloy},
    {"openai:shimmer", TTSVoice::shimmer},
    {"OpenAI:nova", TTSVoice::nova}, // the provider is compared in lower case
    {"openai:Nova", std::nullopt},   // the voice is not
    {"openai:ballad", std::nullopt},
    {"google:en-US-Neural2-A", std::nullopt},
    {"azure:en-US-JennyNeural", std::nullopt},
    {"nova", std::nullopt},
    {"openai:", std::nullopt},
    {"openai:nova:hd", std::nullopt},
    {"", std::nullopt},
};

} // namespace

TEST_F(VoiceChoiceTest, TheKeyLowerCasesOnlyTheProvider) {
    Voice google;
    google.provider = "Google";
    google.id = "en-US-Neural2-A";
    EXPECT_EQ(VoiceChoice::voiceKey(google), "google:en-US-Neural2-A");
    Voice alloy;
    alloy.provider = "OpenAI";
    alloy.id = "alloy";
    EXPECT_EQ(VoiceChoice::voiceKey(alloy), "openai:alloy");
    EXPECT_TRUE(VoiceChoice::isSpoken(alloy));
    EXPECT_FALSE(VoiceChoice::isSpoken(google));
    // Every OpenAI voice of the catalogue speaks, and no other.
    for (const Voice& voice : VoiceRegistry::shared().allVoices()) {
        EXPECT_EQ(VoiceChoice::isSpoken(voice), voice.provider == "OpenAI")
            << voice.id.toStdString();
    }
}

TEST_F(VoiceChoiceTest, AChoiceSpeaksAtOnceAndAtTheNextStartAlike) {
    for (const auto& c : choices) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(VoiceChoice::speechVoice(c.value), c.speaks);

        AppState::shared().setSelectedVoice(TTSVoice::echo);
        VoiceChoice::choose(c.value);
        EXPECT_EQ(UserDefaults::standard().string("defaultVoice"), QString(c.value));
        EXPECT_EQ(VoiceChoice::stored(), QString(c.value).isEmpty() ? "" : c.value);
        // A choice that does not speak leaves the voice that does.
        EXPECT_EQ(AppState::shared().selectedVoice(), c.speaks.value_or(TTSVoice::echo));

        // The next start reads the same rule (alloy when nothing speaks).
        Singletons::destroyAll();
        EXPECT_EQ(AppState::shared().selectedVoice(), c.speaks.value_or(TTSVoice::alloy));
    }
    UserDefaults::standard().remove("defaultVoice");
    EXPECT_EQ(VoiceChoice::stored(), "openai:alloy");
}
