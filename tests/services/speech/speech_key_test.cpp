#include "platform/UserDefaults.h"
#include "services/speech/OpenAIClient.h"
#include "services/speech/OpenAIKey.h"
#include "support/FakeHttpServer.h"
#include "support/FakeSecretStore.h"
#include "support/LogCapture.h"
#include "support/TestEnvironment.h"
#include "support/speech_test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>

namespace {

using speech::finish;
using speech::resultOf;

// A keyring whose answers wait until the test lets them go, call by call
// (numbered from 1): a slow keyring, or one asking the user to unlock it.
// A call waits at most 60 s (longer than any wait of a test, so that a
// call is never let go by its bound while a test waits for it), so that a
// test fails rather than hangs.
class HeldKeyring {
public:
    explicit HeldKeyring(QList<KeychainRead> answers)
        : m_state(std::make_shared<State>()) {
        m_state->answers = std::move(answers);
    }
    ~HeldKeyring() {
        std::lock_guard lock(m_state->mutex);
        m_state->releasedUpTo = INT_MAX;
        m_state->changed.notify_all();
    }
    HeldKeyring(const HeldKeyring&) = delete;
    HeldKeyring& operator=(const HeldKeyring&) = delete;

    OpenAIKey::KeychainLookup lookup() const {
        return [state = m_state](const QString&, bool unlock) {
            std::unique_lock lock(state->mutex);
            const int call = static_cast<int>(state->unlocks.size()) + 1;
            state->unlocks.append(unlock);
            state->changed.notify_all();
            state->changed.wait_for(lock, std::chrono::seconds(60),
                                    [&] { return state->releasedUpTo >= call; });
            ++state->answered;
            return call <= state->answers.size() ? state->answers.at(call - 1)
                                                 : KeychainRead::absent();
        };
    }
    // Lets every call up to `call` answer.
    void release(int call) {
        std::lock_guard lock(m_state->mutex);
        m_state->releasedUpTo = std::max(m_state->releasedUpTo, call);
        m_state->changed.notify_all();
    }
    int calls() const {
        std::lock_guard lock(m_state->mutex);
        return static_cast<int>(m_state->unlocks.size());
    }
    int answered() const {
        std::lock_guard lock(m_state->mutex);
        return m_state->answered;
    }
    bool askedToUnlock(int call) const {
        std::lock_guard lock(m_state->mutex);
        return call <= m_state->unlocks.size() && m_state->unlocks.at(call - 1);
    }

private:
    struct State {
        mutable std::mutex mutex;
        std::condition_variable changed;
        QList<KeychainRead> answers;
        QList<bool> unlocks; // per call: whether it may ask to unlock
        int releasedUpTo = 0;
        int answered = 0;
    };
    std::shared_ptr<State> m_state;
};

// The OpenAI key as every request finds it: the keyring is asked on a
// worker, given up when it does not answer in time, and asked again (to
// unlock) by a request that needs the key.
class OpenAIKeyTest : public IsolatedTest {
protected:
    void SetUp() override {
        IsolatedTest::SetUp();
        unsetEnv("OPENAI_API_KEY");
        setEnv("OPENAI_BASE_URL", server.url("/v1").toString().toUtf8());
    }

    FakeHttpServer server;
};

// A look given up at the limit may still answer: its answer ("locked") must
// not end the look under way, which asks the user to unlock.
TEST_F(OpenAIKeyTest, ALateAnswerOfALookGivenUpEndsNoLaterLook) {
    HeldKeyring keyring({KeychainRead::locked(), KeychainRead::found("kc-key")});
    LogCapture log;
    OpenAIKey key(keyring.lookup());
    ASSERT_TRUE(
        waitUntil([&] { return log.hasConsoleLine("⚠️ The keyring did not answer in time"); }));
    const QFuture<QString> asked = key.apiKey();
    ASSERT_TRUE(waitUntil([&] { return keyring.calls() == 2; })) << "the keyring was not asked";
    EXPECT_TRUE(keyring.askedToUnlock(2));

    keyring.release(1);
    ASSERT_TRUE(waitUntil([&] { return keyring.answered() == 1; }));
    EXPECT_FALSE(waitUntil([&] { return asked.isFinished(); }, 1000))
        << "the look given up answered for the one asking to unlock";
    keyring.release(2);
    EXPECT_EQ(resultOf(asked), "kc-key");
}

// The user may take longer to unlock the keyring than a keyring takes to
// answer: a look that asks to unlock is not given up at the short limit.
TEST_F(OpenAIKeyTest, ALookAskingToUnlockOutlastsTheShortLimit) {
    HeldKeyring keyring({KeychainRead::locked(), KeychainRead::found("kc-key")});
    keyring.release(1);
    LogCapture log;
    OpenAIKey key(keyring.lookup());
    ASSERT_TRUE(waitUntil([&] {
        return log.hasConsoleLine("🔒 The keyring is locked: the OpenAI API key cannot be read");
    }));
    const QFuture<QString> asked = key.apiKey();
    ASSERT_TRUE(waitUntil([&] { return keyring.calls() == 2; })) << "the keyring was not asked";
    EXPECT_TRUE(keyring.askedToUnlock(2));
    EXPECT_FALSE(waitUntil([&] { return asked.isFinished(); }, OpenAIKey::keyLookupLimitMs + 1000))
        << "the unlock was given up at the short limit";
    keyring.release(2);
    EXPECT_EQ(resultOf(asked), "kc-key");
    EXPECT_FALSE(log.hasConsoleLine("⚠️ The keyring did not answer in time"));
}

// A request made while the start-up look (which prompts nobody) is under
// way waits for it, and when it finds the keyring locked, asks it to unlock;
// whether a key is held is answered from that look alone.
TEST_F(OpenAIKeyTest, ARequestWaitingForTheFirstLookAsksALockedKeyringToUnlock) {
    // Asks at once; the answer is waited for when it is called.
    using Ask = std::function<std::function<QString()>(OpenAIKey&)>;
    const auto held = [](QFuture<bool> future) {
        return [future] { return QString(resultOf(future) ? "held" : "none"); };
    };
    struct Case {
        const char* asked;
        Ask ask;
        bool unlocks;
        QString answer;
    };
    const Case cases[] = {
        {"the key",
         [](OpenAIKey& key) { return [future = key.apiKey()] { return resultOf(future); }; }, true,
         "kc-key"},
        {"whether one is held, to send", [&](OpenAIKey& key) { return held(key.hasAPIKey()); },
         true, "held"},
        {"whether one is held, to show", [&](OpenAIKey& key) { return held(key.keyHeld()); }, false,
         "none"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.asked);
        HeldKeyring keyring({KeychainRead::locked(), KeychainRead::found("kc-key")});
        OpenAIKey key(keyring.lookup());
        ASSERT_TRUE(waitUntil([&] { return keyring.calls() == 1; }));
        EXPECT_FALSE(keyring.askedToUnlock(1)) << "the start-up look prompted the user";
        const auto answer = c.ask(key);
        keyring.release(1);
        if (c.unlocks) {
            ASSERT_TRUE(waitUntil([&] { return keyring.calls() == 2; }, 5000))
                << "the locked keyring was not asked to unlock for the waiting request";
            EXPECT_TRUE(keyring.askedToUnlock(2));
            keyring.release(2);
        }
        EXPECT_EQ(answer(), c.answer);
        EXPECT_EQ(keyring.calls(), c.unlocks ? 2 : 1);
    }
}

// A keyring found locked, then unlocked and holding no key, has no key: the
// read says so, not that the keyring is locked.
TEST_F(OpenAIKeyTest, AKeyringLockedThenFoundEmptySaysNoKeyIsSet) {
    HeldKeyring keyring({KeychainRead::locked(), KeychainRead::absent()});
    keyring.release(2);
    OpenAIKey key(keyring.lookup());
    EXPECT_FALSE(resultOf(key.keyHeld()));
    EXPECT_EQ(key.missingKeyError(), OpenAIError::keyringLocked());
    const QFuture<QString> asked = key.apiKey();
    ASSERT_TRUE(finish(asked));
    EXPECT_EQ(keyring.calls(), 2);
    EXPECT_EQ(key.missingKeyError(), OpenAIError::missingAPIKey());
}

// Whether a key is held (what a window shows) is read without a prompt: it
// looks at nothing, and a locked keyring is asked to unlock only by what
// needs the key.
TEST_F(OpenAIKeyTest, AskingWhetherAKeyIsHeldPromptsNobody) {
    FakeSecretStore& keyring = FakeSecretStore::install();
    keyring.store("openai_api_key", "kc-key");
    keyring.setLocked(true);
    keyring.setUnlockAnswer(true);
    OpenAIKey& key = OpenAIKey::shared();
    EXPECT_FALSE(resultOf(key.keyHeld()));
    const int lookups = keyring.lookups();
    EXPECT_FALSE(resultOf(key.keyHeld()));
    EXPECT_EQ(keyring.lookups(), lookups);
    EXPECT_EQ(keyring.unlockRequests(), 0);

    EXPECT_TRUE(resultOf(key.hasAPIKey()));
    EXPECT_EQ(keyring.unlockRequests(), 1);
    EXPECT_TRUE(resultOf(key.keyHeld()));
}

// A keyring that fails is done with at once: the key comes from the
// settings, and nothing says later that the keyring did not answer.
TEST_F(OpenAIKeyTest, AKeyringThatFailsIsDoneWithAtOnce) {
    UserDefaults::standard().set("openai_api_key", "ud-key");
    LogCapture log;
    OpenAIKey key([](const QString&, bool) -> KeychainRead {
        throw std::runtime_error("the keyring's service went away");
    });
    EXPECT_EQ(resultOf(key.apiKey()), "ud-key");
    EXPECT_TRUE(log.hasConsoleLine("✅ Loaded OpenAI API key from UserDefaults"));
    EXPECT_FALSE(
        waitUntil([&] { return log.hasConsoleLine("⚠️ The keyring did not answer in time"); },
                  OpenAIKey::keyLookupLimitMs + 1000));
}

// A read whose request waits for the key, held by the keyring until the
// test lets it answer.
struct ReadWaitingForItsKey {
    HeldKeyring keyring{QList<KeychainRead>{KeychainRead::found("kc-key")}};
    LogCapture log;
    OpenAIClient client{keyring.lookup()};
    SpeechJob job = client.speak("Hello there.", TTSVoice::alloy, 1.0, {});

    // Whether the read has come to its request, which waits for the key.
    bool asked() const {
        return waitUntil([&] {
            return log.hasConsoleLine("💾 Cache MISS for single chunk - generating new audio");
        });
    }
};

// A read stopped while its key is still looked for is never sent: nothing
// is paid for once the key comes.
TEST_F(OpenAIKeyTest, ARequestStoppedWhileItsKeyIsLookedForIsNeverSent) {
    server.on("POST", "/v1/audio/speech", FakeResponse::bytes(200, "ID3 audio", "audio/mpeg"));
    ReadWaitingForItsKey read;
    auto& [keyring, log, client, job] = read;
    ASSERT_TRUE(read.asked()) << "the request was not asked for";
    job.cancel();
    keyring.release(1);
    ASSERT_TRUE(finish(job.audio()));
    EXPECT_TRUE(job.audio().isCanceled());
    ASSERT_TRUE(
        waitUntil([&] { return log.hasConsoleLine("✅ Loaded OpenAI API key from Keychain"); }));
    EXPECT_FALSE(waitUntil([&] { return server.requestCount() > 0; }, 1000))
        << "the stopped request was sent";
}

// A read stopped once its key has come and its request is on its way lets
// the request finish: it is paid for, and its answer is kept.
TEST_F(OpenAIKeyTest, ARequestStoppedAfterItsKeyCameIsLetFinish) {
    server.on("POST", "/v1/audio/speech",
              FakeResponse::bytes(200, speech::audioAnswer("audio"), "audio/mpeg").held());
    ReadWaitingForItsKey read;
    auto& [keyring, log, client, job] = read;
    ASSERT_TRUE(read.asked()) << "the request was not asked for";
    keyring.release(1);
    ASSERT_TRUE(waitUntil([&] {
        return server.heldRequests().size() == 1 && speech::requestsSent(log) == 1;
    })) << "the request was not sent";
    job.cancel();
    ASSERT_TRUE(finish(job.audio()));
    EXPECT_TRUE(job.audio().isCanceled());
    EXPECT_FALSE(waitUntil([&] { return server.heldRequests().isEmpty(); }, 500))
        << "the stopped request was closed";
    server.releaseAll();
    EXPECT_TRUE(waitUntil([&] {
        return log.hasConsoleLine("💾 Cached new audio for single chunk");
    })) << "its answer was not kept";
}

// A read that wants the text of a request waiting for the key gets it,
// whether it joined before that request's one caller stopped (the request
// is still wanted, and sent once the key comes) or came after (the request
// was withdrawn, and is asked for anew): it never waits on a request that
// will not be sent.
TEST_F(OpenAIKeyTest, AReadOfATextWhoseRequestWaitsForTheKeyGetsItWhoeverStopped) {
    server.on("POST", "/v1/audio/speech",
              FakeResponse::bytes(200, speech::audioAnswer("audio"), "audio/mpeg"));
    const struct {
        const char* name;
        bool joinsBeforeTheStop;
        TTSVoice voice;
    } cases[] = {
        {"joined before the stop", true, TTSVoice::echo},
        {"asked after the stop", false, TTSVoice::fable},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const qsizetype before = server.requestCount();
        HeldKeyring keyring{QList<KeychainRead>{KeychainRead::found("kc-key")}};
        LogCapture log;
        OpenAIClient client{keyring.lookup()};
        const SpeechJob first = client.speak("Hello there.", c.voice, 1.0, {});
        ASSERT_TRUE(waitUntil([&] {
            return log.hasConsoleLine("💾 Cache MISS for single chunk - generating new audio");
        })) << "the request was not asked for";
        SpeechJob second;
        if (c.joinsBeforeTheStop) {
            second = client.speak("Hello there.", c.voice, 1.0, {});
            ASSERT_TRUE(waitUntil([&] {
                return log.hasConsoleLine(
                    "⏳ The text is on its way already - waiting for that answer");
            }));
        }
        first.cancel();
        if (!c.joinsBeforeTheStop) {
            second = client.speak("Hello there.", c.voice, 1.0, {});
        }
        keyring.release(1);
        const auto error = speech::errorOf(second.audio());
        EXPECT_FALSE(error) << error->description().toStdString();
        EXPECT_EQ(server.requestCount(), before + 1);
    }
}

} // namespace
