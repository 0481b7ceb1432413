/*
 * Plays a voice's preview: it first looks for a prepared .m4a clip in the resource folder under
 * several candidate names, and failing that asks the voice's speech provider to generate an MP3,
 * then plays the file through an AudioEngine. All starting and stopping happens on the GUI thread;
 * onGuiThread moves work there. Shared counters keep late results from acting: m_requests tags
 * each preview, m_cancels is bumped by stopPreview, and m_stops by stopCurrent. m_loading holds
 * the file waiting for the engine's ready signal, and m_sounding the file playing; generated files
 * are removed once replaced, finished or failed. Each returned future ends true when playback
 * started, false otherwise, or with a VoicePreviewError when a key is missing.
 */
#include "services/speech/VoicePreviewLoader.h"

#include "core/Async.h"
#include "core/Log.h"
#include "core/MainThread.h"
#include "core/Singletons.h"
#include "platform/AudioEngine.h"
#include "platform/Preferences.h"
#include "services/configuration/ResourceBundle.h"
#include "services/speech/OpenAIKey.h"
#include "services/speech/TTSCacheService.h"
#include "services/speech/providers/AzureProvider.h"
#include "services/speech/providers/CartesiaProvider.h"
#include "services/speech/providers/DeepgramProvider.h"
#include "services/speech/providers/GoogleProvider.h"
#include "services/speech/providers/OpenAIProvider.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QtConcurrent>

#include <utility>

namespace {

// The region of the Azure voices' service.
const QString azureRegion = QStringLiteral("eastus");

// Seconds and volume in the log use the same number format as the cache's speed text.
QString decimal(double value) {
    return TTSCacheService::speedText(value);
}

// The names as a bracketed, quoted list: ["a.m4a", "b.m4a"].
QString quotedList(const QStringList& names) {
    // An empty list gives "[]".
    QStringList quoted;
    for (const QString& name : names) {
        quoted.append(u'"' + name + u'"');
    }
    return u'[' + quoted.join(QStringLiteral(", ")) + u']';
}

// Every path that ends a preview without an error comes through here, so the caller's future
// always gets a value before it finishes.
void resolve(const std::shared_ptr<QPromise<bool>>& promise, bool started) {
    promise->addResult(started);
    promise->finish();
}

// Hands an ended preview's flag, or its failure, on to the promise.
void forward(QFuture<bool> ended, const std::shared_ptr<QPromise<bool>>& promise) {
    try {
        // The wait is there to rethrow a stored exception into this catch, so the error reaches
        // the outer promise instead of a false.
        ended.waitForFinished(); // rethrows a failure
    } catch (...) {
        promise->setException(std::current_exception());
        promise->finish();
        return;
    }
    // A future that ended with no result, such as a cancelled one, counts as not started.
    resolve(promise, ended.resultCount() > 0 && ended.result());
}

// Generated previews are ours to remove; prepared clips never are.
void discard(const QUrl& file, bool generated) {
    // The removal runs on a worker so the GUI thread never waits on the disk; the path is copied
    // into the task and its result is ignored.
    if (generated) {
        const QString path = file.toLocalFile();
        (void)QtConcurrent::run([path] { QFile::remove(path); });
    }
}

// Lists the .m4a files of the resource folder, to help whoever wonders why
// no clip was found.
void logAvailableClips() {
    const QString folder = ResourceBundle::mainResourceDirectory();
    // Without a resource folder there is nothing to list and nothing is logged.
    if (folder.isEmpty()) {
        return;
    }
    Log::debug(Log::Area::speech, QStringLiteral("   Looking in bundle resource path: ") + folder);
    const QDir dir(folder);
    if (!dir.exists() || !dir.isReadable()) {
        Log::debug(Log::Area::speech,
                   QStringLiteral("   ⚠️ Could not read bundle resource directory"));
        return;
    }
    QStringList clips;
    // Hidden and system entries are included and sorted by name, so the five shown are the first
    // in alphabetical order.
    const QStringList entries = dir.entryList(
        QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System, QDir::Name);
    for (const QString& entry : entries) {
        if (entry.endsWith(QStringLiteral(".m4a"))) {
            clips.append(entry);
        }
    }
    if (clips.isEmpty()) {
        Log::debug(Log::Area::speech,
                   QStringLiteral("   ⚠️ No .m4a files found in bundle root"));
        return;
    }
    Log::debug(Log::Area::speech, QStringLiteral("   Available .m4a files in bundle:"));
    for (const QString& clip : clips.mid(0, 5)) {
        Log::debug(Log::Area::speech, QStringLiteral("      - ") + clip);
    }
    // With 8 clips, five names are logged followed by "... and 3 more .m4a files".
    if (clips.size() > 5) {
        Log::debug(Log::Area::speech, QStringLiteral("      ... and ") +
                                          QString::number(clips.size() - 5) +
                                          QStringLiteral(" more .m4a files"));
    }
}

} // namespace

VoicePreviewLoader& VoicePreviewLoader::shared() {
    return Singletons::get<VoicePreviewLoader>();
}

VoicePreviewLoader::VoicePreviewLoader() = default;

VoicePreviewLoader::~VoicePreviewLoader() {
    // Nothing the engine says while it shuts down reaches a half-gone loader.
    if (m_engine) {
        // Disconnecting first keeps the engine's signals during its reset from calling handlers on
        // a loader being destroyed.
        m_engine->disconnect(this);
        m_engine.reset();
    }
    // No worker may outlive the loader's files: remove them here and now.
    if (m_loading) {
        if (m_loading->generated) {
            // Removed synchronously rather than through discard, whose background task could
            // outlive the loader.
            QFile::remove(m_loading->file.toLocalFile());
        }
        // A caller still waiting on the loading preview gets false rather than a future that never
        // ends.
        resolve(m_loading->promise, false);
    }
    // The sounding preview's promise was already resolved when it started, so only its file is
    // left to remove.
    if (m_sounding && m_sounding->generated) {
        QFile::remove(m_sounding->file.toLocalFile());
    }
}

void VoicePreviewLoader::setEngine(std::unique_ptr<AudioEngine> engine) {
    // Stopping first unloads the old engine and resolves any pending load with false before that
    // engine is replaced and destroyed.
    stopCurrent();
    m_engine = std::move(engine);
    connectEngine();
}

AudioEngine& VoicePreviewLoader::engine() {
    // The default engine is made on first use and connected once, right after it is made.
    if (!m_engine) {
        m_engine = AudioEngine::makeDefault();
        connectEngine();
    }
    return *m_engine;
}

void VoicePreviewLoader::connectEngine() {
    if (!m_engine) {
        return;
    }
    // The loader is the receiver, so these connections go away with it; setEngine connects each
    // new engine the same way.
    connect(m_engine.get(), &AudioEngine::ready, this, &VoicePreviewLoader::handleReady);
    connect(m_engine.get(), &AudioEngine::failed, this, &VoicePreviewLoader::handleFailed);
    connect(m_engine.get(), &AudioEngine::finished, this, &VoicePreviewLoader::handleFinished);
}

std::optional<QUrl> VoicePreviewLoader::currentPreview() const {
    return m_sounding ? std::optional<QUrl>(m_sounding->file) : std::nullopt;
}

std::optional<Voice> VoicePreviewLoader::previewingVoice() const {
    return m_previewing ? std::optional<Voice>(m_previewing->voice) : std::nullopt;
}

void VoicePreviewLoader::setPreviewing(std::optional<Previewing> previewing) {
    // Only presence, voice or the sounding flag counts as a change; a new request number for the
    // same voice, still loading, emits nothing.
    const bool changed = previewing.has_value() != m_previewing.has_value() ||
                         (previewing && (previewing->voice != m_previewing->voice ||
                                         previewing->sounding != m_previewing->sounding));
    m_previewing = std::move(previewing);
    if (changed) {
        emit previewingChanged();
    }
}

void VoicePreviewLoader::settlePreview(quint64 request, bool started) {
    // Results of an older request are ignored, so a slow earlier preview cannot change the state
    // of a newer one.
    if (!m_previewing || m_previewing->request != request) {
        return; // a later preview was asked for meanwhile
    }
    // Started but no longer sounding means the clip already ended, so the state is cleared.
    if (started && m_sounding) {
        Previewing sounding = *m_previewing;
        sounding.sounding = true;
        setPreviewing(sounding);
        return;
    }
    // Failed, stopped, or already over.
    setPreviewing(std::nullopt);
}

void VoicePreviewLoader::endSoundingPreview() {
    // Clearing only a sounding state lets stopCurrent end the old sound without wiping a new
    // preview still loading, which playPreview sets before it stops the current one.
    if (m_previewing && m_previewing->sounding) {
        setPreviewing(std::nullopt);
    }
}

template <typename Start> QFuture<bool> VoicePreviewLoader::onGuiThread(Start start) {
    // On the GUI thread the work starts at once; elsewhere it is posted there, and the returned
    // future stays pending until the posted work's future ends, taking over its value or
    // exception.
    if (MainThread::isCurrent()) {
        return start();
    }
    auto promise = std::make_shared<QPromise<bool>>();
    promise->start();
    MainThread::post(this, [this, promise, start] {
        continueOn(start(), this, [promise](QFuture<bool> ended) { forward(ended, promise); });
    });
    return promise->future();
}

// --- Starting and stopping ---

QFuture<bool> VoicePreviewLoader::playPreview(const Voice& voice,
                                              const std::optional<QString>& previewText) {
    return onGuiThread([this, voice, previewText] {
        // Each call gets a new request number, and the previewing state is set before stopCurrent
        // so that endSoundingPreview leaves it in place.
        const quint64 request = ++m_requests;
        setPreviewing(Previewing{voice, request, false});
        stopCurrent();
        // Taken after stopCurrent, so only a later stopPreview makes this preview give up; a newer
        // playPreview does not, and instead wins through the request check and startLoading.
        const quint64 cancels = m_cancels;
        auto promise = std::make_shared<QPromise<bool>>();
        promise->start();
        // The clip lookup touches the disk, so it runs on a worker and its result comes back to
        // the GUI thread.
        const auto lookup = QtConcurrent::run([voice] { return getCachedPreviewURL(voice); });
        continueOn(
            lookup, this,
            [this, voice, previewText, cancels, request, promise](const std::optional<QUrl>& clip) {
                // A stop arrived during the lookup: nothing is played and the future ends with
                // false.
                if (m_cancels != cancels) {
                    settlePreview(request, false);
                    resolve(promise, false);
                    return;
                }
                QFuture<bool> started;
                if (clip) {
                    Log::info(Log::Area::speech,
                              QStringLiteral("🎵 Loading cached preview for ") + voice.name);
                    Log::debug(
                        Log::Area::speech,
                        QStringLiteral(
                            "   📦 Using pre-recorded audio file (preview text parameter ignored)"));
                    // Prepared clips are passed as not generated, so they are never removed.
                    started = playFile(*clip, false);
                } else {
                    Log::info(Log::Area::speech,
                              QStringLiteral("🌐 Generating preview via API for ") + voice.name);
                    started = generateAndPlayPreview(voice, previewText);
                }
                continueOn(started, this, [this, request, promise](QFuture<bool> ended) {
                    // A failure counts as not started for the previewing state, while forward
                    // still passes the exception itself on to the caller.
                    settlePreview(request, valueOf(ended).value_or(false));
                    forward(ended, promise);
                });
            });
        return promise->future();
    });
}

void VoicePreviewLoader::stopPreview() {
    // Called from another thread, the stop is reposted to the GUI thread and this call returns
    // before it takes effect.
    if (!MainThread::isCurrent()) {
        MainThread::post(this, [this] { stopPreview(); });
        return;
    }
    // The bump makes pending lookups and generations started before this point drop their results.
    ++m_cancels;
    stopCurrent();
    setPreviewing(std::nullopt);
}

void VoicePreviewLoader::stopCurrent() {
    // The bump makes a file check still running in playFile give up once it returns.
    ++m_stops;
    if (auto loading = std::exchange(m_loading, std::nullopt)) {
        discard(loading->file, loading->generated);
        resolve(loading->promise, false);
    }
    if (auto sounding = std::exchange(m_sounding, std::nullopt)) {
        discard(sounding->file, sounding->generated);
    }
    // Unloading only a loaded engine keeps this from making the default engine or unloading twice.
    if (m_engine && m_engine->isLoaded()) {
        m_engine->unload();
    }
    endSoundingPreview();
}

// --- Clips ---

QStringList VoicePreviewLoader::previewFileNames(const Voice& voice) {
    // The first name always uses the lower-cased provider and the id, for example
    // "azure-JennyNeural.m4a"; for Azure this is followed by "azure-en-US-JennyNeural.m4a", then
    // the en-GB and en-AU forms.
    const QString provider = voice.provider.toLower();
    QStringList names{provider + u'-' + voice.id + QStringLiteral(".m4a")};
    // Ids that already begin with a locale such as "en-US-" get only the first name.
    static const QRegularExpression locale(QStringLiteral("^[a-z]{2}-[A-Z]{2}-"));
    if (locale.match(voice.id).hasMatch()) {
        return names;
    }
    QStringList locales;
    QString prefix;
    if (provider == QLatin1String("azure")) {
        prefix = QStringLiteral("azure-");
        locales = {QStringLiteral("en-US-"), QStringLiteral("en-GB-"), QStringLiteral("en-AU-")};
    } else if (provider == QLatin1String("google") || provider == QLatin1String("google cloud")) {
        prefix = QStringLiteral("google-");
        locales = {QStringLiteral("en-US-"), QStringLiteral("en-GB-")};
    }
    for (const QString& variant : locales) {
        names.append(prefix + variant + voice.id + QStringLiteral(".m4a"));
    }
    return names;
}

std::optional<QUrl> VoicePreviewLoader::getCachedPreviewURL(const Voice& voice) {
    const QStringList candidates = previewFileNames(voice);
    Log::info(Log::Area::speech, QStringLiteral("🔍 Looking for voice preview file:"));
    Log::debug(Log::Area::speech, QStringLiteral("   Provider: ") + voice.provider);
    Log::debug(Log::Area::speech, QStringLiteral("   Voice ID: ") + voice.id);
    Log::debug(Log::Area::speech, QStringLiteral("   Trying filenames: ") + quotedList(candidates));

    const QString folder = ResourceBundle::mainResourceDirectory();
    // The candidates are tried in order and the first existing, non-empty file wins; with no
    // resource folder none is tried.
    for (const QString& candidate : candidates) {
        if (folder.isEmpty()) {
            break;
        }
        const QString path = folder + u'/' + candidate;
        const QFileInfo info(path);
        // A dangling link still names a resource, one whose file is gone.
        if (!info.exists() && !info.isSymLink()) {
            continue;
        }
        Log::debug(Log::Area::speech, QStringLiteral("   ✓ Bundle URL found for: ") + candidate);
        Log::debug(Log::Area::speech, QStringLiteral("   Full path: ") + path);
        Log::debug(Log::Area::speech,
                   QStringLiteral("   File exists: ") +
                       (info.exists() ? QStringLiteral("✅ YES") : QStringLiteral("❌ NO")));
        if (!info.exists()) {
            Log::warning(
                Log::Area::speech,
                QStringLiteral("⚠️ Bundle URL returned but file doesn't exist at path"));
            continue;
        }
        Log::debug(Log::Area::speech, QStringLiteral("   File size: ") +
                                          QString::number(info.size()) + QStringLiteral(" bytes"));
        // An empty clip is passed over so that a later candidate can still be used.
        if (info.size() == 0) {
            Log::warning(Log::Area::speech,
                         QStringLiteral("⚠️ Warning: Voice preview file is empty"));
            continue;
        }
        Log::info(Log::Area::speech, QStringLiteral("✅ Found valid preview file: ") + candidate);
        return QUrl::fromLocalFile(path);
    }
    Log::error(Log::Area::speech,
               QStringLiteral("❌ No preview file found for any filename variation"));
    logAvailableClips();
    return std::nullopt;
}

// --- Playing ---

QFuture<bool> VoicePreviewLoader::playFromFile(const QUrl& file) {
    // Files passed in from outside are treated as not generated, so they are never removed.
    return onGuiThread([this, file] { return playFile(file, false); });
}

QFuture<bool> VoicePreviewLoader::playFile(const QUrl& file, bool generated) {
    const QString path = file.toLocalFile();
    Log::info(Log::Area::speech,
              QStringLiteral("🎵 Playing voice preview from: ") + file.fileName());
    Log::debug(Log::Area::speech, QStringLiteral("   File path: ") + path);
    // Recorded before the file check, so a stop during the check is noticed when it returns.
    const quint64 stops = m_stops;
    auto promise = std::make_shared<QPromise<bool>>();
    promise->start();
    // The stat runs on a worker; the continuation runs on the GUI thread, where the loader's state
    // may be changed.
    const auto checked = QtConcurrent::run([path] {
        const QFileInfo info(path);
        return std::pair<bool, qint64>(info.exists(), info.size());
    });
    continueOn(
        checked, this, [this, file, generated, stops, promise](std::pair<bool, qint64> stat) {
            const auto [exists, size] = stat;
            Log::debug(Log::Area::speech, QStringLiteral("   File exists: ") + Log::flag(exists));
            // A missing file has nothing to remove, so only the future is resolved.
            if (!exists) {
                Log::error(Log::Area::speech,
                           QStringLiteral("❌ Cannot play: File does not exist at path"));
                resolve(promise, false);
                return;
            }
            Log::debug(Log::Area::speech, QStringLiteral("   File size: ") + QString::number(size) +
                                              QStringLiteral(" bytes"));
            if (size == 0) {
                Log::error(Log::Area::speech,
                           QStringLiteral("❌ Cannot play: File is empty (0 bytes)"));
                discard(file, generated);
                resolve(promise, false);
                return;
            }
            // The stop check comes after the existence and size checks, so a missing or empty file
            // reports its own error even when the preview was stopped.
            if (m_stops != stops) { // stopped while the file was being checked
                discard(file, generated);
                resolve(promise, false);
                return;
            }
            // The promise is handed on and is resolved later by handleReady or handleFailed, or
            // with false by a stop.
            startLoading(file, generated, promise);
        });
    return promise->future();
}

void VoicePreviewLoader::startLoading(const QUrl& file, bool generated,
                                      std::shared_ptr<QPromise<bool>> promise) {
    // The last preview to reach its file is the one that sounds.
    if (auto loading = std::exchange(m_loading, std::nullopt)) {
        discard(loading->file, loading->generated);
        resolve(loading->promise, false);
    }
    if (auto sounding = std::exchange(m_sounding, std::nullopt)) {
        discard(sounding->file, sounding->generated);
        endSoundingPreview();
    }
    // m_loading is in place before load, so a ready or failed signal finds this file whether it
    // arrives during load or afterwards.
    m_loading = Loading{file, generated, std::move(promise)};
    engine().load(file);
}

void VoicePreviewLoader::handleReady() {
    // A ready signal with nothing loading, such as one arriving after a stop, is ignored.
    if (!m_loading) {
        return;
    }
    // The loading entry is taken out before playing, so a failed signal raised during play does
    // not resolve this promise a second time.
    const Loading loading = *std::exchange(m_loading, std::nullopt);
    AudioEngine& player = engine();
    Log::debug(Log::Area::speech, QStringLiteral("   Player duration: ") +
                                      decimal(player.duration()) + QStringLiteral(" seconds"));
    Log::debug(Log::Area::speech,
               QStringLiteral("   Player is playing: ") + Log::flag(player.rate() > 0.0));
    Log::debug(Log::Area::speech, QStringLiteral("   Player volume: ") + decimal(player.volume()));
    player.play();
    // A positive rate after play is the only test of success; the file then becomes the sounding
    // one and the future ends with true.
    if (player.rate() > 0.0) {
        m_sounding = Sounding{loading.file, loading.generated};
        Log::info(Log::Area::speech, QStringLiteral("✅ Voice preview playing successfully"));
        Log::debug(Log::Area::speech, QStringLiteral("   Playing duration: ") +
                                          decimal(player.duration()) + QStringLiteral(" seconds"));
        resolve(loading.promise, true);
        return;
    }
    Log::error(Log::Area::speech, QStringLiteral("❌ AVAudioPlayer.play() returned false for: ") +
                                      loading.file.fileName());
    Log::debug(Log::Area::speech, QStringLiteral("   Player duration after failed play: ") +
                                      decimal(player.duration()) + QStringLiteral(" seconds"));
    Log::debug(Log::Area::speech, QStringLiteral("   Player is playing after failed play: ") +
                                      Log::flag(player.rate() > 0.0));
    Log::debug(Log::Area::speech, QStringLiteral("   Player current time: ") +
                                      decimal(player.position()) + QStringLiteral(" seconds"));
    if (player.duration() == 0.0) {
        Log::debug(
            Log::Area::speech,
            QStringLiteral(
                "   ⚠️ Player reports 0 duration - file may be corrupt or unsupported format"));
    }
    // After a failed play the file is unloaded and, if generated, removed before the future ends
    // with false.
    player.unload();
    discard(loading.file, loading.generated);
    resolve(loading.promise, false);
}

void VoicePreviewLoader::handleFailed(const QString& message) {
    // A failure while loading ends that preview with false; one while sounding ends the sound;
    // with neither, nothing happens.
    if (auto loading = std::exchange(m_loading, std::nullopt)) {
        Log::error(Log::Area::speech,
                   QStringLiteral("❌ Failed to play cached preview: ") + message);
        Log::debug(Log::Area::speech,
                   QStringLiteral("   File URL: ") + loading->file.toLocalFile());
        discard(loading->file, loading->generated);
        resolve(loading->promise, false);
    } else if (auto sounding = std::exchange(m_sounding, std::nullopt)) {
        discard(sounding->file, sounding->generated);
        endSoundingPreview();
    }
}

void VoicePreviewLoader::handleFinished() {
    // A natural end unloads the engine, removes a generated file and clears the sounding state;
    // with nothing sounding it does nothing.
    if (auto sounding = std::exchange(m_sounding, std::nullopt)) {
        engine().unload();
        discard(sounding->file, sounding->generated);
        endSoundingPreview();
    }
}

// --- Generating ---

QFuture<bool> VoicePreviewLoader::generateAndPlayPreview(const Voice& voice,
                                                         const std::optional<QString>& text) {
    return onGuiThread([this, voice, text] {
        const quint64 cancels = m_cancels;
        auto promise = std::make_shared<QPromise<bool>>();
        promise->start();
        auto speak = [this, voice, text, cancels,
                      promise](const std::shared_ptr<TTSProvider>& provider) {
            // Without preview text the shared preview sentence is spoken; previews always use
            // speed 1.0 and pass the voice's id.
            whenFinishedAs<TTSProviderError>(
                provider->generateSpeech(text.value_or(previewSentence), voice.id, 1.0), this,
                [this, cancels, promise](const QUrl& file) {
                    // The speech was generated but a stop came in meanwhile, so the new file is
                    // removed and nothing plays.
                    if (m_cancels != cancels) {
                        discard(file, true);
                        resolve(promise, false);
                        return;
                    }
                    continueOn(playFile(file, true), this,
                               [promise](QFuture<bool> ended) { forward(ended, promise); });
                },
                [promise](const TTSProviderError& error) {
                    // An unusable key becomes the caller's error, like a missing one; every other
                    // failure is only logged and ends with false.
                    if (error.kind() == TTSProviderError::Kind::unusableKey) {
                        // Said where the key is set, as a missing one is.
                        promise->setException(VoicePreviewError(error.description()));
                        promise->finish();
                        return;
                    }
                    Log::error(Log::Area::speech, QStringLiteral("❌ Failed to generate preview: ") +
                                                      error.description());
                    if (const QString advice = error.advice(); !advice.isEmpty()) {
                        Log::debug(Log::Area::speech, QStringLiteral("   ") + advice);
                    }
                    resolve(promise, false);
                },
                &TTSProviderError::fileError);
        };
        auto missingKey = [promise](const QString& why) {
            promise->setException(VoicePreviewError(why));
            promise->finish();
        };
        // The OpenAI key is fetched asynchronously, so the future is returned at once and settled
        // when the key or its error arrives.
        if (voice.provider.toLower() == QLatin1String("openai")) {
            // The key speech uses, wherever it is kept; a locked keyring is
            // asked to unlock.
            whenFinishedAs<OpenAIError>(
                OpenAIKey::shared().apiKey(), this,
                [speak](const QString& key) { speak(OpenAIProvider::withKey(key)); },
                [voice, missingKey](const OpenAIError& error) {
                    Log::warning(Log::Area::speech,
                                 QStringLiteral("⚠️ No OpenAI API key for the preview of ") +
                                     voice.name);
                    // A locked keyring or an unusable key keeps its own message; any other key
                    // failure gets the general missing-key text.
                    const bool keySays = error.kind() == OpenAIError::Kind::keyringLocked ||
                                         error.kind() == OpenAIError::Kind::unusableKey;
                    missingKey(keySays ? error.description() : missingKeyText(voice));
                },
                [](const QString& message) { return OpenAIError::networkError(message); });
            return promise->future();
        }
        const std::shared_ptr<TTSProvider> provider = getProvider(voice);
        if (!provider) {
            Log::error(Log::Area::speech,
                       QStringLiteral("❌ No provider available for ") + voice.provider);
            // A known provider without a usable provider object is taken as lacking its key; an
            // unknown provider simply ends with false.
            if (keyName(voice.provider)) {
                missingKey(missingKeyText(voice));
            } else {
                resolve(promise, false);
            }
            return promise->future();
        }
        speak(provider);
        return promise->future();
    });
}

std::optional<QString> VoicePreviewLoader::keyName(const QString& provider) {
    // Names are compared in lower case; Deepgram and Cartesia take their names from Preferences,
    // and an unknown provider has none.
    const QString name = provider.toLower();
    if (name == QLatin1String("openai")) {
        return QStringLiteral("OPENAI_API_KEY");
    }
    if (name == QLatin1String("azure")) {
        return QStringLiteral("AZURE_API_KEY");
    }
    if (name == QLatin1String("google") || name == QLatin1String("google cloud")) {
        return QStringLiteral("GOOGLE_TTS_API_KEY");
    }
    if (name == QLatin1String("deepgram")) {
        return Preferences::name(Preferences::SpeechKey::deepgram);
    }
    if (name == QLatin1String("cartesia")) {
        return Preferences::name(Preferences::SpeechKey::cartesia);
    }
    return std::nullopt;
}

QString VoicePreviewLoader::missingKeyText(const Voice& voice) {
    // For example, "Previews of Azure voices need AZURE_API_KEY."; OpenAI adds where its keyring
    // entry is kept.
    QString text = QStringLiteral("Previews of ") + voice.provider +
                   QStringLiteral(" voices need ") + keyName(voice.provider).value_or(QString());
    if (voice.provider.toLower() == QLatin1String("openai")) {
        text += QStringLiteral(" (or the key in your keyring: service com.lectoria.app, account "
                               "openai_api_key)");
    }
    return text + u'.';
}

QString VoicePreviewLoader::failureText(const Voice& voice, const std::optional<QString>& why) {
    // With no reason given: "Failed to preview Jenny. Voice preview not available."
    return QStringLiteral("Failed to preview ") + voice.name + QStringLiteral(". ") +
           why.value_or(QStringLiteral("Voice preview not available."));
}

QFuture<QSet<QString>> VoicePreviewLoader::providersWithKey() {
    QSet<QString> held;
    const auto hold = [&held](const QString& provider, const ConfiguredKey& key) {
        // A key counts only when it is set and usable.
        if (!key.isEmpty() && key.isUsable()) {
            held.insert(provider);
        }
    };
    hold(QStringLiteral("azure"), BuildConfig::environmentKey("AZURE_API_KEY"));
    hold(QStringLiteral("google"), BuildConfig::environmentKey("GOOGLE_TTS_API_KEY"));
    // Azure and Google are read from the environment and Deepgram and Cartesia from stored keys,
    // all at once; only OpenAI needs the asynchronous check below.
    for (const auto& [provider, key] :
         {std::pair{QStringLiteral("deepgram"), Preferences::SpeechKey::deepgram},
          std::pair{QStringLiteral("cartesia"), Preferences::SpeechKey::cartesia}}) {
        hold(provider, BuildConfig::storedKey(key));
    }
    // The set is finished on the GUI thread once OpenAI's answer arrives; names are lower case,
    // and Google appears as "google".
    return continueOn(OpenAIKey::shared().keyHeld(), guiThreadAnchor(),
                      [held](bool openAI) mutable {
                          if (openAI) {
                              held.insert(QStringLiteral("openai"));
                          }
                          return held;
                      });
}

std::shared_ptr<TTSProvider> VoicePreviewLoader::getProvider(const Voice& voice) {
    Log::info(Log::Area::speech, QStringLiteral("🔍 Getting provider for: ") + voice.provider +
                                     QStringLiteral(" (voice: ") + voice.name + u')');
    const QString provider = voice.provider.toLower();
    // The OpenAI, Google and Azure factories can return no provider, which generateAndPlayPreview
    // reports as a missing key.
    if (provider == QLatin1String("openai")) {
        auto made = OpenAIProvider::fromUserDefaults();
        if (made) {
            Log::info(Log::Area::speech, QStringLiteral("✅ OpenAI provider created successfully"));
        } else {
            Log::warning(Log::Area::speech,
                         QStringLiteral("⚠️ OpenAI provider returned nil - check that "
                                        "OPENAI_API_KEY environment variable is set or API "
                                        "key is configured in settings"));
        }
        return made;
    }
    if (provider == QLatin1String("google") || provider == QLatin1String("google cloud")) {
        auto made = GoogleProvider::fromEnvironment();
        if (made) {
            Log::info(Log::Area::speech, QStringLiteral("✅ Google provider created successfully"));
        }
        return made;
    }
    if (provider == QLatin1String("azure")) {
        // Azure voices are always made for the fixed region set at the top of the file.
        auto made = AzureProvider::fromEnvironment(azureRegion);
        if (made) {
            Log::info(Log::Area::speech, QStringLiteral("✅ Azure provider created successfully"));
        }
        return made;
    }
    if (provider == QLatin1String("deepgram")) {
        Log::info(Log::Area::speech, QStringLiteral("✅ Deepgram provider created"));
        // Deepgram and Cartesia are made without a key check here; they refuse an empty key when
        // speech is asked for.
        return DeepgramProvider::create();
    }
    if (provider == QLatin1String("cartesia")) {
        Log::info(Log::Area::speech, QStringLiteral("✅ Cartesia provider created"));
        return CartesiaProvider::create();
    }
    Log::error(Log::Area::speech, QStringLiteral("❌ Unknown provider: ") + voice.provider);
    return nullptr;
}
