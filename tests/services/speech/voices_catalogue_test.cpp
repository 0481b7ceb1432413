/*
 * Checks the shared voice registry's catalogue and the Voice value type. It covers the fixed list
 * of 29 voices in order, with counts per provider and per tier, and equality and hashing that
 * depend on id and provider alone. It also covers the lowercase raw values of the tier, gender and
 * age enumerations, and the JSON form, which leaves out absent optional fields and refuses a
 * missing required key or a value of the wrong type. Each test reads the catalogue through
 * VoiceRegistry::shared() and compares whole rows with sameFields, because == would pass rows that
 * differ outside id and provider.
 */
#include "models/voices/Voice.h"
#include "models/voices/VoiceRegistry.h"
#include "support/QStringPrinting.h"
#include "support/TestEnvironment.h"

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonObject>
#include <QMap>
#include <QSet>

namespace {

// Keeps catalogue order, so one list comparison checks both which voices are present and in what
// order.
QStringList idsOf(const QList<Voice>& voices) {
    QStringList ids;
    for (const Voice& voice : voices) {
        ids.append(voice.id);
    }
    return ids;
}

// Every field, since == looks at id and provider only.
bool sameFields(const Voice& a, const Voice& b) {
    // The optional fields compare as std::optional, so an absent accent, country, gender or age
    // only equals another absent one.
    return a.id == b.id && a.name == b.name && a.accent == b.accent && a.country == b.country &&
           a.gender == b.gender && a.age == b.age && a.description == b.description &&
           a.languages == b.languages && a.provider == b.provider && a.tier == b.tier;
}

using VoiceCatalogueTest = IsolatedTest;

// Other tests index into this order: 2 is fable, 4 is nova, and 11 and 21 are the Azure and Google
// pair that share a name. Inserting or moving a voice shifts those positions.
TEST_F(VoiceCatalogueTest, HoldsTheTwentyNineVoicesInOrder) {
    const QList<Voice>& voices = VoiceRegistry::shared().allVoices();
    EXPECT_EQ(idsOf(voices), QStringList({"alloy",
                                          "echo",
                                          "fable",
                                          "onyx",
                                          "nova",
                                          "shimmer",
                                          "en-US-JennyNeural",
                                          "en-US-GuyNeural",
                                          "en-GB-SoniaNeural",
                                          "en-GB-RyanNeural",
                                          "en-AU-NatashaNeural",
                                          "en-AU-WilliamNeural",
                                          "en-US-Standard-A",
                                          "en-US-Standard-B",
                                          "en-US-Standard-C",
                                          "en-US-Standard-D",
                                          "en-US-Neural2-A",
                                          "en-US-Neural2-C",
                                          "en-US-Neural2-D",
                                          "en-US-Neural2-E",
                                          "en-US-Neural2-F",
                                          "en-US-Neural2-J",
                                          "en-US-Wavenet-A",
                                          "en-US-Wavenet-B",
                                          "en-US-Wavenet-C",
                                          "en-US-Wavenet-D",
                                          "en-US-Wavenet-E",
                                          "en-US-Wavenet-F",
                                          "en-US-AriaNeural"}));
    // shared() returns the same object each time, so the reference held in voices stays tied to
    // one registry.
    EXPECT_EQ(&VoiceRegistry::shared(), &VoiceRegistry::shared());

    QMap<QString, int> byProvider;
    QMap<QString, int> byTier;
    QStringList standardIds;
    for (const Voice& voice : voices) {
        ++byProvider[voice.provider];
        // Tiers are keyed by raw value, so the expected map can use the same strings the JSON
        // uses.
        ++byTier[rawValue(voice.tier)];
        if (voice.tier == VoiceTier::standard) {
            standardIds.append(voice.id);
        }
        // Every row is English only and has accent, country, gender and age set. No row is old,
        // and alloy is the one neutral voice, since the two sides of the equality must agree for
        // every id.
        EXPECT_EQ(voice.languages, QStringList{"English"}) << voice.id.toStdString();
        EXPECT_TRUE(voice.accent && voice.country && voice.gender && voice.age)
            << voice.id.toStdString();
        EXPECT_NE(voice.age, VoiceAge::old) << voice.id.toStdString();
        EXPECT_EQ(voice.gender == VoiceGender::neutral, voice.id == "alloy")
            << voice.id.toStdString();
    }
    // 6 + 7 + 16 = 29 and 24 + 5 = 29, matching the 29 ids above. Azure's 7 counts the six
    // regional voices plus the trailing Aria voice that sits after the Google ones.
    EXPECT_EQ(byProvider, (QMap<QString, int>{{"OpenAI", 6}, {"Azure", 7}, {"Google", 16}}));
    EXPECT_EQ(byTier, (QMap<QString, int>{{"premium", 24}, {"standard", 5}}));
    // Four Google Standard voices plus the Azure Aria voice are standard tier, listed in catalogue
    // order.
    EXPECT_EQ(standardIds, QStringList({"en-US-Standard-A", "en-US-Standard-B", "en-US-Standard-C",
                                        "en-US-Standard-D", "en-US-AriaNeural"}));

    // Two rows in full, the last one being the Azure voice among the Google ones.
    EXPECT_TRUE(sameFields(voices.at(2),
                           Voice{"fable", "Fable", "British", "United Kingdom", VoiceGender::male,
                                 VoiceAge::middle,
                                 "Warm British male voice perfect for storytelling and narration",
                                 QStringList{"English"}, "OpenAI", VoiceTier::premium}));
    EXPECT_TRUE(
        sameFields(voices.last(), Voice{"en-US-AriaNeural", "Aria Standard", "American",
                                        "United States", VoiceGender::female, VoiceAge::young,
                                        "Clear and reliable standard female voice (Azure Neural)",
                                        QStringList{"English"}, "Azure", VoiceTier::standard}));
}

TEST_F(VoiceCatalogueTest, VoicesAreTheSameWhenIdAndProviderMatch) {
    const QList<Voice>& voices = VoiceRegistry::shared().allVoices();
    // An Azure voice and a Google voice that share a display name still differ, because their ids
    // and providers differ.
    const Voice& australianWilliam = voices.at(11);
    const Voice& googleWilliam = voices.at(21);
    ASSERT_EQ(australianWilliam.name, googleWilliam.name);
    EXPECT_FALSE(australianWilliam == googleWilliam);

    // Changing every field except id and provider leaves the voice equal and with the same hash,
    // which QSet relies on below.
    Voice renamed = voices.first();
    renamed.name = "Someone else";
    renamed.description.clear();
    renamed.accent.reset();
    renamed.tier = VoiceTier::standard;
    EXPECT_TRUE(renamed == voices.first());
    EXPECT_EQ(qHash(renamed), qHash(voices.first()));

    Voice otherProvider = voices.first();
    // Provider comparison is case sensitive: "openai" is not "OpenAI".
    otherProvider.provider = "openai";
    EXPECT_FALSE(otherProvider == voices.first());

    // Adding the altered copy does not grow the set, since it equals the first voice. A size of 29
    // also shows that no two catalogue voices share an id and provider.
    QSet<Voice> set(voices.cbegin(), voices.cend());
    set.insert(renamed);
    EXPECT_EQ(set.size(), 29);
}

// allCases yields the cases in declaration order. The expected lists fix both that order and the
// lowercase raw strings.
TEST_F(VoiceCatalogueTest, EnumerationsKeepTheirCasesAndRawValues) {
    QStringList tiers, genders, ages;
    for (VoiceTier tier : allCases<VoiceTier>()) {
        tiers.append(rawValue(tier));
    }
    for (VoiceGender gender : allCases<VoiceGender>()) {
        genders.append(rawValue(gender));
    }
    for (VoiceAge age : allCases<VoiceAge>()) {
        ages.append(rawValue(age));
    }
    EXPECT_EQ(tiers, QStringList({"premium", "standard"}));
    EXPECT_EQ(genders, QStringList({"male", "female", "neutral"}));
    EXPECT_EQ(ages, QStringList({"young", "middle", "old"}));
    // Parsing a raw value is case sensitive, so "Male" is rejected rather than mapped to male.
    EXPECT_EQ(fromRawValue<VoiceGender>(QString("Male")), std::nullopt);
}

TEST_F(VoiceCatalogueTest, JsonLeavesOutAbsentFieldsAndRoundTrips) {
    const Voice& nova = VoiceRegistry::shared().allVoices().at(4);
    // A catalogue voice with every optional field set writes all ten keys. Languages become a JSON
    // array, and enums become their raw strings.
    const QJsonObject full = nova.toJson();
    EXPECT_EQ(full, QJsonObject({{"id", "nova"},
                                 {"name", "Nova"},
                                 {"accent", "American"},
                                 {"country", "United States"},
                                 {"gender", "female"},
                                 {"age", "young"},
                                 {"description",
                                  "Bright and engaging female voice with natural expressiveness"},
                                 {"languages", QJsonArray{"English"}},
                                 {"provider", "OpenAI"},
                                 {"tier", "premium"}}));
    const auto decoded = Voice::fromJson(full);
    ASSERT_TRUE(decoded);
    EXPECT_TRUE(sameFields(*decoded, nova));

    // A voice outside the catalogue with all four optional fields empty and two language codes.
    const Voice bare{"aura-luna-en", "Luna", std::nullopt, std::nullopt, std::nullopt,
                     std::nullopt,   "Warm", {"en", "de"}, "deepgram",   VoiceTier::standard};
    const QJsonObject bareJson = bare.toJson();
    // QJsonObject::keys() returns keys sorted, so the expected list is alphabetical; none of
    // accent, country, gender or age appears.
    EXPECT_EQ(bareJson.keys(),
              QStringList({"description", "id", "languages", "name", "provider", "tier"}));
    const auto bareDecoded = Voice::fromJson(bareJson);
    ASSERT_TRUE(bareDecoded);
    EXPECT_TRUE(sameFields(*bareDecoded, bare));

    // A null optional reads as absent.
    QJsonObject withNull = bareJson;
    withNull.insert("accent", QJsonValue::Null);
    ASSERT_TRUE(Voice::fromJson(withNull));
    EXPECT_EQ(Voice::fromJson(withNull)->accent, std::nullopt);
}

TEST_F(VoiceCatalogueTest, JsonRefusesMissingRequiredKeysAndWrongTypes) {
    // Each case below starts from the first voice's valid JSON and changes one key, so any refusal
    // comes from that key alone.
    const QJsonObject valid = VoiceRegistry::shared().allVoices().first().toJson();
    ASSERT_TRUE(Voice::fromJson(valid));

    // Removing any of these six keys makes decoding fail, while the four optional keys may be left
    // out, as the bare voice above shows.
    for (const char* key : {"id", "name", "description", "languages", "provider", "tier"}) {
        QJsonObject object = valid;
        object.remove(key);
        EXPECT_FALSE(Voice::fromJson(object)) << "without " << key;
    }

    // A present optional key with the wrong type or an unknown raw value is refused, unlike a null
    // one. "Male" checks case again, this time inside JSON.
    const QList<std::pair<const char*, QJsonValue>> wrong{
        {"id", 7},
        {"name", QJsonValue::Null},
        {"accent", 1},
        {"gender", "robot"},
        {"gender", "Male"},
        {"age", "ancient"},
        {"languages", "English"},
        {"languages", QJsonArray{"English", 2}},
        {"provider", QJsonArray{}},
        {"tier", "gold"},
    };
    for (const auto& [key, value] : wrong) {
        QJsonObject object = valid;
        object.insert(key, value);
        EXPECT_FALSE(Voice::fromJson(object))
            << key << " = " << value.toVariant().toString().toStdString();
    }
}

} // namespace
