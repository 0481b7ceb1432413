#include "core/Mp3Frames.h"
#include "platform/AudioDuration.h"
#include "services/speech/Mp3Join.h"
#include "support/speech_test_support.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>

namespace {

// MPEG-1 Layer III, 128 kbit/s, 44.1 kHz: 417-byte frames. The last header
// byte chooses the channel mode (0xC0 mono, 0x00 stereo).
QByteArray frame(char fill, quint8 mode = 0xC0, bool crc = false) {
    QByteArray bytes(417, fill);
    bytes[0] = char(0xFF);
    bytes[1] = char(crc ? 0xFA : 0xFB);
    bytes[2] = char(0x90);
    bytes[3] = char(mode);
    return bytes;
}

// A frame with no audio that carries `magic` where players look for it.
QByteArray infoFrame(const QByteArray& magic, int offset, quint8 mode = 0xC0, bool crc = false) {
    QByteArray bytes = frame('\0', mode, crc);
    bytes.replace(offset, magic.size(), magic);
    return bytes;
}

QByteArray id3v2(const QByteArray& body) {
    QByteArray tag("ID3\x03\x00\x00", 6);
    tag += char(0);
    tag += char(0);
    tag += char((body.size() >> 7) & 0x7F);
    tag += char(body.size() & 0x7F);
    return tag + body;
}

QByteArray id3v1() {
    return QByteArray("TAG") + QByteArray(125, 'x');
}

struct JoinCase {
    const char* name;
    QList<QByteArray> files;
    QByteArray expected;
};

void PrintTo(const JoinCase& c, std::ostream* os) {
    *os << c.name;
}

class Mp3JoinTest : public ::testing::TestWithParam<JoinCase> {};

TEST_P(Mp3JoinTest, Joins) {
    EXPECT_EQ(Mp3Join::join(GetParam().files), GetParam().expected);
}

const QByteArray a1 = frame('a');
const QByteArray a2 = frame('b');
const QByteArray b1 = frame('c');
const QByteArray tagA = id3v2(QByteArray(150, 'A'));
const QByteArray tagB = id3v2(QByteArray(200, 'B'));

INSTANTIATE_TEST_SUITE_P(
    Cases, Mp3JoinTest,
    ::testing::Values(
        // The first file's leading tag stays; every other tag and every
        // Info/Xing frame goes.
        JoinCase{"TagsAndInfoFrames",
                 {tagA + infoFrame("Info", 21) + a1 + a2 + id3v1(),
                  tagB + infoFrame("Xing", 36, 0x00) + b1 + id3v1()},
                 tagA + a1 + a2 + b1},
        JoinCase{"VbriFrame", {infoFrame("VBRI", 36) + a1, b1}, a1 + b1},
        JoinCase{
            "ProtectedFrameHeader", {infoFrame("Info", 23, 0xC0, true) + a1, tagB + b1}, a1 + b1},
        JoinCase{"AudioFramesKept", {a1 + a2, b1}, a1 + a2 + b1},
        JoinCase{"NotMp3JoinedUnchanged", {"chunk-1", "chunk-2", ""}, "chunk-1chunk-2"}),
    [](const auto& info) { return std::string(info.param.name); });

// A speech answer is written as it arrives, without its Info frame: the
// file is the one a join of it alone gives, in whatever pieces it came.
TEST(Mp3StreamTest, TheLeadingInfoFrameIsLeftOutAsTheBytesArrive) {
    const struct {
        const char* name;
        QByteArray file;
    } cases[] = {
        {"a tag, an Info frame, audio", tagA + infoFrame("Info", 21) + a1 + a2},
        {"a Xing frame, stereo", infoFrame("Xing", 36, 0x00) + b1},
        {"a VBRI frame", infoFrame("VBRI", 36) + a1},
        {"a protected Info frame", tagB + infoFrame("Info", 23, 0xC0, true) + a1},
        {"audio alone", a1 + a2},
        {"two tags, then audio", tagA + tagB + a1},
        {"cut inside the Info frame", tagA + infoFrame("Info", 21).left(100)},
        {"not MP3", "plain text"},
    };
    for (const auto& c : cases) {
        for (const qsizetype piece : {qsizetype(1), qsizetype(9), qsizetype(417), c.file.size()}) {
            SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(piece));
            Mp3Frames::WithoutInfoFrame stream;
            QByteArray written;
            for (qsizetype at = 0; at < c.file.size(); at += piece) {
                written += stream.add(c.file.mid(at, piece));
            }
            written += stream.finish();
            EXPECT_EQ(written, Mp3Join::join({c.file}));
        }
    }
}

// Each fixture carries an Info frame; two of them carry ID3 tags.
TEST(Mp3JoinFixtureTest, JoinedFileLastsAsLongAsItsChunks) {
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    QList<QByteArray> chunks;
    double sum = 0;
    for (const char* name : {"chunk1.mp3", "chunk2.mp3", "chunk3.mp3"}) {
        const QString path = speech::fixturePath(QString::fromLatin1(name));
        chunks.append(speech::readFile(path));
        sum += speech::gstreamerDuration(path);
    }

    // A plain byte join is taken for its first chunk alone.
    const QString plain = folder.filePath("plain.mp3");
    ASSERT_TRUE(speech::writeFile(plain, chunks.join()));
    EXPECT_LT(speech::gstreamerDuration(plain), sum - 2.0);

    const QString joined = folder.filePath("joined.mp3");
    ASSERT_TRUE(speech::writeFile(joined, Mp3Join::join(chunks)));
    // Each joint keeps the encoder's delay and padding (under 0.1 s).
    EXPECT_NEAR(speech::gstreamerDuration(joined), sum + 0.15, 0.15);
}

// MPEG-2 Layer III, 32 kbit/s, 22.05 kHz, mono: 104-byte frames of 576
// samples, as the spoken fixtures are.
QByteArray halfRateFrame(char fill) {
    QByteArray bytes(104, fill);
    bytes[0] = char(0xFF);
    bytes[1] = char(0xF3);
    bytes[2] = char(0x40);
    bytes[3] = char(0xC0);
    return bytes;
}

// The player waits for a length before it starts: plain frames are counted
// from their headers, anything else is left to the decoder's scan.
TEST(Mp3DurationTest, PlainFramesAreCountedFromTheirHeaders) {
    const double frame44k = 1152 / 44100.0;
    const struct {
        const char* name;
        QByteArray file;
        std::optional<double> seconds;
    } cases[] = {
        {"frames", a1 + a2 + b1, 3 * frame44k},
        {"tags before, between and after", tagA + a1 + id3v1() + tagB + a2 + id3v1(), 2 * frame44k},
        {"half-rate frames", halfRateFrame('a') + halfRateFrame('b'), 2 * 576 / 22050.0},
        {"an Info frame first", infoFrame("Info", 21) + a1, std::nullopt},
        {"a VBRI frame first", infoFrame("VBRI", 36) + a1, std::nullopt},
        {"the last frame cut short", a1 + a2.left(400), std::nullopt},
        {"a tag cut short", a1 + tagA.left(40), std::nullopt},
        {"bytes that are neither", a1 + "junk" + a2, std::nullopt},
        {"two sample rates", a1 + halfRateFrame('a'), std::nullopt},
        {"tags alone", tagA + id3v1(), std::nullopt},
        {"empty", "", std::nullopt},
        {"not MP3", "plain text", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::optional<double> seconds = Mp3Frames::secondsOfPlainFrames(c.file);
        ASSERT_EQ(seconds.has_value(), c.seconds.has_value());
        if (seconds) {
            EXPECT_DOUBLE_EQ(*seconds, *c.seconds);
        }
    }
}

// Real encodings, with and without the Info frame and joined: the count
// agrees with the decoder's own scan to the sample.
TEST(Mp3DurationTest, RealSpeechLastsWhatTheDecoderMeasures) {
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    QList<QByteArray> chunks;
    for (const char* name : {"chunk1.mp3", "chunk2.mp3", "chunk3.mp3"}) {
        chunks.append(speech::readFile(speech::fixturePath(QString::fromLatin1(name))));
    }
    const QString testsDir = QStringLiteral(LECTORIA_TESTS_DIR);
    const struct {
        const char* name;
        QByteArray file;
    } cases[] = {
        {"an answer with its Info frame and tags", chunks[0]},
        {"an answer as written, without its Info frame", Mp3Join::join({chunks[1]})},
        {"three answers joined", Mp3Join::join(chunks)},
        {"22.05 kHz", speech::readFile(testsDir + "/data/audio/speech-3s.mp3")},
        {"8 kHz", speech::readFile(testsDir + "/data/audio/tone-440hz-10s.mp3")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QString path = folder.filePath(QString::fromLatin1(c.name) + ".mp3");
        ASSERT_TRUE(speech::writeFile(path, c.file));
        const double scanned = AudioDuration::scannedSeconds(path);
        EXPECT_GT(scanned, 1.0);
        EXPECT_DOUBLE_EQ(AudioDuration::seconds(path), scanned);
    }
    EXPECT_EQ(AudioDuration::seconds(folder.filePath("missing.mp3")), 0.0);
}

} // namespace
