#pragma once

#include <QFuture>
#include <QString>

#include <optional>

// A voice preference as the backend stores it: the provider and the voice's
// identifier, both as written (for example "openai" and "nova").
struct VoicePreference {
    QString provider;
    QString voice;

    friend bool operator==(const VoicePreference&, const VoicePreference&) = default;
};

// Where the linked account's voice preference is kept. AppState reconciles
// the local choice through it; the backend client implements it.
class VoicePreferenceBackend {
public:
    virtual ~VoicePreferenceBackend() = default;

    // None when nothing is stored or the backend cannot say. Never fails.
    virtual QFuture<std::optional<VoicePreference>> fetchVoicePreference(const QString& email) = 0;
    // Ends when the backend has answered (or could not be asked). Never fails.
    virtual QFuture<void> updateVoicePreference(const QString& email, const QString& provider,
                                                const QString& voice) = 0;
};
