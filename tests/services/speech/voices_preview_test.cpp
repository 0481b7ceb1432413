/*
 * Drives VoicePreviewLoader against a fake audio engine, a fake HTTP server for the OpenAI, Azure
 * and Google endpoints, and captured console lines. The fixture points the resource directory and
 * the three provider endpoints at per-test places and clears every key, so each test supplies keys
 * through giveKeys, user defaults, the environment or a fake keyring. Tests follow a preview from
 * clip lookup by file name, through either playing a bundled clip or generating one over HTTP into
 * the temporary folder, to the engine load that completeLoad finishes. They check that generated
 * files go when a preview ends, stops, is replaced or the loader is destroyed, and that a missing,
 * locked or unsendable key gives a readable error.
 */
#include "core/Singletons.h"
#include "models/voices/VoiceRegistry.h"
#include "platform/AppPaths.h"
#include "platform/UserDefaults.h"
#include "services/configuration/ResourceBundle.h"
#include "services/speech/OpenAIClient.h"
#include "services/speech/VoicePreviewLoader.h"
#include "services/speech/providers/AzureProvider.h"
#include "support/FakeAudioEngine.h"
#include "support/FakeHttpServer.h"
#include "support/FakeSecretStore.h"
#include "support/LogCapture.h"
#include "support/QStringPrinting.h"
#include "support/TestEnvironment.h"
#include "support/Wait.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonObject>
#include <QThread>
#include <QtConcurrent>

namespace {

// Finds a voice by id in the shared catalogue. An unknown id records a test failure and returns a
// default Voice, so the calling test keeps running.
Voice catalogueVoice(const QString& id) {
    for (const Voice& voice : VoiceRegistry::shared().allVoices()) {
        if (voice.id == id) {
            return voice;
        }
    }
    ADD_FAILURE() << "no catalogue voice " << id.toStdString();
    return {};
}

// Sets only id, name and provider, for providers and ids the catalogue does not hold.
Voice voiceOf(const QString& provider, const QString& id, const QString& name = "Tester") {
    Voice voice;
    voice.id = id;
    voice.name = name;
    voice.provider = provider;
    return voice;
}

// An engine that also notes the thread each load came from.
class ThreadNotingEngine : public FakeAudioEngine {
public:
    // Notes the calling thread before handing the load on, so a test can check which thread drives
    // the engine.
    void load(const QUrl& url) override {
        loadThreads.append(QThread::currentThread());
        FakeAudioEngine::load(url);
    }
    QList<QThread*> loadThreads;
};

class VoicePreviewTest : public IsolatedTest {
protected:
    void SetUp() override {
        IsolatedTest::SetUp();
        // The directory is created before the variable names it. resources is then replaced by
        // what ResourceBundle reports, so expected log paths use the loader's own form of the
        // path.
        resources = root() + "/resources";
        ASSERT_TRUE(QDir().mkpath(resources));
        setEnv("LECTORIA_RESOURCE_DIR", resources.toUtf8());
        resources = ResourceBundle::mainResourceDirectory();
        // All three provider endpoints go to the fake server, so a preview that generates audio is
        // seen as a request there and never reaches the network.
        setEnv("OPENAI_BASE_URL", server.url("/v1").toString().toUtf8());
        setEnv("AZURE_TTS_ENDPOINT", server.url("/cognitiveservices/v1").toString().toUtf8());
        setEnv("GOOGLE_TTS_BASE_URL", server.url("/v1").toString().toUtf8());
        // Every key starts unset, so a provider only gets a key when a test gives one.
        unsetEnv("OPENAI_API_KEY");
        unsetEnv("GOOGLE_TTS_API_KEY");
        unsetEnv("AZURE_API_KEY");
    }

    void useFakeEngine() {
        // The loader takes ownership of the engine. engine keeps a non-owning pointer for
        // inspecting calls and driving loads.
        auto owned = std::make_unique<ThreadNotingEngine>();
        engine = owned.get();
        VoicePreviewLoader::shared().setEngine(std::move(owned));
    }

    void giveKeys() {
        // The OpenAI key goes into user defaults while Google and Azure read the environment,
        // matching the sources the provider log lines name.
        UserDefaults::standard().set("openai_api_key", "openai-key");
        setEnv("GOOGLE_TTS_API_KEY", "google-key");
        setEnv("AZURE_API_KEY", "azure-key");
    }

    QString writeClip(const QString& name, const QByteArray& bytes) {
        // Writes into the resource directory and returns the path even if opening failed; the
        // failure shows only as a test error.
        const QString path = resources + u'/' + name;
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(bytes);
        return path;
    }

    static bool finish(const QFuture<bool>& future, int timeoutMs = 10000) {
        // Polls until the future finishes or the timeout passes; true only when it finished in
        // time.
        return waitUntil([&] { return future.isFinished(); }, timeoutMs);
    }

    static bool resultOf(const QFuture<bool>& future, int timeoutMs = 10000) {
        EXPECT_TRUE(finish(future, timeoutMs));
        // A timed-out or cancelled future counts as false, so result() is only read on a finished,
        // uncancelled one.
        return future.isFinished() && !future.isCanceled() && future.result();
    }

    // Waits for the engine to be given a file and lets it be ready.
    void completeLoad(double duration = 2.5) {
        // Loading happens asynchronously, so this waits until the engine holds a file before
        // reporting it ready with the given length in seconds.
        ASSERT_TRUE(waitUntil([&] { return engine->isLoaded(); }));
        engine->completeLoad(duration);
    }

    QStringList temporaryFiles() const {
        // Hidden files are listed too, so the cleanup checks see every file left in the temporary
        // folder.
        return QDir(AppPaths::temporary()).entryList(QDir::Files | QDir::Hidden);
    }

    QString resources;
    FakeHttpServer server;
    ThreadNotingEngine* engine = nullptr;
};

TEST_F(VoicePreviewTest, ClipNamesFollowProviderAndId) {
    // The first name is the lowercased provider, a dash, the id unchanged, then .m4a. For Azure
    // and Google ids without a lowercase region prefix, regional variants follow under the short
    // provider name. So "Google Cloud" gives "google cloud-Wavenet-A.m4a" then
    // "google-en-US-Wavenet-A.m4a", and "EN-us-Guy" is not taken as prefixed.
    const QList<std::pair<Voice, QStringList>> cases{
        {catalogueVoice("alloy"), {"openai-alloy.m4a"}},
        {catalogueVoice("en-US-JennyNeural"), {"azure-en-US-JennyNeural.m4a"}},
        {voiceOf("Azure", "JennyNeural"),
         {"azure-JennyNeural.m4a", "azure-en-US-JennyNeural.m4a", "azure-en-GB-JennyNeural.m4a",
          "azure-en-AU-JennyNeural.m4a"}},
        {voiceOf("Google", "Neural2-C"),
         {"google-Neural2-C.m4a", "google-en-US-Neural2-C.m4a", "google-en-GB-Neural2-C.m4a"}},
        {voiceOf("Google Cloud", "Wavenet-A"),
         {"google cloud-Wavenet-A.m4a", "google-en-US-Wavenet-A.m4a",
          "google-en-GB-Wavenet-A.m4a"}},
        {voiceOf("AZURE", "EN-us-Guy"),
         {"azure-EN-us-Guy.m4a", "azure-en-US-EN-us-Guy.m4a", "azure-en-GB-EN-us-Guy.m4a",
          "azure-en-AU-EN-us-Guy.m4a"}},
        {voiceOf("deepgram", "aura-luna-en"), {"deepgram-aura-luna-en.m4a"}},
    };
    for (const auto& [voice, names] : cases) {
        EXPECT_EQ(VoicePreviewLoader::previewFileNames(voice), names) << voice.id.toStdString();
    }
    // Each catalogue voice gives exactly one name, because its id already carries a region or its
    // provider has no variants.
    for (const Voice& voice : VoiceRegistry::shared().allVoices()) {
        EXPECT_EQ(VoicePreviewLoader::previewFileNames(voice).size(), 1) << voice.id.toStdString();
    }
}

TEST_F(VoicePreviewTest, LookupPassesOverEmptyAndMissingClips) {
    // Candidates in search order: an empty file, a dangling link, the first usable clip, then a
    // later clip that must not be chosen.
    writeClip("azure-JennyNeural.m4a", {});
    // The link points at a file that is never created, so the name resolves but fails the exists
    // check.
    ASSERT_TRUE(QFile::link(resources + "/gone.m4a", resources + "/azure-en-US-JennyNeural.m4a"));
    const QString found = writeClip("azure-en-GB-JennyNeural.m4a", "m4a!");
    writeClip("azure-en-AU-JennyNeural.m4a", "later");
    LogCapture log;
    // The log explains each rejected candidate, and the search stops at the first existing,
    // non-empty file.
    EXPECT_EQ(VoicePreviewLoader::getCachedPreviewURL(voiceOf("Azure", "JennyNeural")),
              QUrl::fromLocalFile(found));
    EXPECT_EQ(
        log.consoleLines(),
        QStringList(
            {"🔍 Looking for voice preview file:", "   Provider: Azure", "   Voice ID: JennyNeural",
             "   Trying filenames: [\"azure-JennyNeural.m4a\", "
             "\"azure-en-US-JennyNeural.m4a\", \"azure-en-GB-JennyNeural.m4a\", "
             "\"azure-en-AU-JennyNeural.m4a\"]",
             "   ✓ Bundle URL found for: azure-JennyNeural.m4a",
             "   Full path: " + resources + "/azure-JennyNeural.m4a", "   File exists: ✅ YES",
             "   File size: 0 bytes", "⚠️ Warning: Voice preview file is empty",
             "   ✓ Bundle URL found for: azure-en-US-JennyNeural.m4a",
             "   Full path: " + resources + "/azure-en-US-JennyNeural.m4a", "   File exists: ❌ NO",
             "⚠️ Bundle URL returned but file doesn't exist at path",
             "   ✓ Bundle URL found for: azure-en-GB-JennyNeural.m4a", "   Full path: " + found,
             "   File exists: ✅ YES", "   File size: 4 bytes",
             "✅ Found valid preview file: azure-en-GB-JennyNeural.m4a"}));
}

TEST_F(VoicePreviewTest, AFailedLookupListsTheClipsThereAre) {
    const Voice alloy = catalogueVoice("alloy");
    {
        LogCapture log;
        EXPECT_EQ(VoicePreviewLoader::getCachedPreviewURL(alloy), std::nullopt);
        // The first four lines are the lookup header, so mid(4) keeps only the failure report;
        // with no .m4a files it says so.
        EXPECT_EQ(log.consoleLines().mid(4),
                  QStringList({"❌ No preview file found for any filename variation",
                               "   Looking in bundle resource path: " + resources,
                               "   ⚠️ No .m4a files found in bundle root"}));
    }
    // Seven clips written out of order. The report lists them sorted, shows five, and sums up the
    // remaining 2.
    for (const char* name : {"g.m4a", "a.m4a", "f.m4a", "b.m4a", "e.m4a", "c.m4a", "d.m4a"}) {
        writeClip(name, "x");
    }
    writeClip("notes.txt", "x");
    // The upper-case extension neither matches openai-alloy.m4a nor counts as an .m4a file; the
    // .txt file is skipped too.
    writeClip("openai-alloy.M4A", "x");
    {
        LogCapture log;
        EXPECT_EQ(VoicePreviewLoader::getCachedPreviewURL(alloy), std::nullopt);
        EXPECT_EQ(log.consoleLines().mid(4),
                  QStringList({"❌ No preview file found for any filename variation",
                               "   Looking in bundle resource path: " + resources,
                               "   Available .m4a files in bundle:", "      - a.m4a",
                               "      - b.m4a", "      - c.m4a", "      - d.m4a", "      - e.m4a",
                               "      ... and 2 more .m4a files"}));
    }
    // With the resource directory missing, the report stops after its first line.
    setEnv("LECTORIA_RESOURCE_DIR", (root() + "/nowhere").toUtf8());
    LogCapture log;
    EXPECT_EQ(VoicePreviewLoader::getCachedPreviewURL(alloy), std::nullopt);
    EXPECT_EQ(log.consoleLines().mid(4),
              QStringList{"❌ No preview file found for any filename variation"});
}

TEST_F(VoicePreviewTest, AClipPlaysAndTheTextIsIgnored) {
    useFakeEngine();
    const QString clip = writeClip("openai-alloy.m4a", "prepared clip");
    LogCapture log;
    // A bundled clip wins, so the text argument is ignored and the server gets no request.
    const QFuture<bool> started =
        VoicePreviewLoader::shared().playPreview(catalogueVoice("alloy"), "Ignored text.");
    // The fake engine reports 2.5 seconds, which shows up in both duration log lines.
    completeLoad(2.5);
    EXPECT_TRUE(resultOf(started));
    EXPECT_EQ(engine->calls(),
              QStringList({"load " + QUrl::fromLocalFile(clip).toString(), "play"}));
    EXPECT_EQ(VoicePreviewLoader::shared().currentPreview(), QUrl::fromLocalFile(clip));
    EXPECT_EQ(server.requestCount(), 0);
    const QStringList lines = log.consoleLines();
    // Everything after the lookup trace is the load-and-play report, compared line by line.
    const qsizetype found = lines.indexOf("✅ Found valid preview file: openai-alloy.m4a");
    ASSERT_GE(found, 0);
    EXPECT_EQ(
        lines.mid(found + 1),
        QStringList({"🎵 Loading cached preview for Alloy",
                     "   📦 Using pre-recorded audio file (preview text parameter ignored)",
                     "🎵 Playing voice preview from: openai-alloy.m4a", "   File path: " + clip,
                     "   File exists: true", "   File size: 13 bytes",
                     "   Player duration: 2.5 seconds", "   Player is playing: false",
                     "   Player volume: 1.0", "✅ Voice preview playing successfully",
                     "   Playing duration: 2.5 seconds"}));

    // Prepared clips stay when the preview stops.
    VoicePreviewLoader::shared().stopPreview();
    // Stopping unloads the engine and clears currentPreview.
    EXPECT_EQ(engine->calls().last(), "unload");
    EXPECT_EQ(VoicePreviewLoader::shared().currentPreview(), std::nullopt);
    EXPECT_TRUE(QFileInfo::exists(clip));
}

TEST_F(VoicePreviewTest, EachProviderNameGetsItsProvider) {
    struct Case {
        QString provider;
        bool keys;
        bool made;
        QStringList lines; // after the "Getting provider" line
    };
    // Provider names match case-insensitively, and "google cloud" maps to Google. Deepgram and
    // Cartesia are made without a key, while an unknown name or a missing OpenAI, Google or Azure
    // key gives nullptr.
    const QList<Case> cases{
        {"OpenAI",
         true,
         true,
         {"✅ OpenAI API key loaded from UserDefaults", "✅ OpenAI provider created successfully"}},
        {"Google",
         true,
         true,
         {"✅ Loaded Google TTS API key from environment",
          "✅ Google provider created successfully"}},
        {"google cloud",
         true,
         true,
         {"✅ Loaded Google TTS API key from environment",
          "✅ Google provider created successfully"}},
        {"AZURE",
         true,
         true,
         {"✅ Loaded Azure API key from environment", "✅ Azure provider created successfully"}},
        {"Deepgram", false, true, {"✅ Deepgram provider created"}},
        {"cartesia", false, true, {"✅ Cartesia provider created"}},
        {"Polly", true, false, {"❌ Unknown provider: Polly"}},
        {"OpenAI",
         false,
         false,
         {"⚠️ No OpenAI API key found in UserDefaults or environment variables",
          "⚠️ OpenAI provider returned nil - check that OPENAI_API_KEY environment variable is "
          "set or API key is configured in settings"}},
        {"Google", false, false, {"⚠️ No Google TTS API key found in environment"}},
        {"Azure", false, false, {"⚠️ No Azure API key found in environment"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.provider.toStdString());
        // Every case starts with no keys, so a key from an earlier case cannot carry over.
        UserDefaults::standard().remove("openai_api_key");
        unsetEnv("GOOGLE_TTS_API_KEY");
        unsetEnv("AZURE_API_KEY");
        if (c.keys) {
            giveKeys();
        }
        LogCapture log;
        const auto provider = VoicePreviewLoader::getProvider(voiceOf(c.provider, "v", "Vox"));
        EXPECT_EQ(provider != nullptr, c.made);
        EXPECT_EQ(log.consoleLines(),
                  QStringList{"🔍 Getting provider for: " + c.provider + " (voice: Vox)"} + c.lines);
    }
    giveKeys();
    // A catalogue Azure voice gets an AzureProvider, here in region eastus.
    const auto azure = std::dynamic_pointer_cast<AzureProvider>(
        VoicePreviewLoader::getProvider(catalogueVoice("en-US-JennyNeural")));
    ASSERT_TRUE(azure);
    EXPECT_EQ(azure->region(), "eastus");
}

TEST_F(VoicePreviewTest, AGeneratedPreviewIsRemovedWhenItEndsStopsOrIsReplaced) {
    useFakeEngine();
    giveKeys();
    // Every OpenAI speech request gets the same fake mp3 body.
    server.on("POST", "/v1/audio/speech", FakeResponse::bytes(200, "ID3 generated mp3"));
    LogCapture log;

    // Played to its end.
    QFuture<bool> started = VoicePreviewLoader::shared().playPreview(catalogueVoice("alloy"));
    completeLoad();
    ASSERT_TRUE(resultOf(started));
    ASSERT_EQ(server.requestCount(), 1);
    // With no text given, the request speaks previewSentence with model tts-1 at speed 1.0.
    EXPECT_EQ(server.requests().first().json().object(),
              QJsonObject({{"model", "tts-1"},
                           {"input", VoicePreviewLoader::previewSentence},
                           {"voice", "alloy"},
                           {"speed", 1.0}}));
    EXPECT_TRUE(log.hasConsoleLine("🌐 Generating preview via API for Alloy"));
    const QString first = VoicePreviewLoader::shared().currentPreview()->toLocalFile();
    // Generated clips go in the app's temporary folder, the one temporaryFiles() watches.
    EXPECT_EQ(QFileInfo(first).absolutePath(), AppPaths::temporary());
    // Reaching the end clears currentPreview at once. The file may be removed later, hence the
    // wait.
    engine->reachEnd();
    EXPECT_EQ(VoicePreviewLoader::shared().currentPreview(), std::nullopt);
    EXPECT_TRUE(waitUntil([&] { return temporaryFiles().isEmpty(); }));

    // Replaced by the next preview, which speaks the given text.
    started = VoicePreviewLoader::shared().playPreview(catalogueVoice("echo"), "Custom words.");
    completeLoad();
    ASSERT_TRUE(resultOf(started));
    EXPECT_EQ(server.requests().last().json().object().value("input"), "Custom words.");
    const QString second = VoicePreviewLoader::shared().currentPreview()->toLocalFile();
    engine->clearCalls();
    // Starting nova while echo plays unloads the engine right away, before any lookup or request.
    started = VoicePreviewLoader::shared().playPreview(catalogueVoice("nova"));
    // The first preview stops before the next one is even looked up.
    EXPECT_EQ(engine->calls(), QStringList{"unload"});
    // The replaced preview's generated file is deleted as well.
    EXPECT_TRUE(waitUntil([&] { return !QFileInfo::exists(second); }));
    completeLoad();
    ASSERT_TRUE(resultOf(started));

    // Stopped.
    const QString third = VoicePreviewLoader::shared().currentPreview()->toLocalFile();
    EXPECT_TRUE(QFileInfo::exists(third));
    // Stopping removes the generated file that was playing.
    VoicePreviewLoader::shared().stopPreview();
    EXPECT_TRUE(waitUntil([&] { return temporaryFiles().isEmpty(); }));
}

TEST_F(VoicePreviewTest, AustralianVoicesAreGeneratedByAzure) {
    useFakeEngine();
    giveKeys();
    // en-AU voices have no bundled clip here, so the Azure endpoint generates them.
    server.on("POST", "/cognitiveservices/v1", FakeResponse::bytes(200, "ID3 mp3"));
    const QFuture<bool> started =
        VoicePreviewLoader::shared().playPreview(catalogueVoice("en-AU-NatashaNeural"));
    completeLoad();
    EXPECT_TRUE(resultOf(started));
    ASSERT_EQ(server.requestCount(), 1);
    // The SSML body names the regional voice and uses the default prosody rate.
    EXPECT_TRUE(server.requests().first().body.contains("name='en-AU-NatashaNeural'"));
    EXPECT_TRUE(server.requests().first().body.contains("<prosody rate='default'>"));
}

TEST_F(VoicePreviewTest, FailuresEndInFalseAndALogLine) {
    useFakeEngine();
    const QString missing = root() + "/missing.mp3";
    const QString empty = writeClip("empty.mp3", {});
    const QString broken = writeClip("broken.mp3", "not audio");
    struct Case {
        const char* what;
        std::function<QFuture<bool>()> start;
        QStringList lastLines;
    };
    // Each case must end in false. Only the trailing log lines are compared, counted from the end,
    // so earlier lookup lines do not matter.
    const QList<Case> cases{
        {"no Google key",
         [] { return VoicePreviewLoader::shared().playPreview(catalogueVoice("en-US-Neural2-C")); },
         {"⚠️ No Google TTS API key found in environment",
          "❌ No provider available for Google"}},
        {"unknown provider",
         [] { return VoicePreviewLoader::shared().playPreview(voiceOf("Polly", "Joanna")); },
         {"❌ Unknown provider: Polly", "❌ No provider available for Polly"}},
        {"refused key",
         [] { return VoicePreviewLoader::shared().playPreview(catalogueVoice("onyx")); },
         {"❌ Failed to generate preview: Invalid or missing API key",
          "   The OpenAI API key was refused. Check the key in the OPENAI_API_KEY environment "
          "variable or in your keyring (service com.lectoria.app, account openai_api_key)."}},
        {"missing file",
         [missing] {
             return VoicePreviewLoader::shared().playFromFile(QUrl::fromLocalFile(missing));
         },
         {"   File exists: false", "❌ Cannot play: File does not exist at path"}},
        {"empty file",
         [empty] { return VoicePreviewLoader::shared().playFromFile(QUrl::fromLocalFile(empty)); },
         {"   File size: 0 bytes", "❌ Cannot play: File is empty (0 bytes)"}},
    };
    // A wrong OpenAI key with a 401 reply lets the provider be made but makes generation fail,
    // which the onyx case reports.
    UserDefaults::standard().set("openai_api_key", "wrong-key");
    server.on("POST", "/v1/audio/speech", FakeResponse::text(401, "no"));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LogCapture log;
        EXPECT_FALSE(resultOf(c.start()));
        EXPECT_EQ(log.consoleLines().mid(log.consoleLines().size() - c.lastLines.size()),
                  c.lastLines);
    }
    // None of these failures got as far as the engine.
    EXPECT_FALSE(engine->isLoaded());
    // A bundled or given file is never deleted on failure.
    EXPECT_TRUE(QFileInfo::exists(empty)) << "only generated files are removed";

    // The engine cannot play the file.
    LogCapture log;
    // The broken file exists and is not empty, so the failure can only come from the engine's load
    // error.
    const QFuture<bool> started =
        VoicePreviewLoader::shared().playFromFile(QUrl::fromLocalFile(broken));
    ASSERT_TRUE(waitUntil([&] { return engine->isLoaded(); }));
    engine->failLoad("Could not determine type of stream.");
    EXPECT_FALSE(resultOf(started));
    EXPECT_EQ(log.consoleLines().mid(log.consoleLines().size() - 2),
              QStringList({"❌ Failed to play cached preview: Could not determine type of stream.",
                           "   File URL: " + broken}));
    // A failed load leaves no current preview and no generated file behind.
    EXPECT_EQ(VoicePreviewLoader::shared().currentPreview(), std::nullopt);
    EXPECT_TRUE(temporaryFiles().isEmpty());
}

// What stops a preview before anything is sent, as the user reads it.
QString whyNot(const QFuture<bool>& preview) {
    // result() rethrows the exception stored in the future. A VoicePreviewError gives its
    // user-facing description, and any other exception a fixed placeholder.
    try {
        preview.result();
    } catch (const VoicePreviewError& error) {
        return error.description();
    } catch (...) {
        return "another failure";
    }
    return "no failure";
}

TEST_F(VoicePreviewTest, AVoiceWithoutAKeySaysWhichKeyItNeeds) {
    useFakeEngine();
    // The keyring holds an OpenAI key but is locked, and neither user defaults nor the environment
    // has one.
    FakeSecretStore& keyring = FakeSecretStore::install();
    keyring.store("openai_api_key", "kc-key");
    keyring.setLocked(true);
    UserDefaults::standard().remove("openai_api_key");
    const struct {
        const char* voice;
        QString why;
    } cases[] = {
        {"en-US-JennyNeural", "Previews of Azure voices need AZURE_API_KEY."},
        {"en-US-Neural2-C", "Previews of Google voices need GOOGLE_TTS_API_KEY."},
        // The keyring was asked to unlock and stayed locked.
        {"alloy", OpenAIError::keyringLocked().description()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.voice);
        const QFuture<bool> preview =
            VoicePreviewLoader::shared().playPreview(catalogueVoice(c.voice));
        ASSERT_TRUE(finish(preview));
        EXPECT_EQ(whyNot(preview), c.why);
    }
    // Only the OpenAI voice uses the keyring, and it asks to unlock it once.
    EXPECT_EQ(keyring.unlockRequests(), 1);
    // Every case fails before a request is sent.
    EXPECT_EQ(server.requestCount(), 0);
}

// A key that cannot be sent is said as such, naming where it is set, rather
// than as a missing one; nothing is sent.
TEST_F(VoicePreviewTest, AKeyThatCannotBeSentSaysWhereItIsSet) {
    useFakeEngine();
    FakeSecretStore& keyring = FakeSecretStore::install();
    // Each key holds a character that cannot go in an HTTP header: CR and LF here, LF for Azure,
    // DEL for Google.
    keyring.store("openai_api_key", "kc-key\r\nX-Injected: yes");
    UserDefaults::standard().remove("openai_api_key");
    setEnv("AZURE_API_KEY", "azure\nkey");
    setEnv("GOOGLE_TTS_API_KEY", "google\x7fkey");
    const struct {
        const char* voice;
        QString place;
    } cases[] = {
        {"en-US-JennyNeural", "the AZURE_API_KEY environment variable"},
        {"en-US-Neural2-C", "the GOOGLE_TTS_API_KEY environment variable"},
        {"alloy", "your keyring"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.voice);
        const QFuture<bool> preview =
            VoicePreviewLoader::shared().playPreview(catalogueVoice(c.voice));
        ASSERT_TRUE(finish(preview));
        const QString why = whyNot(preview);
        // The error names where the key is set but never repeats the key's bad characters.
        EXPECT_TRUE(why.contains(c.place)) << why.toStdString();
        EXPECT_FALSE(why.contains("key\r") || why.contains("\nkey") || why.contains("\x7f"));
    }
    EXPECT_EQ(server.requestCount(), 0);
}

// The keyring, where the README stores the key, serves previews as it serves
// speech; the key set later is found without a restart.
TEST_F(VoicePreviewTest, OpenAIPreviewsUseTheKeySpeechUses) {
    useFakeEngine();
    FakeSecretStore& keyring = FakeSecretStore::install();
    UserDefaults::standard().remove("openai_api_key");
    server.on("POST", "/v1/audio/speech", FakeResponse::bytes(200, "ID3 generated mp3"));

    // With no key anywhere, the error names OPENAI_API_KEY and nothing is sent.
    QFuture<bool> preview = VoicePreviewLoader::shared().playPreview(catalogueVoice("nova"));
    ASSERT_TRUE(finish(preview));
    EXPECT_TRUE(whyNot(preview).startsWith("Previews of OpenAI voices need OPENAI_API_KEY"));
    EXPECT_EQ(server.requestCount(), 0);

    // A key stored afterwards is read by the next preview and sent as a Bearer token.
    keyring.store("openai_api_key", "kc-key");
    preview = VoicePreviewLoader::shared().playPreview(catalogueVoice("nova"));
    completeLoad();
    EXPECT_TRUE(resultOf(preview));
    ASSERT_EQ(server.requestCount(), 1);
    EXPECT_EQ(server.requests().first().header("Authorization"), "Bearer kc-key");
}

TEST_F(VoicePreviewTest, StopPreviewDropsPreviewsStillBeingMade) {
    useFakeEngine();
    giveKeys();
    // The reply is held back 300 ms, so stopPreview arrives while the request is still open.
    server.on("POST", "/v1/audio/speech", FakeResponse::bytes(200, "ID3 late mp3").after(300));
    const QFuture<bool> started = VoicePreviewLoader::shared().playPreview(catalogueVoice("alloy"));
    ASSERT_TRUE(server.waitForRequests(1));
    VoicePreviewLoader::shared().stopPreview();
    // The dropped preview resolves to false, never reaches the engine, and leaves no file.
    EXPECT_FALSE(resultOf(started));
    EXPECT_FALSE(engine->isLoaded());
    EXPECT_TRUE(waitUntil([&] { return temporaryFiles().isEmpty(); }));
}

TEST_F(VoicePreviewTest, AGeneratedPreviewGoesWithTheLoader) {
    useFakeEngine();
    giveKeys();
    server.on("POST", "/v1/audio/speech", FakeResponse::bytes(200, "ID3 generated mp3"));
    const QFuture<bool> started = VoicePreviewLoader::shared().playPreview(catalogueVoice("alloy"));
    completeLoad();
    ASSERT_TRUE(resultOf(started));
    ASSERT_EQ(temporaryFiles().size(), 1);
    // Destroying the singletons deletes the generated file that is still current.
    Singletons::destroyAll();
    EXPECT_TRUE(temporaryFiles().isEmpty());
}

TEST_F(VoicePreviewTest, CallsFromOtherThreadsUseThePlayerOnTheGuiThread) {
    useFakeEngine();
    writeClip("openai-alloy.m4a", "clip");
    QFuture<bool> started;
    // playPreview is called from a pool thread; loadThreads shows where the engine was driven.
    QtConcurrent::run([&started] {
        started = VoicePreviewLoader::shared().playPreview(catalogueVoice("alloy"));
    }).waitForFinished();
    completeLoad();
    EXPECT_TRUE(resultOf(started));
    // stopPreview from another thread still unloads the engine, which the wait below confirms.
    QtConcurrent::run([] { VoicePreviewLoader::shared().stopPreview(); }).waitForFinished();
    EXPECT_TRUE(waitUntil([&] { return !engine->isLoaded(); }));
    // Exactly one load happened, on the thread the test runs on.
    EXPECT_EQ(engine->loadThreads, QList<QThread*>{QThread::currentThread()});
}

TEST_F(VoicePreviewTest, AGeneratedMp3PlaysThroughGStreamer) {
    // A real GStreamer pipeline plays into a fakesink synced to the clock, so the real mp3 decodes
    // with no sound device.
    setEnv("LECTORIA_AUDIO_SINK", "fakesink sync=true");
    giveKeys();
    QFile mp3(QStringLiteral(LECTORIA_TESTS_DIR "/data/audio/speech-3s.mp3"));
    ASSERT_TRUE(mp3.open(QIODevice::ReadOnly));
    server.on("POST", "/v1/audio/speech", FakeResponse::bytes(200, mp3.readAll(), "audio/mpeg"));
    LogCapture log;
    EXPECT_TRUE(
        resultOf(VoicePreviewLoader::shared().playPreview(catalogueVoice("shimmer")), 20000));
    EXPECT_TRUE(log.hasConsoleLine("✅ Voice preview playing successfully"));
    ASSERT_TRUE(VoicePreviewLoader::shared().currentPreview());
    VoicePreviewLoader::shared().stopPreview();
    EXPECT_TRUE(waitUntil([&] { return temporaryFiles().isEmpty(); }));
}

} // namespace
