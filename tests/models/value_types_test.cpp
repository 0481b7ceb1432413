/*
 * Checks the plain value types of the models layer: the raw values, case order and display names
 * of the enums, how AccountSyncStatus compares, how AIMessage round-trips through JSON and which
 * damaged objects it rejects, how Coding writes dates and UUIDs, and the duration text that
 * PodcastType estimates from a word count. Each test calls the public free functions (allCases,
 * rawValue, fromRawValue, displayName, estimateDuration) or the static factories directly and
 * needs no shared state.
 */
#include "core/coding/Coding.h"
#include "models/ValueTypes.h"
#include "models/library/PodcastType.h"

#include <gtest/gtest.h>

#include <QJsonDocument>

namespace {

// One expected playback speed: the enum case, its raw multiplier and the label it shows.
struct SpeedCase {
    PlaybackSpeed speed;
    double raw;
    const char* display;
};

// The rows must stay in the order allCases returns, because the test below compares them index by
// index.
const SpeedCase speeds[] = {
    {PlaybackSpeed::half, 0.5, "0.5x"},         {PlaybackSpeed::threeQuarters, 0.75, "0.75x"},
    {PlaybackSpeed::normal, 1.0, "1x"},         {PlaybackSpeed::onePointTwoFive, 1.25, "1.25x"},
    {PlaybackSpeed::onePointFive, 1.5, "1.5x"}, {PlaybackSpeed::onePointSevenFive, 1.75, "1.75x"},
    {PlaybackSpeed::doubleSpeed, 2.0, "2x"},    {PlaybackSpeed::twoPointTwoFive, 2.25, "2.25x"},
    {PlaybackSpeed::twoPointFive, 2.5, "2.5x"}, {PlaybackSpeed::twoPointSevenFive, 2.75, "2.75x"},
    {PlaybackSpeed::triple, 3.0, "3x"},
};

} // namespace

TEST(PlaybackSpeedTest, CasesInOrderWithRawValuesAndDisplayNames) {
    // ASSERT rather than EXPECT, so a shorter case list stops the test before the loop indexes
    // past it.
    ASSERT_EQ(allCases<PlaybackSpeed>().size(), std::size(speeds));
    for (size_t i = 0; i < std::size(speeds); ++i) {
        SCOPED_TRACE(speeds[i].display);
        EXPECT_EQ(allCases<PlaybackSpeed>()[i], speeds[i].speed);
        // The raw value is compared with exact double equality; each listed multiplier is exactly
        // representable.
        EXPECT_EQ(rawValue(speeds[i].speed), speeds[i].raw);
        EXPECT_EQ(displayName(speeds[i].speed), QString::fromLatin1(speeds[i].display));
        // The reverse lookup must give back the same case, so raw values are unique across the
        // cases.
        EXPECT_EQ(fromRawValue<PlaybackSpeed>(speeds[i].raw), speeds[i].speed);
    }
}

TEST(PlaybackSpeedTest, OnlyExactRawValuesMatch) {
    // Values between speeds, outside the range and a hair above 1.0 all fail, so the lookup allows
    // no tolerance.
    for (double raw : {1.1, 0.0, -1.0, 0.6, 3.25, 1.0000001}) {
        EXPECT_FALSE(fromRawValue<PlaybackSpeed>(raw).has_value()) << raw;
    }
}

// String raw values match case for case only, and an empty string matches no case.
TEST(RawValueEnumsTest, StringCasesMatchExactly) {
    EXPECT_EQ(fromRawValue<TTSVoice>(QStringLiteral("alloy")), TTSVoice::alloy);
    EXPECT_EQ(fromRawValue<TTSVoice>(QStringLiteral("shimmer")), TTSVoice::shimmer);
    EXPECT_FALSE(fromRawValue<TTSVoice>(QStringLiteral("Alloy")));
    EXPECT_FALSE(fromRawValue<TTSVoice>(QStringLiteral("")));
    EXPECT_EQ(fromRawValue<AppearanceMode>(QStringLiteral("dark")), AppearanceMode::dark);
    EXPECT_FALSE(fromRawValue<AppearanceMode>(QStringLiteral("Dark")));
    EXPECT_EQ(fromRawValue<MessageRole>(QStringLiteral("assistant")), MessageRole::assistant);
    EXPECT_FALSE(fromRawValue<MessageRole>(QStringLiteral("bot")));

    // Joining the raw values in allCases order checks their spelling and their order in one
    // comparison.
    QStringList voices;
    for (TTSVoice voice : allCases<TTSVoice>()) {
        voices << rawValue(voice);
    }
    EXPECT_EQ(voices.join(','), QStringLiteral("alloy,echo,fable,onyx,nova,shimmer"));

    QStringList styles;
    for (PodcastType type : allCases<PodcastType>()) {
        styles << rawValue(type);
    }
    // PodcastType raw values are display-like strings, with capitals and spaces.
    EXPECT_EQ(styles.join(','), QStringLiteral("Educational,Fictional Narrative,Business "
                                               "Analysis,Interview Style,Deep Dive,Quick Summary"));
}

TEST(AccountSyncStatusTest, Equality) {
    using S = AccountSyncStatus;
    EXPECT_EQ(S::error("Network"), S::error("Network"));
    EXPECT_NE(S::error("Network"), S::error("network"));
    // An error with an empty message still differs from notSynced.
    EXPECT_NE(S::error(""), S::notSynced());
    EXPECT_NE(S::syncing(), S::synced());
    // A default-constructed status is notSynced.
    EXPECT_EQ(S(), S::notSynced());
    EXPECT_EQ(S::error("x").message(), QStringLiteral("x"));
}

TEST(AIMessageTest, RoundTripKeepsAllFields) {
    // The accent and emoji check that non-ASCII content survives encoding.
    const AIMessage message =
        AIMessage::make(MessageRole::assistant, QStringLiteral("Answer é 🎙️"));
    EXPECT_FALSE(message.id.isNull());
    const QJsonObject json = message.toJson();
    // QJsonObject keeps its keys sorted, so this pins exactly these four keys and no others.
    EXPECT_EQ(json.keys(), (QStringList{"content", "id", "role", "timestamp"}));
    EXPECT_EQ(json.value("role").toString(), QStringLiteral("assistant"));
    // The id is written in upper case.
    EXPECT_EQ(json.value("id").toString(), json.value("id").toString().toUpper());
    // The timestamp is stored as a number, not as a date string.
    EXPECT_TRUE(json.value("timestamp").isDouble());

    const auto decoded =
        AIMessage::fromJson(QJsonDocument::fromJson(QJsonDocument(json).toJson()).object());
    ASSERT_TRUE(decoded);
    // Equality after the trip includes the timestamp, so encoding loses no precision that equality
    // checks.
    EXPECT_EQ(*decoded, message);
}

TEST(AIMessageTest, MissingOrMistypedKeysDoNotDecode) {
    const QJsonObject valid = AIMessage::make(MessageRole::user, "Q").toJson();
    ASSERT_TRUE(AIMessage::fromJson(valid));
    // Each required key is removed on its own; any single one missing fails the decode.
    for (const char* key : {"id", "role", "content", "timestamp"}) {
        QJsonObject missing = valid;
        missing.remove(QString::fromLatin1(key));
        EXPECT_FALSE(AIMessage::fromJson(missing)) << "without " << key;
    }
    QJsonObject badRole = valid;
    // The role is matched case for case, so "User" is rejected.
    badRole["role"] = "User";
    EXPECT_FALSE(AIMessage::fromJson(badRole));
    QJsonObject badDate = valid;
    // An ISO date string is rejected, because dates are read only as numbers.
    badDate["timestamp"] = "2024-01-01T00:00:00Z";
    EXPECT_FALSE(AIMessage::fromJson(badDate));
    QJsonObject badId = valid;
    badId["id"] = "not-a-uuid";
    EXPECT_FALSE(AIMessage::fromJson(badId));
}

// Dates are seconds since 2001-01-01 00:00 UTC, with fractions: 1500 ms later is 1.5, and 23:59 on
// the day before is -60.
TEST(CodingTest, DatesCountSecondsFromTheReferenceDate) {
    const QDateTime reference(QDate(2001, 1, 1), QTime(0, 0), Qt::UTC);
    EXPECT_EQ(Coding::encodeDate(reference).toDouble(), 0.0);
    EXPECT_EQ(Coding::encodeDate(reference.addMSecs(1500)).toDouble(), 1.5);
    EXPECT_EQ(Coding::encodeDate(QDateTime(QDate(2000, 12, 31), QTime(23, 59), Qt::UTC)).toDouble(),
              -60.0);
    // 86400.25 seconds is one day plus 250 ms after the reference.
    EXPECT_EQ(Coding::decodeDate(QJsonValue(86400.25)), reference.addMSecs(86400250));
    // A numeric string is not read as a date.
    EXPECT_FALSE(Coding::decodeDate(QJsonValue("0")));
    // A damaged store's number beyond any date is none, not a crash.
    for (const double seconds : {1e300, -1e300, 1e16, -1e16}) {
        SCOPED_TRACE(seconds);
        EXPECT_FALSE(Coding::decodeDate(QJsonValue(seconds)));
    }
    EXPECT_TRUE(Coding::decodeDate(QJsonValue(-978307200.0))); // the Unix epoch
}

TEST(CodingTest, UuidsAreUpperCaseAndReadInEitherCase) {
    const QUuid uuid = QUuid::fromString(QStringLiteral("3f2504e0-4f89-11d3-9a0c-0305e82c3301"));
    EXPECT_EQ(Coding::encodeUUID(uuid), QStringLiteral("3F2504E0-4F89-11D3-9A0C-0305E82C3301"));
    EXPECT_EQ(Coding::decodeUUID(QJsonValue("3F2504E0-4F89-11D3-9A0C-0305E82C3301")), uuid);
    EXPECT_EQ(Coding::decodeUUID(QJsonValue("3f2504e0-4f89-11d3-9a0c-0305e82c3301")), uuid);
    // The braced form is rejected, so only the bare hyphenated form decodes.
    EXPECT_FALSE(Coding::decodeUUID(QJsonValue("{3f2504e0-4f89-11d3-9a0c-0305e82c3301}")));
    // A non-string value yields no UUID.
    EXPECT_FALSE(Coding::decodeUUID(QJsonValue(12)));
}

TEST(PodcastTypeTest, DurationEstimateFromWordCount) {
    struct Case {
        PodcastType type;
        qint64 words;
        const char* expected;
    };
    // 149 and 150 words sit on either side of the point where the range first rises above zero.
    // 6750 words across all six types shows each type giving its own range.
    const Case cases[] = {
        {PodcastType::educational, 149, "0–0 minutes"},
        {PodcastType::deepDive, 150, "1–2 minutes"},
        {PodcastType::educational, 6750, "54–67 minutes"},
        {PodcastType::fictional, 6750, "58–76 minutes"},
        {PodcastType::business, 6750, "49–62 minutes"},
        {PodcastType::conversational, 6750, "62–81 minutes"},
        {PodcastType::deepDive, 6750, "67–90 minutes"},
        {PodcastType::quickSummary, 6750, "13–22 minutes"},
        {PodcastType::quickSummary, 1000, "1–3 minutes"},
    };
    for (const Case& c : cases) {
        // The expected text holds an en dash, hence fromUtf8. The type and word count are streamed
        // so a failure names its case.
        EXPECT_EQ(estimateDuration(c.type, c.words), QString::fromUtf8(c.expected))
            << rawValue(c.type).toStdString() << " " << c.words;
    }
}
