/*
 * Tests the podcast and saved-audio records: the podcast style names and how they read back from
 * text, per-style script-length estimates by word count, duration text, word counting, and the
 * JSON form of each record. Records come from the podcast() and clip() helpers with fixed dates,
 * and most checks compare exact strings. The JSON tests write a record, check its keys and values,
 * read it back and re-encode it, so toJson and fromJson are checked against each other. The
 * failure test changes one key at a time and compares the message fromJson reports.
 */
#include "support/library_helpers.h"

#include "core/coding/Coding.h"
#include "models/library/Podcast.h"
#include "models/library/PodcastType.h"
#include "models/library/SavedAudio.h"

#include <gtest/gtest.h>

#include <QJsonObject>
#include <QSet>

#include <cmath>
#include <limits>

using namespace library;

namespace {

// Turns the keys into a set so that key checks ignore their order.
QSet<QString> keysOf(const QJsonObject& object) {
    const QStringList keys = object.keys();
    return QSet<QString>(keys.begin(), keys.end());
}

} // namespace

TEST(PodcastTypeTest, RawValuesAreTheStylesNamesExactly) {
    const QStringList expected = {"Educational",     "Fictional Narrative", "Business Analysis",
                                  "Interview Style", "Deep Dive",           "Quick Summary"};
    QStringList raw;
    for (PodcastType type : allCases<PodcastType>()) {
        raw << rawValue(type);
        // Each case must read back from its own raw value; the two checks below show matching is
        // case-sensitive and of the whole name.
        EXPECT_EQ(fromRawValue<PodcastType>(rawValue(type)), type);
    }
    EXPECT_EQ(raw, expected);
    EXPECT_FALSE(fromRawValue<PodcastType>(QStringLiteral("interview style")));
    EXPECT_FALSE(fromRawValue<PodcastType>(QStringLiteral("Interview")));
}

TEST(PodcastTypeTest, EstimatesTheScriptLengthOfEveryStyle) {
    // Words, then the estimate for each style in the order of the cases.
    const struct {
        qint64 words;
        // One expected range per style, in the same order as allCases<PodcastType>().
        std::array<const char*, 6> expected;
    } rows[] = {
        {0, {"0–0", "0–0", "0–0", "0–0", "0–0", "0–0"}},
        {149, {"0–0", "0–0", "0–0", "0–0", "0–0", "0–0"}},
        {150, {"1–1", "1–1", "1–1", "1–1", "1–2", "0–0"}},
        {1000, {"7–9", "7–10", "6–8", "8–10", "9–12", "1–3"}},
        {1500, {"12–15", "13–17", "11–14", "14–18", "15–20", "3–5"}},
        // 45 × 1.4 falls just below 63 in doubles.
        {6750, {"54–67", "58–76", "49–62", "62–81", "67–90", "13–22"}},
    };
    for (const auto& row : rows) {
        // The column index comes from allCases order, so reordering the cases shifts every
        // expected column.
        for (std::size_t i = 0; i < allCases<PodcastType>().size(); ++i) {
            const PodcastType type = allCases<PodcastType>()[i];
            // The streamed word count and style name label the failing cell.
            EXPECT_EQ(estimateDuration(type, row.words),
                      QString::fromUtf8(row.expected[i]) + QStringLiteral(" minutes"))
                << row.words << " words, " << rawValue(type).toStdString();
        }
    }
}

TEST(LibraryRecordsTest, FormattedDurationsHaveNoHoursField) {
    const struct {
        double seconds;
        const char* text;
    } rows[] = {
        {0, "0:00"},
        {59.9, "0:59"},
        {61, "1:01"},
        {600, "10:00"},
        {3725, "62:05"},
        {1e300, "153722867280912930:07"}, // beyond 64 bits: held at the largest whole number
    };
    for (const auto& row : rows) {
        Podcast p = podcast("P", "/tmp/p.mp3");
        // Both record types share one formatting rule, so each row is checked on both; 59.9 gives
        // 0:59 (seconds are cut, not rounded) and 3725 gives 62:05 (minutes never roll into
        // hours).
        p.duration = row.seconds;
        SavedAudio c = clip("C", "/tmp/c.mp3");
        c.duration = row.seconds;
        EXPECT_EQ(p.formattedDuration(), row.text) << row.seconds;
        EXPECT_EQ(c.formattedDuration(), row.text) << row.seconds;
    }
}

TEST(LibraryRecordsTest, CountsWordsBetweenSpacesOnly) {
    const struct {
        const char* text;
        qint64 words;
    } rows[] = {
        {"", 0},
        {"   ", 0},
        {"word", 1},
        {"no-spaces-at-all", 1},
        {"one  two", 2},
        {"one  two\nthree", 2},
        {"lines\nonly\nhere", 1},
        {"tab\tjoined words", 2},
        {" leading and trailing ", 3},
    };
    for (const auto& row : rows) {
        // Only the space character separates words: "one  two\nthree" is 2, because the newline
        // joins "two" and "three", and extra or edge spaces add none.
        EXPECT_EQ(Podcast::countWords(QString::fromUtf8(row.text)), row.words) << row.text;
    }
}

TEST(LibraryRecordsTest, APodcastIsWrittenWithItsNineKeysAndAnIsoDate) {
    // date(0.75) carries a fraction of a second that the ISO form drops, so the date read back
    // equals date() and differs from p.generationDate.
    Podcast p = podcast("Sky & Sea", "/data/Lectoria/Podcasts/a b.mp3", date(0.75));
    p.id = QUuid::fromString(QStringLiteral("3f2504e0-4f89-11d3-9a0c-0305e82c3301"));
    p.duration = 62.5;
    p.wordCount = 1234;
    const QJsonObject json = *p.toJson();
    EXPECT_EQ(keysOf(json), QSet<QString>({"id", "title", "summary", "generationDate", "duration",
                                           "audioURL", "sourceText", "podcastType", "wordCount"}));
    // The id is written in uppercase, without braces.
    EXPECT_EQ(json["id"], "3F2504E0-4F89-11D3-9A0C-0305E82C3301");
    EXPECT_EQ(json["title"], "Sky & Sea");
    EXPECT_EQ(json["generationDate"], "2025-03-01T14:05:09Z"); // the fraction is dropped
    EXPECT_EQ(json["duration"], 62.5);
    // The space in the path is percent-encoded in the URL, and toLocalFile decodes it again below.
    EXPECT_EQ(json["audioURL"], "file:///data/Lectoria/Podcasts/a%20b.mp3");
    EXPECT_EQ(json["podcastType"], "Interview Style");
    EXPECT_EQ(json["wordCount"], 1234);

    const std::optional<Podcast> back = Podcast::fromJson(json);
    ASSERT_TRUE(back);
    // Comparing the re-encoded object checks that no member changes over a round trip.
    EXPECT_EQ(back->toJson(), json);
    EXPECT_EQ(back->id, p.id);
    EXPECT_EQ(back->audioURL.toLocalFile(), "/data/Lectoria/Podcasts/a b.mp3");
    EXPECT_EQ(back->generationDate, date());
    EXPECT_NE(back->generationDate, p.generationDate);
}

TEST(LibraryRecordsTest, AClipIsWrittenWithItsEightKeysAndSecondsSince2001) {
    SavedAudio c = clip("Why blue", "/data/Lectoria/SavedAudio/x.mp3", date(0.25));
    c.notes = QStringLiteral("Remember this");
    const QJsonObject json = *c.toJson();
    EXPECT_EQ(keysOf(json), QSet<QString>({"id", "title", "audioURL", "sourceText", "createdDate",
                                           "notes", "duration", "wordCount"}));
    // 2025-03-01T14:05:09.25Z is 762530709.25 s after 2001-01-01.
    EXPECT_DOUBLE_EQ(json["createdDate"].toDouble(), 762530709.25);
    EXPECT_EQ(json["notes"], "Remember this");
    EXPECT_EQ(json["audioURL"], "file:///data/Lectoria/SavedAudio/x.mp3");

    const std::optional<SavedAudio> back = SavedAudio::fromJson(json);
    ASSERT_TRUE(back);
    // As seconds since 2001 in a double, the 0.25 s fraction survives, unlike the podcast's ISO
    // date.
    EXPECT_EQ(back->createdDate, c.createdDate); // the fraction stays
    EXPECT_EQ(back->toJson(), json);
}

TEST(LibraryRecordsTest, EveryKeyIsRequiredInItsForm) {
    const QJsonObject podcastJson = *podcast("P", "/tmp/p.mp3").toJson();
    const QJsonObject clipJson = *clip("C", "/tmp/c.mp3").toJson();
    const auto podcastFails = [](const QJsonObject& json) {
        QString error;
        // fromJson fills the message through the pointer; the pair lets one EXPECT_EQ check
        // failure and message together.
        const bool failed = !Podcast::fromJson(json, &error);
        return std::make_pair(failed, error);
    };
    const auto clipFails = [](const QJsonObject& json) {
        QString error;
        const bool failed = !SavedAudio::fromJson(json, &error);
        return std::make_pair(failed, error);
    };

    // Each key is tried alone: first removed, then present as a boolean, which gives a different
    // message.
    for (const QString& key : podcastJson.keys()) {
        QJsonObject json = podcastJson;
        json.remove(key);
        EXPECT_EQ(podcastFails(json), std::make_pair(true, "\"" + key + "\" is missing"));
        json[key] = QJsonValue(true); // no member is a boolean
        EXPECT_EQ(podcastFails(json), std::make_pair(true, "\"" + key + "\" has the wrong form"));
    }
    // The clip's keys are checked only for being missing.
    for (const QString& key : clipJson.keys()) {
        QJsonObject json = clipJson;
        json.remove(key);
        EXPECT_EQ(clipFails(json), std::make_pair(true, "\"" + key + "\" is missing"));
    }

    // Values of the right JSON type that are still wrong.
    const struct {
        const char* key;
        QJsonValue value;
    } podcastRows[] = {
        {"podcastType", "interview style"},
        {"podcastType", "Interview"},
        {"generationDate", "2025-03-01T14:05:09.500Z"},
        {"generationDate", "2025-03-01"},
        {"generationDate", 762530709.0},
        {"audioURL", ""},
        {"audioURL", "file:///a b.mp3"},
        {"id", "not-a-uuid"},
        {"wordCount", 3.5},
        {"title", QJsonValue::Null},
    };
    // These rows need only a failure, not a particular message.
    for (const auto& row : podcastRows) {
        QJsonObject json = podcastJson;
        json[row.key] = row.value;
        EXPECT_TRUE(podcastFails(json).first) << row.key;
    }
    // A clip's createdDate must be a number, so an ISO string is refused.
    QJsonObject clipWithIsoDate = clipJson;
    clipWithIsoDate["createdDate"] = "2025-03-01T14:05:09Z";
    EXPECT_TRUE(clipFails(clipWithIsoDate).first);

    // Accepted forms: another offset, a whole number written as 3.0, keys
    // that are not the record's.
    QJsonObject json = podcastJson;
    // 16:05:09 at +02:00 is the same instant as 14:05:09Z, so it reads back as date().
    json["generationDate"] = "2025-03-01T16:05:09+02:00";
    // A double with no fraction counts as a whole word count, while 3.5 above is refused.
    json["wordCount"] = 3.0;
    json["extra"] = "ignored";
    const std::optional<Podcast> read = Podcast::fromJson(json);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->generationDate, date());
    EXPECT_EQ(read->wordCount, 3);
    QJsonObject clipExtra = clipJson;
    clipExtra["extra"] = 1;
    EXPECT_TRUE(SavedAudio::fromJson(clipExtra));
}

TEST(LibraryRecordsTest, ADurationThatIsNoNumberHasNoJsonForm) {
    // With a NaN or infinite duration toJson gives no object, as JSON has no number for these
    // values.
    for (double duration : {std::nan(""), std::numeric_limits<double>::infinity()}) {
        Podcast p = podcast("P", "/tmp/p.mp3");
        p.duration = duration;
        SavedAudio c = clip("C", "/tmp/c.mp3");
        c.duration = duration;
        EXPECT_FALSE(p.toJson());
        EXPECT_FALSE(c.toJson());
    }
}
