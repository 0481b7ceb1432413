/*
 * Tests usage pricing, the JSON form of a single usage record and the monthly totals built from
 * records. Prices come from a table keyed by provider, optional model and voice tier, with the
 * letter case ignored. Costs in whole cents drop their fraction. TTSUsageLog encoding writes fixed
 * member names, leaves absent optionals out and refuses non-finite numbers. Decoding refuses any
 * missing or mistyped member, and a list keeps only its good entries. MonthlyUsageStats folds each
 * record into several totals and derives its averages from those totals; its coding is just as
 * strict. fullLog, bareLog and logOf are the shared sample records.
 */
#include "models/usage/MonthlyUsageStats.h"
#include "models/usage/TTSUsageLog.h"
#include "services/usage/TTSProviderCosts.h"

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>

#include <cmath>
#include <limits>

namespace {

// One price row: the provider and optional model as passed in, the voice tier, and the expected
// price per thousand characters.
struct PriceCase {
    const char* provider;
    std::optional<QString> model;
    VoiceTier tier;
    double price;
};

TEST(UsagePrices, FollowTheTableWhateverTheLetterCase) {
    // The table ignores the letter case of provider and model. For OpenAI, tts-1 is 0.015 on
    // either tier and tts-1-hd is 0.030, and with no model or with gpt-4o-mini-tts the tier alone
    // sets the price. The last row shows that an empty provider still gets a price.
    const PriceCase cases[] = {
        {"OpenAI", QStringLiteral("tts-1"), VoiceTier::premium, 0.015},
        {"openai", QStringLiteral("tts-1"), VoiceTier::standard, 0.015},
        {"OpenAI", QStringLiteral("TTS-1-HD"), VoiceTier::standard, 0.030},
        {"OPENAI", QStringLiteral("tts-1-hd"), VoiceTier::premium, 0.030},
        {"OpenAI", std::nullopt, VoiceTier::premium, 0.030},
        {"OpenAI", std::nullopt, VoiceTier::standard, 0.015},
        {"OpenAI", QStringLiteral("gpt-4o-mini-tts"), VoiceTier::premium, 0.030},
        {"OpenAI", QStringLiteral("gpt-4o-mini-tts"), VoiceTier::standard, 0.015},
        {"Azure", QStringLiteral("tts-1"), VoiceTier::premium, 0.024},
        {"azure", std::nullopt, VoiceTier::standard, 0.016},
        {"Google", std::nullopt, VoiceTier::premium, 0.016},
        {"GOOGLE", std::nullopt, VoiceTier::standard, 0.004},
        {"Deepgram", std::nullopt, VoiceTier::premium, 0.015},
        {"Cartesia", std::nullopt, VoiceTier::standard, 0.025},
        {"ElevenVoices", std::nullopt, VoiceTier::premium, 0.015},
        {"", std::nullopt, VoiceTier::standard, 0.015},
    };
    for (const PriceCase& c : cases) {
        // A record without a model shows as "-" in the failure trace.
        SCOPED_TRACE(std::string(c.provider) + " " + c.model.value_or("-").toStdString());
        EXPECT_DOUBLE_EQ(
            TTSProviderCosts::costPerKChars(QString::fromUtf8(c.provider), c.model, c.tier),
            c.price);
    }
}

TEST(UsagePrices, CentsAreExactAndTheFractionIsDropped) {
    const struct {
        qint64 characters;
        double price;
        qint64 cents;
    } cases[] = {
        {1000, 0.015, 1},                     // 1.5
        {500, 0.030, 1},                      // 1.5
        {333, 0.030, 0},                      // 0.999
        {1000, 0.030, 3},   {4000, 0.004, 1}, // 1.6
        {11000, 0.030, 33}, {3000, 0.016, 4}, // 4.8
        {7000, 0.030, 21},  {0, 0.030, 0},    {1'000'000'000'000, 0.025, 2'500'000'000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.characters) + " at " + std::to_string(c.price));
        EXPECT_EQ(TTSProviderCosts::costCents(c.characters, c.price), c.cents);
    }
}

// A record with every field set; its time is 10 seconds past 2001-01-01 00:00 UTC.
TTSUsageLog fullLog() {
    return TTSUsageLog{
        QUuid::fromString(QStringLiteral("6F1C6A52-3E0B-4F43-9B7B-2C7A1E5D9A01")),
        QDateTime(QDate(2001, 1, 1), QTime(0, 0, 10), Qt::UTC),
        QStringLiteral("OpenAI"),
        QStringLiteral("tts-1"),
        QStringLiteral("alloy"),
        VoiceTier::standard,
        1234,
        0.015,
        1,
        QStringLiteral("podcast"),
        QStringLiteral("unknown"),
        QStringLiteral("macos"),
        4200,
        310,
        61000,
        293.8,
        QUuid::fromString(QStringLiteral("0A0B0C0D-1111-2222-3333-444455556666")),
        QMap<QString, QString>{{QStringLiteral("script_length"), QStringLiteral("1234")}}};
}

TTSUsageLog bareLog() {
    // The same record with all seven optional fields cleared, matching optionalKeys.
    TTSUsageLog log = fullLog();
    log.modelName.reset();
    log.voiceName.reset();
    log.generationDurationMs.reset();
    log.timeToFirstByteMs.reset();
    log.audioDurationMs.reset();
    log.throughputCharsPerSec.reset();
    log.metadata.reset();
    return log;
}

// The members that must be absent from a bare record's JSON and present in a full one.
const QStringList optionalKeys = {"modelName",         "voiceName",       "generationDurationMs",
                                  "timeToFirstByteMs", "audioDurationMs", "throughputCharsPerSec",
                                  "metadata"};

TEST(UsageLogCoding, WritesTheFieldsUnderTheirNames) {
    const QJsonObject json = *fullLog().toJson();
    EXPECT_EQ(json.value("id").toString(), "6F1C6A52-3E0B-4F43-9B7B-2C7A1E5D9A01");
    // 10.0: the timestamp is written as seconds counted from 2001-01-01 00:00 UTC.
    EXPECT_EQ(json.value("timestamp").toDouble(), 10.0);
    EXPECT_EQ(json.value("provider").toString(), "OpenAI");
    EXPECT_EQ(json.value("modelName").toString(), "tts-1");
    EXPECT_EQ(json.value("voiceName").toString(), "alloy");
    EXPECT_EQ(json.value("voiceTier").toString(), "standard");
    EXPECT_EQ(json.value("characterCount").toInteger(), 1234);
    EXPECT_EQ(json.value("costPerKChars").toDouble(), 0.015);
    EXPECT_EQ(json.value("totalCostCents").toInteger(), 1);
    EXPECT_EQ(json.value("feature").toString(), "podcast");
    EXPECT_EQ(json.value("requestSource").toString(), "unknown");
    EXPECT_EQ(json.value("platform").toString(), "macos");
    EXPECT_EQ(json.value("generationDurationMs").toInteger(), 4200);
    EXPECT_EQ(json.value("timeToFirstByteMs").toInteger(), 310);
    EXPECT_EQ(json.value("audioDurationMs").toInteger(), 61000);
    EXPECT_EQ(json.value("throughputCharsPerSec").toDouble(), 293.8);
    EXPECT_EQ(json.value("sessionId").toString(), "0A0B0C0D-1111-2222-3333-444455556666");
    EXPECT_EQ(json.value("metadata").toObject(), QJsonObject({{"script_length", "1234"}}));
    // 18 members: the 11 required ones listed below plus the 7 optional ones.
    EXPECT_EQ(json.size(), 18);
}

TEST(UsageLogCoding, LeavesAbsentOptionalsOutAndRoundTrips) {
    for (const TTSUsageLog& log : {fullLog(), bareLog()}) {
        const QJsonObject json = *log.toJson();
        // Only bareLog lacks a model, so this tells which of the two records is being checked.
        const bool bare = !log.modelName;
        for (const QString& key : optionalKeys) {
            EXPECT_EQ(json.contains(key), !bare) << key.toStdString();
        }
        // Through the text form, as the store holds it.
        const QByteArray text = QJsonDocument(json).toJson(QJsonDocument::Compact);
        EXPECT_EQ(TTSUsageLog::fromJson(QJsonDocument::fromJson(text).object()), log);
    }
    // A null reads as absent.
    QJsonObject json = *bareLog().toJson();
    json.insert("modelName", QJsonValue::Null);
    // An optional member given as null decodes the same as one left out.
    EXPECT_EQ(TTSUsageLog::fromJson(json), bareLog());
}

TEST(UsageLogCoding, RefusesMissingOrMistypedMembers) {
    const QJsonObject good = *fullLog().toJson();
    const QStringList required = {"id",
                                  "timestamp",
                                  "provider",
                                  "voiceTier",
                                  "characterCount",
                                  "costPerKChars",
                                  "totalCostCents",
                                  "feature",
                                  "requestSource",
                                  "platform",
                                  "sessionId"};
    // Removing any single required member makes decoding fail.
    for (const QString& key : required) {
        QJsonObject json = good;
        json.remove(key);
        EXPECT_FALSE(TTSUsageLog::fromJson(json)) << "without " << key.toStdString();
    }
    // An unknown tier name, a fraction or a string where an integer is expected, a boolean for
    // cents, a date string for the timestamp, a malformed UUID, a number as the model, a
    // fractional duration, a non-string metadata value and metadata that is not an object.
    const struct {
        const char* key;
        QJsonValue value;
    } wrong[] = {
        {"voiceTier", "gold"},
        {"characterCount", 12.5},
        {"characterCount", "12"},
        {"totalCostCents", true},
        {"timestamp", "2001-01-01"},
        {"id", "not-a-uuid"},
        {"modelName", 1},
        {"generationDurationMs", 1.5},
        {"metadata", QJsonObject{{"script_length", 12}}},
        {"metadata", QJsonArray{}},
    };
    for (const auto& w : wrong) {
        QJsonObject json = good;
        json.insert(QString::fromUtf8(w.key), w.value);
        EXPECT_FALSE(TTSUsageLog::fromJson(json)) << w.key;
    }
}

TEST(UsageLogCoding, NonFiniteNumbersCannotBeEncoded) {
    TTSUsageLog log = fullLog();
    log.throughputCharsPerSec = std::numeric_limits<double>::infinity();
    // An infinite optional value makes toJson return nothing, and encodeList then fails the whole
    // list instead of dropping that entry.
    EXPECT_FALSE(log.toJson());
    EXPECT_FALSE(TTSUsageLog::encodeList({bareLog(), log}));
    log = bareLog();
    // NaN in a required field is refused too.
    log.costPerKChars = std::nan("");
    EXPECT_FALSE(log.toJson());
}

TEST(UsageLogCoding, AListLosesOnlyItsBadEntries) {
    QJsonObject broken = *bareLog().toJson();
    broken.remove("platform");
    TTSUsageLog second = fullLog();
    // A fresh id keeps the two good entries distinct.
    second.id = QUuid::createUuid();
    const QJsonArray array{*fullLog().toJson(), broken, 42, *second.toJson()};
    const QByteArray data = QJsonDocument(array).toJson(QJsonDocument::Compact);
    // decodeList skips the entry without its platform and the bare 42, and keeps the good ones in
    // order.
    EXPECT_EQ(TTSUsageLog::decodeList(data), (QList<TTSUsageLog>{fullLog(), second}));

    // Empty text, text that is not JSON, an object instead of an array and a cut-off array all
    // decode to an empty list.
    for (const char* junk : {"", "not json", "{\"a\":1}", "[1,2"}) {
        EXPECT_TRUE(TTSUsageLog::decodeList(junk).isEmpty()) << junk;
    }
    const QByteArray encoded = *TTSUsageLog::encodeList({fullLog(), second});
    EXPECT_EQ(TTSUsageLog::decodeList(encoded), (QList<TTSUsageLog>{fullLog(), second}));
}

// Builds on bareLog, so the source is "unknown" and every optional is absent; only the named
// fields are overridden, with OpenAI and premium as defaults.
TTSUsageLog logOf(const char* feature, qint64 characters, qint64 cents, double price,
                  const char* provider = "OpenAI", VoiceTier tier = VoiceTier::premium) {
    TTSUsageLog log = bareLog();
    log.feature = QString::fromUtf8(feature);
    log.characterCount = characters;
    log.totalCostCents = cents;
    log.costPerKChars = price;
    log.provider = QString::fromUtf8(provider);
    log.voiceTier = tier;
    return log;
}

// Characters 1000+500+200+4000 = 5700 and cents 3+1+0+12 = 16. Every fold adds a TTS call, so the
// count is 4 whatever the event type. read_summary is counted although it was folded as tts, so
// that count follows the feature.
TEST(MonthlyStats, FoldsEachRecordIntoEveryTotalOnce) {
    MonthlyUsageStats stats;
    stats.fold(logOf("read_aloud", 1000, 3, 0.030), UsageEventType::tts);
    stats.fold(logOf("read_summary", 500, 1, 0.030), UsageEventType::tts);
    stats.fold(logOf("qa", 200, 0, 0.015, "OpenAI", VoiceTier::standard), UsageEventType::qa);
    stats.fold(logOf("podcast", 4000, 12, 0.030, "Azure"), UsageEventType::podcast);

    EXPECT_EQ(stats.totalCharacters, 5700);
    EXPECT_EQ(stats.totalCostCents, 16);
    EXPECT_EQ(stats.ttsCallCount, 4);
    EXPECT_EQ(stats.readSummaryCount, 1);
    EXPECT_EQ(stats.qaInteractionCount, 1);
    EXPECT_EQ(stats.podcastCount, 1);
    const auto openAI = stats.byProvider.value("OpenAI");
    // OpenAI has 1700 characters over 3 calls and 3+1+0 = 4 cents.
    EXPECT_EQ(openAI.characterCount, 1700);
    EXPECT_EQ(openAI.callCount, 3);
    EXPECT_EQ(openAI.totalCostCents, 4);
    // The average is $0.04 over 1.7 thousand characters, about 0.0235, taken from the totals
    // rather than from the mean of the prices (0.025).
    EXPECT_DOUBLE_EQ(openAI.avgCostPerKChars, 0.04 / 1.7);
    EXPECT_EQ(stats.byProvider.value("Azure").avgCostPerKChars, 0.030); // its own price
    // Premium takes 1000+500+4000 = 5500 characters, 3 calls and 16 cents; standard takes only the
    // 200-character qa record.
    EXPECT_EQ(stats.byVoiceTier.value("premium"), (MonthlyUsageStats::TierStats{5500, 3, 16}));
    EXPECT_EQ(stats.byVoiceTier.value("standard"), (MonthlyUsageStats::TierStats{200, 1, 0}));
    EXPECT_EQ(stats.byFeature.value("read_aloud"), (MonthlyUsageStats::FeatureStats{1000, 1, 3}));
    EXPECT_EQ(stats.byFeature.size(), 4);
    // All four records carry bareLog's source, "unknown".
    EXPECT_EQ(stats.bySource.value("unknown").callCount, 4);
}

TEST(MonthlyStats, TheAverageOfTwoRecordsComesFromTheTotals) {
    MonthlyUsageStats stats;
    stats.fold(logOf("read_aloud", 1000, 3, 0.030), UsageEventType::tts);
    stats.fold(logOf("read_aloud", 500, 1, 0.030), UsageEventType::tts);
    // 4 cents over 1500 characters gives about 0.0267, not the records' listed price of 0.030.
    EXPECT_DOUBLE_EQ(stats.byProvider.value("OpenAI").avgCostPerKChars, 0.04 / 1.5);
}

TEST(MonthlyStats, AnEmptyEntryKeepsAFiniteAverage) {
    MonthlyUsageStats stats;
    // Zero characters would divide by zero; the average stays at the records' price and still
    // encodes, since toJson refuses non-finite values.
    stats.fold(logOf("read_aloud", 0, 0, 0.030), UsageEventType::tts);
    stats.fold(logOf("read_aloud", 0, 0, 0.030), UsageEventType::tts);
    EXPECT_EQ(stats.byProvider.value("OpenAI").avgCostPerKChars, 0.030);
    EXPECT_TRUE(stats.toJson());
}

TEST(MonthlyStats, RebuildingCountsEachRecordUnderItsOwnKind) {
    // rebuilt takes each record's kind from its feature: the podcast, qa and read_summary counts
    // each get one record, while all four count as TTS calls.
    const QList<TTSUsageLog> logs{logOf("podcast", 100, 0, 0.015), logOf("qa", 50, 0, 0.015),
                                  logOf("read_summary", 10, 0, 0.015),
                                  logOf("read_aloud", 10, 0, 0.015)};
    const MonthlyUsageStats stats = MonthlyUsageStats::rebuilt(logs);
    EXPECT_EQ(stats.podcastCount, 1);
    EXPECT_EQ(stats.qaInteractionCount, 1);
    EXPECT_EQ(stats.readSummaryCount, 1);
    EXPECT_EQ(stats.ttsCallCount, 4);
    // No records give the default, empty stats.
    EXPECT_EQ(MonthlyUsageStats::rebuilt({}), MonthlyUsageStats());
}

TEST(MonthlyStats, CodingIsStrictAndRoundTrips) {
    MonthlyUsageStats stats;
    stats.fold(logOf("read_aloud", 1000, 3, 0.030), UsageEventType::tts);
    stats.fold(logOf("qa", 500, 0, 0.015, "Google", VoiceTier::standard), UsageEventType::qa);
    const QJsonObject json = *stats.toJson();
    // 3 cents over 1000 characters gives an average of 0.03.
    EXPECT_EQ(json.value("byProvider").toObject().value("OpenAI").toObject(),
              QJsonObject({{"characterCount", 1000},
                           {"callCount", 1},
                           {"totalCostCents", 3},
                           {"avgCostPerKChars", 0.03}}));
    EXPECT_EQ(json.value("bySource").toObject(),
              QJsonObject({{"unknown", QJsonObject{{"callCount", 2}}}}));
    const QByteArray text = QJsonDocument(json).toJson(QJsonDocument::Compact);
    EXPECT_EQ(MonthlyUsageStats::fromJson(QJsonDocument::fromJson(text).object()), stats);

    const QJsonObject empty = *MonthlyUsageStats().toJson();
    // Even empty stats write all 10 top-level members and read back as the default.
    EXPECT_EQ(empty.size(), 10);
    EXPECT_EQ(MonthlyUsageStats::fromJson(empty), MonthlyUsageStats());

    // Every top-level member is required.
    for (const QString& key : json.keys()) {
        QJsonObject missing = json;
        missing.remove(key);
        EXPECT_FALSE(MonthlyUsageStats::fromJson(missing)) << "without " << key.toStdString();
    }
    QJsonObject nested = json;
    QJsonObject providers = nested.value("byProvider").toObject();
    QJsonObject openAI = providers.value("OpenAI").toObject();
    // Members inside a provider's entry are required as well.
    openAI.remove("avgCostPerKChars");
    providers.insert("OpenAI", openAI);
    nested.insert("byProvider", providers);
    EXPECT_FALSE(MonthlyUsageStats::fromJson(nested));

    // An infinite average makes the whole encoding fail.
    stats.byProvider["OpenAI"].avgCostPerKChars = std::numeric_limits<double>::infinity();
    EXPECT_FALSE(stats.toJson());
}

} // namespace
