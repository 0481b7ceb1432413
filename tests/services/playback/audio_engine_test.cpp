/*
 * Drives GstAudioEngine with short MP3 files and checks what it emits: ready once per load along
 * with the duration, finished as an event after the end, and failed with a message and a fault
 * that names either the file or the output. A load that a later load or an unload replaces
 * delivers nothing. Most tests use the fixture's engine, whose fakesink keeps real time. render()
 * and the environment test point a separate engine's output at a WAV file and read it back with
 * Wav, so length and pitch are measured from real samples.
 */
#include "platform/linux/GstAudioEngine.h"
#include "support/TestEnvironment.h"
#include "support/Wait.h"

#include <QFile>
#include <QSignalSpy>
#include <QtEndian>

#include <cmath>

namespace {

const QUrl toneAudio = QUrl::fromLocalFile(LECTORIA_TESTS_DIR "/data/audio/tone-440hz-10s.mp3");
const QUrl speechAudio = QUrl::fromLocalFile(LECTORIA_TESTS_DIR "/data/audio/speech-3s.mp3");

// The first channel of a 16-bit PCM WAV file.
struct Wav {
    // Zero until a fmt chunk is read; read() never returns a Wav that leaves it zero, and
    // seconds() gives 0 rather than dividing by it.
    int sampleRate = 0;
    // Only the first channel: in a stereo file each 4-byte frame adds one sample.
    QList<qint16> samples;

    double seconds() const { return sampleRate ? double(samples.size()) / sampleRate : 0.0; }

    // Walks the chunks after the 12-byte RIFF/WAVE header, taking channels, rate and bit depth
    // from fmt and samples from a later data chunk. A data chunk before fmt, or one that isn't
    // 16-bit, is skipped. A file that can't be opened, isn't RIFF/WAVE, or yields no rate or no
    // samples gives nullopt.
    static std::optional<Wav> read(const QString& path) {
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly)) {
            return std::nullopt;
        }
        const QByteArray data = file.readAll();
        if (data.size() < 12 || !data.startsWith("RIFF") || data.mid(8, 4) != "WAVE") {
            return std::nullopt;
        }
        Wav wav;
        int channels = 0;
        int bits = 0;
        for (qsizetype at = 12; at + 8 <= data.size();) {
            const QByteArray id = data.mid(at, 4);
            const auto size = qFromLittleEndian<quint32>(data.constData() + at + 4);
            const char* body = data.constData() + at + 8;
            // The declared size counts only as far as the file goes, so a truncated data chunk is
            // read up to the file's end.
            const qsizetype available = std::min<qsizetype>(size, data.size() - at - 8);
            if (id == "fmt " && available >= 16) {
                channels = qFromLittleEndian<quint16>(body + 2);
                wav.sampleRate = static_cast<int>(qFromLittleEndian<quint32>(body + 4));
                bits = qFromLittleEndian<quint16>(body + 14);
            } else if (id == "data" && channels > 0 && bits == 16) {
                // Steps one frame (2 bytes per channel) at a time and keeps its first 2 bytes; a
                // partial last frame is dropped.
                for (qsizetype i = 0; i + 2 * channels <= available; i += 2 * channels) {
                    wav.samples << qFromLittleEndian<qint16>(body + i);
                }
            }
            // Chunks are padded to an even length: a 5-byte chunk moves at by 8 + 5 + 1 = 14.
            at += 8 + size + (size & 1);
        }
        if (wav.sampleRate == 0 || wav.samples.isEmpty()) {
            return std::nullopt;
        }
        return wav;
    }

    // Rising zero crossings per second over the middle of the signal, where
    // fades and encoder padding play no part.
    double frequency() const {
        // For 10 s at 44100 Hz (441000 samples) this spans 88200 to 352800, the middle 6 s. A 440
        // Hz tone gives about 2640 rising crossings there, and 2640 × 44100 / 264600 = 440.
        const qsizetype from = samples.size() / 5;
        const qsizetype to = samples.size() - samples.size() / 5;
        int crossings = 0;
        for (qsizetype i = from + 1; i < to; ++i) {
            if (samples[i - 1] < 0 && samples[i] >= 0) {
                ++crossings;
            }
        }
        return crossings * double(sampleRate) / double(to - from);
    }
};

// Each test's engine plays into a fakesink held to the clock, so playback lasts as long as the
// audio does.
class GstAudioEngineTest : public IsolatedTest {
protected:
    void SetUp() override {
        IsolatedTest::SetUp();
        engine = std::make_unique<GstAudioEngine>();
        engine->setAudioSink("fakesink sync=true");
    }

    // Plays the file to its end at `rate` into a WAV file, as fast as the
    // machine can.
    std::optional<Wav> render(const QUrl& url, double rate) {
        // One file per rate, e.g. rate-0.5.wav, so no rendering reads another's output.
        const QString out = tempDir() + QStringLiteral("/rate-%1.wav").arg(rate);
        GstAudioEngine renderer;
        renderer.setAudioSink(
            QStringLiteral("audioconvert ! audio/x-raw,format=S16LE ! wavenc ! filesink "
                           "location=\"%1\"")
                .arg(out));
        // Spies exist before load(), so nothing it sends during or just after loading is missed.
        QSignalSpy ready(&renderer, &AudioEngine::ready);
        QSignalSpy finished(&renderer, &AudioEngine::finished);
        QSignalSpy failed(&renderer, &AudioEngine::failed);
        renderer.load(url);
        // A failure or a timeout gives nullopt, which the caller's ASSERT_TRUE reports.
        if (!waitUntil([&] { return !ready.isEmpty() || !failed.isEmpty(); }, 10000) ||
            !failed.isEmpty()) {
            return std::nullopt;
        }
        renderer.setRate(rate);
        renderer.play();
        if (!waitUntil([&] { return !finished.isEmpty() || !failed.isEmpty(); }, 20000) ||
            !failed.isEmpty()) {
            return std::nullopt;
        }
        renderer.unload(); // closes the file
        return Wav::read(out);
    }

    std::unique_ptr<GstAudioEngine> engine;
};

} // namespace

TEST_F(GstAudioEngineTest, RatesChangeTheLengthAndKeepThePitch) {
    const auto normal = render(toneAudio, 1.0);
    ASSERT_TRUE(normal);
    EXPECT_NEAR(normal->seconds(), 10.0, 0.2);
    EXPECT_NEAR(normal->frequency(), 440.0, 440.0 * 0.02);
    for (double rate : {0.5, 1.5, 2.0}) {
        SCOPED_TRACE(rate);
        const auto output = render(toneAudio, rate);
        ASSERT_TRUE(output);
        const double expected = normal->seconds() / rate;
        EXPECT_NEAR(output->seconds(), expected, expected * 0.02);
        EXPECT_NEAR(output->frequency(), normal->frequency(), normal->frequency() * 0.02);
    }
}

// rate() reads 0.0 before play() and after pause(), and 1.0 while playing.
TEST_F(GstAudioEngineTest, ReadyComesOncePerLoadWithTheDuration) {
    QSignalSpy ready(engine.get(), &AudioEngine::ready);
    QSignalSpy durations(engine.get(), &AudioEngine::durationChanged);
    engine->load(speechAudio);
    EXPECT_TRUE(ready.isEmpty()); // never inside load()
    ASSERT_TRUE(waitUntil([&] { return ready.size() == 1; }));
    EXPECT_NEAR(engine->duration(), 3.0, 0.1);
    ASSERT_FALSE(durations.isEmpty());
    EXPECT_EQ(durations.last().at(0).toDouble(), engine->duration());
    EXPECT_EQ(engine->position(), 0.0);
    EXPECT_EQ(engine->rate(), 0.0);

    // Seeks settle the same way a load does; they are not a second ready.
    QSignalSpy ticks(engine.get(), &AudioEngine::positionTick);
    // Ticks start before the seek, so a tick after it carries the settled position, 1.0 within
    // 0.05.
    engine->startPositionTicks(50);
    engine->seek(1.0);
    ASSERT_TRUE(waitUntil([&] { return !ticks.isEmpty(); }));
    EXPECT_NEAR(ticks.last().at(0).toDouble(), 1.0, 0.05);
    engine->seek(2.0);
    engine->play();
    EXPECT_EQ(engine->rate(), 1.0);
    // More than four ticks show playback running from the second seek; through all of this, ready
    // must still have come just once.
    ASSERT_TRUE(waitUntil([&] { return ticks.size() > 4; }));
    engine->pause();
    EXPECT_EQ(engine->rate(), 0.0);
    EXPECT_EQ(ready.size(), 1);

    // A second load on the same engine adds exactly one ready, with the new file's 10 s duration.
    engine->load(toneAudio);
    ASSERT_TRUE(waitUntil([&] { return ready.size() == 2; }));
    EXPECT_NEAR(engine->duration(), 10.0, 0.2);
}

// A file that cannot play fails with the engine's message, and as the
// file's fault: what the player drops from the cache goes by that.
TEST_F(GstAudioEngineTest, FilesThatCannotPlayFailWithTheEngineMessage) {
    // Writes the file under tempDir() and returns its path; a failed open fails the test but still
    // returns the path.
    const auto write = [&](const QString& name, const QByteArray& bytes) {
        const QString path = tempDir() + u'/' + name;
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(bytes);
        return path;
    };
    // A tag and no frame after it: what a service sends that stopped early.
    const QByteArray tagOnly =
        QByteArray("ID3\x03\x00\x00\x00\x00\x00\x0a", 10) + QByteArray(10, '\0');
    const struct {
        const char* name;
        QString path;
    } cases[] = {
        {"missing", tempDir() + "/missing.mp3"},
        {"text", write("garbage.mp3", QByteArray("This is not audio at all.\n").repeated(200))},
        {"empty", write("empty.mp3", {})},
        {"a tag alone", write("tag.mp3", tagOnly)},
    };
    // One engine serves every case, each with its own spies: exactly one failure of kind file, no
    // ready, and nothing loaded.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QSignalSpy ready(engine.get(), &AudioEngine::ready);
        QSignalSpy failed(engine.get(), &AudioEngine::failed);
        engine->load(QUrl::fromLocalFile(c.path));
        ASSERT_TRUE(waitUntil([&] { return !failed.isEmpty(); }));
        // The first argument is the engine's message, the second the Failure kind.
        EXPECT_FALSE(failed.first().at(0).toString().isEmpty());
        EXPECT_EQ(failed.first().at(1).value<AudioEngine::Failure>(), AudioEngine::Failure::file);
        EXPECT_TRUE(ready.isEmpty());
        EXPECT_FALSE(engine->isLoaded());
        EXPECT_EQ(failed.size(), 1);
    }
}

// An output that cannot open (no device, no sound server) fails the load
// as the output's fault, whatever the file.
TEST_F(GstAudioEngineTest, AnOutputThatCannotOpenIsNotTheFilesFault) {
    // Two outputs that can't reach their server or device, and one description that names no
    // element.
    const char* outputs[] = {
        "pulsesink server=unix:/nonexistent/pulse/native", "osssink device=/nonexistent/dsp",
        "no-such-element", // a description GStreamer cannot build
    };
    for (const char* output : outputs) {
        SCOPED_TRACE(output);
        // The sink is changed on the fixture's engine before each load.
        engine->setAudioSink(QString::fromLatin1(output));
        QSignalSpy ready(engine.get(), &AudioEngine::ready);
        QSignalSpy failed(engine.get(), &AudioEngine::failed);
        engine->load(speechAudio);
        ASSERT_TRUE(waitUntil([&] { return !failed.isEmpty(); }, 10000));
        EXPECT_FALSE(failed.first().at(0).toString().isEmpty());
        EXPECT_EQ(failed.first().at(1).value<AudioEngine::Failure>(), AudioEngine::Failure::output)
            << failed.first().at(0).toString().toStdString();
        EXPECT_TRUE(ready.isEmpty());
        EXPECT_FALSE(engine->isLoaded());
    }
}

// Seeking to 1000 s in a 3 s file ends playback: finished arrives later, after which position()
// equals duration() and rate() is 0.
TEST_F(GstAudioEngineTest, ASeekPastTheEndEndsTheFile) {
    QSignalSpy ready(engine.get(), &AudioEngine::ready);
    QSignalSpy finished(engine.get(), &AudioEngine::finished);
    engine->load(speechAudio);
    ASSERT_TRUE(waitUntil([&] { return !ready.isEmpty(); }));
    engine->play();
    engine->seek(1000.0);
    EXPECT_TRUE(finished.isEmpty()); // an event, never inside seek()
    ASSERT_TRUE(waitUntil([&] { return !finished.isEmpty(); }, 2000));
    EXPECT_EQ(engine->position(), engine->duration());
    EXPECT_EQ(engine->rate(), 0.0);

    // From the end, a seek back plays again.
    engine->seek(2.5);
    // After the seek back to 2.5 s, play() runs the last half second and finishes a second time.
    engine->play();
    ASSERT_TRUE(waitUntil([&] { return finished.size() == 2; }, 5000));
    EXPECT_EQ(finished.size(), 2);
}

// Three loads in a row leave only the last one: one ready, a 3 s duration, no failure from the
// missing file, and no durationChanged carrying the tone's 10 s.
TEST_F(GstAudioEngineTest, AReplacedLoadDeliversNothing) {
    QSignalSpy ready(engine.get(), &AudioEngine::ready);
    QSignalSpy failed(engine.get(), &AudioEngine::failed);
    QSignalSpy durations(engine.get(), &AudioEngine::durationChanged);
    // A missing file reports its failure while it is being loaded; that
    // report must not survive the next load.
    engine->load(QUrl::fromLocalFile(tempDir() + "/missing.mp3"));
    engine->load(toneAudio);
    engine->load(speechAudio);
    ASSERT_TRUE(waitUntil([&] { return !ready.isEmpty(); }));
    EXPECT_TRUE(failed.isEmpty());
    EXPECT_EQ(ready.size(), 1);
    EXPECT_NEAR(engine->duration(), 3.0, 0.1);
    for (const QList<QVariant>& change : durations) {
        EXPECT_NEAR(change.at(0).toDouble(), 3.0, 0.1);
    }

    // Unloading drops what is on its way too.
    engine->load(QUrl::fromLocalFile(tempDir() + "/missing.mp3"));
    // An unload between two loads drops the missing file's pending failure too; the second ready
    // is the tone's.
    engine->unload();
    engine->load(toneAudio);
    ASSERT_TRUE(waitUntil([&] { return ready.size() == 2; }));
    EXPECT_TRUE(failed.isEmpty());
}

// The variable is set before the engine is made, and this engine is given no sink, so its output
// can only come from LECTORIA_AUDIO_SINK.
TEST_F(GstAudioEngineTest, TheOutputCanBeChosenThroughTheEnvironment) {
    const QString out = tempDir() + "/from-environment.wav";
    setEnv("LECTORIA_AUDIO_SINK",
           QStringLiteral("audioconvert ! audio/x-raw,format=S16LE ! wavenc ! filesink "
                          "location=\"%1\"")
               .arg(out)
               .toUtf8());
    GstAudioEngine player; // no sink of its own
    QSignalSpy ready(&player, &AudioEngine::ready);
    QSignalSpy finished(&player, &AudioEngine::finished);
    player.load(speechAudio);
    ASSERT_TRUE(waitUntil([&] { return !ready.isEmpty(); }));
    player.play();
    ASSERT_TRUE(waitUntil([&] { return !finished.isEmpty(); }, 10000));
    // Unloaded before reading, as in render(), so the WAV file is closed before Wav::read().
    player.unload();
    const auto written = Wav::read(out);
    ASSERT_TRUE(written);
    EXPECT_NEAR(written->seconds(), 3.0, 0.1);
}
