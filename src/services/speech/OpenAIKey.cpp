/*
 * Finds the OpenAI API key and hands it to requests once it is known. A lookup checks the
 * environment variable first. When that is unset, it reads the keyring on a worker thread under a
 * timer, and the answer or the timeout goes through settleKey. settleKey falls back to the stored
 * setting and records whether the keyring was locked or the key refused. Requests that arrive
 * before a lookup settles queue in m_waitingForKey and run in order once it does. Each lookup gets
 * a number, so a late answer from a superseded lookup is dropped.
 */
#include "services/speech/OpenAIKey.h"

#include "core/Async.h"
#include "core/Log.h"
#include "core/Singletons.h"
#include "platform/Preferences.h"
#include "services/configuration/BuildConfig.h"

#include <QPromise>
#include <QtConcurrent>

OpenAIKey& OpenAIKey::shared() {
    return Singletons::get<OpenAIKey>();
}

OpenAIKey::~OpenAIKey() = default;

// The default lookup reads the real keyring; the other constructor takes one, so a test can supply
// its own.
OpenAIKey::OpenAIKey()
    : OpenAIKey([](const QString& account, bool unlock) {
        return KeychainService().read(account, unlock);
    }) {}

OpenAIKey::OpenAIKey(KeychainLookup keychain)
    : m_keychain(std::move(keychain)) {
    m_keyLimit.setSingleShot(true);
    // A timeout settles the current lookup as if the keyring held nothing, so waiting requests are
    // not held forever.
    connect(&m_keyLimit, &QTimer::timeout, this, [this] {
        Log::warning(Log::Area::speech,
                     QStringLiteral("⚠️ The keyring did not answer in time"));
        settleKey(m_keyLookups, std::nullopt);
    });
    // The first lookup starts as the object is made and never asks a locked keyring to unlock.
    lookUpKey(false);
}

void OpenAIKey::lookUpKey(bool unlock, bool quiet) {
    m_keyKnown = false;
    m_lookupUnlocks = unlock;
    m_lookupQuiet = quiet;
    // Raising the counter makes any earlier lookup's answer stale in settleKey.
    const quint64 lookup = ++m_keyLookups;
    const ConfiguredKey environment = BuildConfig::environmentKey("OPENAI_API_KEY");
    // A key in the environment wins outright: no keyring read and no timer.
    if (!environment.isEmpty()) {
        m_keyringLocked = false;
        m_keyKnown = true;
        take(environment, QStringLiteral("✅ Loaded OpenAI API key from environment variable"));
        runWaiting();
        return;
    }
    // The keyring may be slow, or locked and asking for a password: it is
    // asked on a worker, and one that takes too long counts as holding no
    // key. Requests made meanwhile wait for the answer.
    const QString account = Preferences::name(Preferences::SpeechKey::openAI);
    auto read = QtConcurrent::run(
        [keychain = m_keychain, account, unlock] { return keychain(account, unlock); });
    // An unlocking lookup gets its own limit, unlockLimitMs, which covers a password prompt.
    m_keyLimit.start(unlock ? unlockLimitMs : keyLookupLimitMs);
    whenFinished(
        read, this, [this, lookup](const KeychainRead& stored) { settleKey(lookup, stored); },
        [this, lookup](const QString&) { settleKey(lookup, std::nullopt); });
}

void OpenAIKey::settleKey(quint64 lookup, const std::optional<KeychainRead>& keychainEntry) {
    // Drops answers from a superseded lookup, and a worker's answer that arrives after the timeout
    // has already settled this one.
    if (lookup != m_keyLookups || m_keyKnown) {
        return;
    }
    m_keyLimit.stop();
    m_keyKnown = true;
    m_keyringLocked = false;
    m_apiKey.clear();
    m_refusal.reset();
    const QString account = Preferences::name(Preferences::SpeechKey::openAI);
    if (keychainEntry && keychainEntry->isFound()) {
        // A Keychain entry counts even when empty.
        take(BuildConfig::key(keychainEntry->value, QStringLiteral("your keyring (service ") +
                                                        KeychainService::serviceName +
                                                        QStringLiteral(", account ") + account +
                                                        u')'),
             QStringLiteral("✅ Loaded OpenAI API key from Keychain"));
    } else if (const ConfiguredKey stored = BuildConfig::storedKey(Preferences::SpeechKey::openAI);
               !stored.isEmpty()) {
        take(stored, QStringLiteral("✅ Loaded OpenAI API key from UserDefaults"));
    } else if (keychainEntry && keychainEntry->isLocked()) {
        // Locked is recorded only when no stored setting supplied a key, so missingKeyError can
        // say the keyring is locked rather than that no key is set.
        m_keyringLocked = true;
        if (!m_lookupQuiet) {
            Log::info(Log::Area::speech,
                      QStringLiteral("🔒 The keyring is locked: the OpenAI API key cannot be read"));
        }
    } else if (!m_lookupQuiet) {
        Log::warning(
            Log::Area::speech,
            QStringLiteral("⚠️ No OpenAI API key found - please configure in settings"));
    }
    runWaiting();
}

void OpenAIKey::take(const ConfiguredKey& key, const QString& loadedLine) {
    m_refusal.reset();
    // A usable key replaces any refusal; an unusable one leaves m_apiKey empty and keeps the
    // refusal text for missingKeyError.
    if (key.isUsable()) {
        m_apiKey = key.value;
        Log::info(Log::Area::speech, loadedLine);
        return;
    }
    // Held as no key: every request looks again, so a key set right is
    // found without a restart.
    m_apiKey.clear();
    m_refusal = key.refusal(QStringLiteral("OpenAI"));
    if (!m_lookupQuiet) {
        Log::warning(Log::Area::speech, QStringLiteral("⚠️ ") + *m_refusal);
    }
}

void OpenAIKey::runWaiting() {
    // The queue is swapped out before it runs, so a callback that queues again through
    // whenKeyLooked lands in a fresh list for the next lookup.
    for (const auto& send : std::exchange(m_waitingForKey, {})) {
        send();
    }
}

void OpenAIKey::whenKeyLooked(std::function<void()> then) {
    // With a key already held, the request runs at once with no queueing.
    if (m_keyKnown && !m_apiKey.isEmpty()) {
        then();
        return;
    }
    if (!m_keyKnown && !m_lookupUnlocks) {
        // The lookup under way asks no locked keyring to unlock; a request
        // that needs the key does.
        m_waitingForKey.append([this, then = std::move(then)]() mutable {
            // Once the quiet lookup settles with a locked keyring and no key, the request asks
            // again; the key is now known but empty, so this starts an unlocking lookup.
            if (m_apiKey.isEmpty() && m_keyringLocked) {
                whenKeyLooked(std::move(then));
            } else {
                then();
            }
        });
        return;
    }
    m_waitingForKey.append(std::move(then));
    if (m_keyKnown) {
        // None held: the key may have been stored, or the keyring unlocked,
        // since the last look.
        lookUpKey(true);
    }
}

QFuture<bool> OpenAIKey::hasAPIKey() {
    // Unlike keyHeld, this may start an unlocking lookup when none is held.
    if (m_keyKnown && !m_apiKey.isEmpty()) {
        return readyFuture(true);
    }
    auto promise = std::make_shared<QPromise<bool>>();
    promise->start();
    whenKeyLooked([this, promise] {
        promise->addResult(!m_apiKey.isEmpty());
        promise->finish();
    });
    return promise->future();
}

QFuture<bool> OpenAIKey::keyHeld() {
    // Only reports the settled or pending answer; it never starts a lookup.
    if (m_keyKnown) {
        return readyFuture(!m_apiKey.isEmpty());
    }
    auto promise = std::make_shared<QPromise<bool>>();
    promise->start();
    m_waitingForKey.append([this, promise] {
        promise->addResult(!m_apiKey.isEmpty());
        promise->finish();
    });
    return promise->future();
}

QFuture<bool> OpenAIKey::lookAgain() {
    // A quiet lookup without unlock, started only when a settled lookup found nothing; otherwise
    // the current answer stands.
    if (m_keyKnown && m_apiKey.isEmpty()) {
        lookUpKey(false, true);
    }
    return keyHeld();
}

QFuture<QString> OpenAIKey::apiKey() {
    auto promise = std::make_shared<QPromise<QString>>();
    promise->start();
    whenKeyLooked([this, promise] {
        if (m_apiKey.isEmpty()) {
            // The promise fails with the reason there is no key, rather than giving an empty
            // string.
            promise->setException(missingKeyError());
        } else {
            promise->addResult(m_apiKey);
        }
        promise->finish();
    });
    return promise->future();
}

OpenAIError OpenAIKey::missingKeyError() const {
    // A refused key outranks a locked keyring; with neither, the key is simply missing.
    if (m_refusal) {
        return OpenAIError::unusableKey(*m_refusal);
    }
    return m_keyringLocked ? OpenAIError::keyringLocked() : OpenAIError::missingAPIKey();
}

std::optional<QString> OpenAIKey::heldKey() const {
    // Synchronous: a lookup still under way counts as no key.
    if (m_keyKnown && !m_apiKey.isEmpty()) {
        return m_apiKey;
    }
    return std::nullopt;
}
