#pragma once

#include "services/configuration/BuildConfig.h"
#include "services/configuration/KeychainService.h"
#include "services/speech/OpenAIError.h"

#include <QFuture>
#include <QList>
#include <QObject>
#include <QString>
#include <QTimer>

#include <functional>
#include <optional>

// The OpenAI key, for every request that needs it (speech, chat, voice
// previews): environment OPENAI_API_KEY, then the keyring, then the user
// defaults (Preferences::SpeechKey::openAI). The keyring is asked off the GUI thread; one
// that has not answered within keyLookupLimitMs holds none. While no key is
// held, every request that needs one looks again, and asks a locked keyring
// to unlock (the desktop's own prompt, which may take the user up to
// unlockLimitMs): a key stored or unlocked later works without a restart.
// The first place that holds a key decides; a key that holds what a request
// cannot carry (BuildConfig's rule) counts as none, and says why.
// GUI thread only.
class OpenAIKey : public QObject {
    Q_OBJECT
public:
    // Reads the keyring; with unlock, a locked one is asked to unlock.
    using KeychainLookup = std::function<KeychainRead(const QString& account, bool unlock)>;

    static constexpr int keyLookupLimitMs = 3000;
    static constexpr int unlockLimitMs = 120'000;

    static OpenAIKey& shared();

    // A key read through a keyring lookup of its own (a test's, or an
    // OpenAIClient's made with one); the first look starts at once, as it
    // does for the shared one, which reads the desktop's keyring.
    explicit OpenAIKey(KeychainLookup keychain);
    ~OpenAIKey() override;

    // Whether a key is held, looking again (as a request does) while none is.
    QFuture<bool> hasAPIKey();
    // Whether a key is held once the lookup in progress, if any, has
    // settled; starts no lookup.
    QFuture<bool> keyHeld();
    // The same, looking again while none is held, as a window that shows it
    // does from time to time: a locked keyring is not asked to unlock (it
    // prompts nobody), and a look that finds none says nothing in the log.
    QFuture<bool> lookAgain();
    // The key, looked for as a request does; fails with missingKeyError()
    // when there is none.
    QFuture<QString> apiKey();
    // The key when one is held and no lookup runs: a request sent with it
    // need not wait for a turn of the event loop.
    std::optional<QString> heldKey() const;
    // Why no key is held: the key found holds what a request cannot carry,
    // the keyring was locked at the last look, or no key is set.
    OpenAIError missingKeyError() const;

private:
    friend class Singletons;
    OpenAIKey();

    // Runs `then` once a key is held, or once a fresh look (with unlock)
    // has found none.
    void whenKeyLooked(std::function<void()> then);
    void lookUpKey(bool unlock, bool quiet = false);
    void settleKey(quint64 lookup, const std::optional<KeychainRead>& keychainEntry);
    // Holds the key when it can be sent, and says so with loadedLine; else
    // holds none and says why.
    void take(const ConfiguredKey& key, const QString& loadedLine);
    void runWaiting();

    KeychainLookup m_keychain;
    QString m_apiKey;
    std::optional<QString> m_refusal; // why the key found is not used
    bool m_keyKnown = false;          // no lookup is running
    bool m_keyringLocked = false;     // at the last look, with no key elsewhere
    bool m_lookupUnlocks = false;     // the lookup under way may ask to unlock
    bool m_lookupQuiet = false;       // the lookup under way logs only a key found
    quint64 m_keyLookups = 0;         // a late answer of a given-up lookup is ignored
    QTimer m_keyLimit;
    QList<std::function<void()>> m_waitingForKey; // requests made before the key was known
};
