/*
 * Makes synthetic usage logs: recordsPerDay records for each of `days` days, oldest day first.
 * Each record gets fresh ids, and a character count and cost derived from its index within the
 * day.
 */
#include "UsageRecords.h"

#include <QUuid>

namespace UsageRecords {

QList<TTSUsageLog> records(int days, const QDateTime& newest) {
    QList<TTSUsageLog> logs;
    logs.reserve(days * recordsPerDay);
    for (int day = days - 1; day >= 0; --day) {
        for (int i = 0; i < recordsPerDay; ++i) {
            TTSUsageLog log;
            log.id = QUuid::createUuid();
            // Record i is i minutes before its day's newest moment, so the records within a day
            // run newest first while the days run oldest first.
            log.timestamp = newest.addDays(-day).addSecs(-i * 60);
            log.provider = QStringLiteral("OpenAI");
            log.modelName = QStringLiteral("tts-1");
            log.voiceName = QStringLiteral("alloy");
            log.voiceTier = VoiceTier::premium;
            log.characterCount = 800 + i * 37;
            log.costPerKChars = 0.015;
            // Cents by integer division. Record 0 has 800 characters, and 800*15/1000 = 12. Record
            // 29 has 1873 characters, and 28095/1000 = 28.
            log.totalCostCents = log.characterCount * 15 / 1000;
            // The records with i = 0, 5, 10, 15, 20 and 25 are summaries, six per day; the rest
            // are read-aloud records.
            log.feature = i % 5 == 0 ? UsageFeature::readSummary : UsageFeature::readAloud;
            log.requestSource = QStringLiteral("unknown");
            log.platform = QStringLiteral("macos");
            log.sessionId = QUuid::createUuid();
            logs.append(log);
        }
    }
    return logs;
}

} // namespace UsageRecords
