#pragma once

#include "models/usage/TTSUsageLog.h"
#include "services/usage/UsageTrackingService.h"
#include "support/FakeAudioEngine.h"
#include "support/TestEnvironment.h"
#include "support/library_helpers.h"

#include <QList>

// A test of podcasts made against the fake speech and chat services, played
// by a fake engine in the shared player.
class PodcastServiceTest : public IsolatedTest {
protected:
    void SetUp() override {
        IsolatedTest::SetUp();
        setEnv("OPENAI_BASE_URL", openAI.baseURL());
        setEnv("OPENAI_API_KEY", "test-key");
        fake = &FakeAudioEngine::installInSharedPlayer();
    }

    // The usage records so far.
    static QList<TTSUsageLog> usage() { return UsageTrackingService::shared().exportUsageData(); }

    library::FakeOpenAI openAI;
    FakeAudioEngine* fake = nullptr;
};
