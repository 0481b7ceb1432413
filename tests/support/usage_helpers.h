#pragma once

#include "models/usage/TTSUsageLog.h"
#include "services/pipeline/GenerationPipeline.h"
#include "services/usage/TTSProviderCosts.h"
#include "services/usage/UsageTrackingService.h"

#include <QDateTime>
#include <QUuid>

// A usage record as the tracking service builds it, for stores written by
// hand.
inline TTSUsageLog recordAt(const QDateTime& when, const char* feature, qint64 characters) {
    const bool qa = qstrcmp(feature, "qa") == 0;
    const double price = 0.015;
    return TTSUsageLog{QUuid::createUuid(),
                       when,
                       QStringLiteral("OpenAI"),
                       QStringLiteral("tts-1"),
                       std::nullopt,
                       qa ? VoiceTier::standard : VoiceTier::premium,
                       characters,
                       price,
                       TTSProviderCosts::costCents(characters, price),
                       QString::fromUtf8(feature),
                       QStringLiteral("unknown"),
                       QStringLiteral("linux"),
                       std::nullopt,
                       std::nullopt,
                       std::nullopt,
                       std::nullopt,
                       QUuid::createUuid(),
                       std::nullopt};
}

// A run recorded as the application records one: its speech noted as it is
// answered, then its record once it is done.
inline void recordRun(UsageTrackingService& service, const UsageTrackingService::Charge& charge,
                      qint64 characters) {
    service.notePaid(charge, characters);
    service.recordPaid(charge.session);
}

// A read aloud of `characters` in a voice, a run of its own.
inline void recordRead(UsageTrackingService& service, qint64 characters,
                       TTSVoice voice = TTSVoice::alloy) {
    recordRun(service, GenerationPipeline::speechLedger(UsageFeature::readAloud, voice),
              characters);
}

// The runs of records, in their order.
inline QList<QUuid> sessionsOf(const QList<TTSUsageLog>& logs) {
    QList<QUuid> sessions;
    for (const TTSUsageLog& log : logs) {
        sessions.append(log.sessionId);
    }
    return sessions;
}
