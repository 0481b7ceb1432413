#pragma once

#include "models/voices/Voice.h"

#include <QList>

// The fixed catalogue of voices the settings and onboarding windows offer for
// preview. Built once on first use and never changed.
class VoiceRegistry {
public:
    static VoiceRegistry& shared();

    // The 29 voices, OpenAI first, in the order the windows list them.
    const QList<Voice>& allVoices() const { return m_allVoices; }

private:
    friend class Singletons;
    VoiceRegistry();

    static QList<Voice> buildOpenAIVoices();
    static QList<Voice> buildAzureVoices();
    static QList<Voice> buildGoogleVoices();
    static QList<Voice> buildGooglePremiumVoices();
    static QList<Voice> buildAzureStandardVoices();

    const QList<Voice> m_allVoices;
};
