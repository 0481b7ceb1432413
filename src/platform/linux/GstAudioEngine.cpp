#include "platform/linux/GstAudioEngine.h"

#include "core/Async.h"
#include "core/AtomicFile.h"
#include "core/Log.h"
#include "platform/AudioDuration.h"
#include "platform/linux/GStreamer.h"

#include <QElapsedTimer>
#include <QMetaObject>
#include <QTimer>
#include <QtConcurrent>

#include <algorithm>
#include <cmath>
#include <mutex>
#include <sys/mman.h>
#include <unistd.h>

// GLib uses "signals" as an identifier, which Qt defines as a keyword.
#pragma push_macro("signals")
#undef signals
#include <gst/gst.h>
#pragma pop_macro("signals")

// How bus messages reach the GUI thread: a synchronous bus handler, running on
// whichever GStreamer thread posts, queues each message to the engine object.
// A bus watch on GLib's default main context would also work while Qt runs
// its GLib event dispatcher, but that breaks silently under QT_NO_GLIB or any
// other dispatcher; the queued call only needs Qt's own event loop and keeps
// the messages in order with the rest of the GUI thread's work.

namespace {

// playbin's GstPlayFlags: audio only, with the volume applied in software.
constexpr guint playFlagAudio = 1u << 1;
constexpr guint playFlagSoftVolume = 1u << 4;

// Half a second of silence: MPEG-1 Layer III frames, mono, 44.1 kHz,
// 128 kbit/s, whose side information and data are all zero.
QByteArray silentMp3() {
    constexpr int frameBytes = 417; // 144 * 128000 / 44100
    QByteArray frame(frameBytes, '\0');
    frame[0] = static_cast<char>(0xFF);
    frame[1] = static_cast<char>(0xFB);
    frame[2] = static_cast<char>(0x90);
    frame[3] = static_cast<char>(0xC4);
    return frame.repeated(20);
}

// Brings an element to `state` and waits (a few seconds at most) until it
// got there or failed.
void settle(GstElement* element, GstState state) {
    if (gst_element_set_state(element, state) == GST_STATE_CHANGE_ASYNC) {
        gst_element_get_state(element, nullptr, nullptr, 5 * GST_SECOND);
    }
}

// The output `description` names (in gst-launch syntax), or the desktop's
// when it names none; null when it cannot be made, with *why.
GstElement* makeOutput(const QString& description, QString* why) {
    if (description.isEmpty()) {
        GstElement* output = gst_element_factory_make("autoaudiosink", nullptr);
        if (!output) {
            *why = QStringLiteral("The GStreamer element autoaudiosink is missing");
        }
        return output;
    }
    GError* gerror = nullptr;
    GstElement* output =
        gst_parse_bin_from_description(description.toUtf8().constData(), TRUE, &gerror);
    if (!output) {
        *why = gerror ? QString::fromUtf8(gerror->message)
                      : QStringLiteral("Invalid audio sink: ") + description;
    }
    g_clear_error(&gerror); // with an output, a recoverable warning
    return output;
}

// What the first playback loads: the registry, playbin and the decoders of
// an MP3 file (prerolled into a fake sink, so nothing is heard), then the
// output. The file lives in memory alone: nothing is written in any folder,
// nor left or removed there.
void warmUpGStreamer(const QString& sinkDescription) {
    QElapsedTimer timer;
    timer.start();
    if (!GStreamer::initialise().isEmpty()) {
        return;
    }
    const int fd = ::memfd_create("lectoria-warm-up.mp3", MFD_CLOEXEC);
    const QByteArray silence = silentMp3();
    if (fd >= 0 && AtomicFile::writeAll(fd, silence.constData(), silence.size()) == 0) {
        GstElement* playbin = gst_element_factory_make("playbin", nullptr);
        GstElement* scaletempo = gst_element_factory_make("scaletempo", nullptr);
        GstElement* sink = gst_element_factory_make("fakesink", nullptr);
        if (playbin && scaletempo && sink) {
            // Read as a file, through the process's own handle on it.
            const QByteArray uri = "file:///proc/self/fd/" + QByteArray::number(fd);
            g_object_set(playbin, "uri", uri.constData(), "audio-filter", scaletempo, "audio-sink",
                         sink, "flags", playFlagAudio | playFlagSoftVolume, nullptr);
            settle(playbin, GST_STATE_PAUSED);
            settle(playbin, GST_STATE_NULL);
            gst_object_unref(playbin);
        } else {
            for (GstElement* element : {playbin, scaletempo, sink}) {
                if (element) {
                    gst_object_unref(element);
                }
            }
        }
    }
    if (fd >= 0) {
        ::close(fd);
    }

    // The desktop's output is opened and closed; a configured one (a file,
    // a fake) is only made, which loads its plugins and touches nothing.
    QString why;
    if (GstElement* output = makeOutput(sinkDescription, &why)) {
        if (sinkDescription.isEmpty()) {
            settle(output, GST_STATE_READY);
            settle(output, GST_STATE_NULL);
        }
        gst_object_unref(output);
    }
    Log::info(Log::Area::player, QStringLiteral("✅ Audio engine ready for the first playback (") +
                                     QString::number(timer.elapsed()) + QStringLiteral(" ms)"));
}

double toSeconds(gint64 nanoseconds) {
    return static_cast<double>(nanoseconds) / static_cast<double>(GST_SECOND);
}

gint64 toNanoseconds(double seconds) {
    return static_cast<gint64>(std::llround(seconds * static_cast<double>(GST_SECOND)));
}

using MessagePtr = std::shared_ptr<GstMessage>;

// Whose fault an error message is: the output's when an element of the
// audio sink posted it; the engine's when a part it needs is missing;
// otherwise the file's (it cannot be found, read, typed or decoded).
AudioEngine::Failure failureOf(GstMessage* message, const GError* error, GstElement* sink) {
    GstObject* source = GST_MESSAGE_SRC(message);
    if (sink && source &&
        (source == GST_OBJECT(sink) || gst_object_has_as_ancestor(source, GST_OBJECT(sink)))) {
        return AudioEngine::Failure::output;
    }
    if (!error || g_error_matches(error, GST_CORE_ERROR, GST_CORE_ERROR_MISSING_PLUGIN) ||
        g_error_matches(error, GST_STREAM_ERROR, GST_STREAM_ERROR_CODEC_NOT_FOUND)) {
        return AudioEngine::Failure::engine;
    }
    return error->domain == GST_RESOURCE_ERROR || error->domain == GST_STREAM_ERROR
               ? AudioEngine::Failure::file
               : AudioEngine::Failure::engine;
}

} // namespace

class GstAudioEngine::Private {
public:
    explicit Private(GstAudioEngine* engine)
        : q(engine) {
        QObject::connect(&ticker, &QTimer::timeout, q, [this] { tick(); });
    }

    // Shared between the engine and the bus of one pipeline; the engine
    // clears `target` before the pipeline goes, so a late message from a
    // streaming thread never reaches a dead or reused engine.
    struct BusRelay {
        std::mutex mutex;
        GstAudioEngine* target = nullptr;
        quint64 generation = 0;
    };

    // Answering GST_BUS_DROP makes the handler the owner of the message. A
    // message never released keeps its source element alive, and with it
    // the whole pipeline: every file played would stay in memory.
    static GstBusSyncReply onBusMessage(GstBus*, GstMessage* message, gpointer data) {
        MessagePtr owned(message, gst_message_unref);
        switch (GST_MESSAGE_TYPE(message)) {
        case GST_MESSAGE_ERROR:
        case GST_MESSAGE_EOS:
        case GST_MESSAGE_ASYNC_DONE:
        case GST_MESSAGE_DURATION_CHANGED:
            break;
        default:
            return GST_BUS_DROP;
        }
        const auto& relay = *static_cast<std::shared_ptr<BusRelay>*>(data);
        std::lock_guard lock(relay->mutex);
        if (GstAudioEngine* target = relay->target) {
            const quint64 generation = relay->generation;
            QMetaObject::invokeMethod(
                target, [target, generation, owned] { target->d->handle(generation, owned.get()); },
                Qt::QueuedConnection);
        }
        return GST_BUS_DROP;
    }

    static void deleteRelay(gpointer data) { delete static_cast<std::shared_ptr<BusRelay>*>(data); }

    void create(const QUrl& url) {
        const QString initError = GStreamer::initialise();
        if (!initError.isEmpty()) {
            failLater(initError, Failure::engine);
            return;
        }
        GstElement* playbin = gst_element_factory_make("playbin", nullptr);
        GstElement* scaletempo = gst_element_factory_make("scaletempo", nullptr);
        if (!playbin || !scaletempo) {
            if (playbin) {
                gst_object_unref(playbin);
            }
            if (scaletempo) {
                gst_object_unref(scaletempo);
            }
            failLater(QStringLiteral("The GStreamer elements playbin and scaletempo are missing"),
                      Failure::engine);
            return;
        }
        const QByteArray uri = url.toString(QUrl::FullyEncoded).toUtf8();
        g_object_set(playbin, "uri", uri.constData(), "audio-filter", scaletempo, "flags",
                     playFlagAudio | playFlagSoftVolume, nullptr);

        // The output is always one of ours, so that an error it posts is
        // known for the output's.
        const QString sink = outputDescription();
        QString why;
        GstElement* output = makeOutput(sink, &why);
        if (!output) {
            gst_object_unref(playbin);
            // The desktop's output is a part of the engine; a named one may
            // name what is not there.
            failLater(why, sink.isEmpty() ? Failure::engine : Failure::output);
            return;
        }
        audioSink = GST_ELEMENT(gst_object_ref_sink(output));
        g_object_set(playbin, "audio-sink", audioSink, nullptr);

        relay = std::make_shared<BusRelay>();
        relay->target = q;
        relay->generation = generation;
        GstBus* bus = gst_element_get_bus(playbin);
        gst_bus_set_sync_handler(bus, &Private::onBusMessage, new std::shared_ptr<BusRelay>(relay),
                                 &Private::deleteRelay);
        gst_object_unref(bus);

        pipeline = playbin;
        this->url = url;
        // Errors of this state change arrive as bus messages.
        gst_element_set_state(pipeline, GST_STATE_PAUSED);
    }

    void destroy() {
        ticker.stop();
        if (relay) {
            std::lock_guard lock(relay->mutex);
            relay->target = nullptr;
        }
        relay.reset();
        if (pipeline) {
            gst_element_set_state(pipeline, GST_STATE_NULL);
            gst_object_unref(pipeline);
            pipeline = nullptr;
        }
        if (audioSink) {
            gst_object_unref(audioSink);
            audioSink = nullptr;
        }
        ++generation;
        isReady = false;
        scanning = false;
        durationScanned = false;
        isPlaying = false;
        atEnd = false;
        rate = 1.0;
        appliedRate = 1.0;
        durationSeconds = 0.0;
    }

    // The output's description: the one set, else the environment's; empty
    // for the desktop's.
    QString outputDescription() const {
        return sinkDescription.isEmpty() ? qEnvironmentVariable("LECTORIA_AUDIO_SINK")
                                         : sinkDescription;
    }

    void failLater(const QString& message, Failure failure) {
        const quint64 expected = generation;
        QMetaObject::invokeMethod(
            q,
            [this, expected, message, failure] {
                if (expected == generation) {
                    fail(message, failure);
                }
            },
            Qt::QueuedConnection);
    }

    void fail(const QString& message, Failure failure) {
        destroy();
        emit q->failed(message, failure);
    }

    void handle(quint64 messageGeneration, GstMessage* message) {
        if (messageGeneration != generation || !pipeline) {
            return;
        }
        switch (GST_MESSAGE_TYPE(message)) {
        case GST_MESSAGE_ERROR: {
            GError* gerror = nullptr;
            gst_message_parse_error(message, &gerror, nullptr);
            const QString text =
                gerror ? QString::fromUtf8(gerror->message) : QStringLiteral("Playback failed");
            const Failure failure = failureOf(message, gerror, audioSink);
            g_clear_error(&gerror);
            fail(text, failure);
            break;
        }
        case GST_MESSAGE_EOS:
            announceEnd(reachEnd());
            break;
        case GST_MESSAGE_ASYNC_DONE:
            if (!isReady && !scanning) {
                prerolled();
            } else if (isReady && observing) {
                // A seek has landed.
                emit q->positionTick(position());
            }
            break;
        case GST_MESSAGE_DURATION_CHANGED:
            updateDuration();
            break;
        default:
            break;
        }
    }

    // The file can play. MP3 files without a length header (joined speech
    // among them) have no duration until a second or so into playback; they
    // are measured first so that ready() comes with the length.
    void prerolled() {
        updateDuration();
        if (durationSeconds > 0 || !url.isLocalFile()) {
            becomeReady();
            return;
        }
        scanning = true;
        const quint64 expected = generation;
        continueOn(QtConcurrent::run(AudioDuration::seconds, url.toLocalFile()), q,
                   [this, expected](double seconds) {
                       if (expected != generation || !pipeline) {
                           return;
                       }
                       scanning = false;
                       if (seconds > 0) {
                           durationScanned = true;
                           durationSeconds = seconds;
                           emit q->durationChanged(seconds);
                       }
                       becomeReady();
                   });
    }

    void becomeReady() {
        isReady = true;
        emit q->ready();
    }

    void updateDuration() {
        // GStreamer's later figure for such a file is an estimate from the
        // bit rate; the scanned one is exact.
        if (durationScanned) {
            return;
        }
        gint64 nanoseconds = 0;
        if (!gst_element_query_duration(pipeline, GST_FORMAT_TIME, &nanoseconds) ||
            nanoseconds <= 0) {
            return;
        }
        const double seconds = toSeconds(nanoseconds);
        if (seconds != durationSeconds) {
            durationSeconds = seconds;
            emit q->durationChanged(seconds);
        }
    }

    // Parks the file at its end; returns whether it was playing.
    bool reachEnd() {
        const bool wasPlaying = isPlaying;
        isPlaying = false;
        atEnd = true;
        ticker.stop();
        gst_element_set_state(pipeline, GST_STATE_PAUSED);
        return wasPlaying;
    }

    void announceEnd(bool playbackStopped) {
        if (observing && playbackStopped) {
            emit q->positionTick(position());
        }
        emit q->finished();
    }

    // Callers of seek() and play() get the end as an event, never inside
    // their own call.
    void announceEndLater(bool playbackStopped) {
        const quint64 expected = generation;
        QMetaObject::invokeMethod(
            q,
            [this, expected, playbackStopped] {
                if (expected == generation && pipeline) {
                    announceEnd(playbackStopped);
                }
            },
            Qt::QueuedConnection);
    }

    // A flushing, accurate seek carries the rate: scaletempo reads it from
    // the new segment.
    bool seekTo(double seconds, double newRate) {
        const bool done = gst_element_seek(
            pipeline, newRate, GST_FORMAT_TIME,
            static_cast<GstSeekFlags>(GST_SEEK_FLAG_FLUSH | GST_SEEK_FLAG_ACCURATE),
            GST_SEEK_TYPE_SET, toNanoseconds(seconds), GST_SEEK_TYPE_NONE,
            static_cast<gint64>(GST_CLOCK_TIME_NONE));
        if (done) {
            appliedRate = newRate;
        }
        return done;
    }

    double position() const {
        if (!pipeline || !isReady) {
            return 0.0;
        }
        if (atEnd) {
            return durationSeconds;
        }
        gint64 nanoseconds = 0;
        if (!gst_element_query_position(pipeline, GST_FORMAT_TIME, &nanoseconds) ||
            nanoseconds < 0) {
            return 0.0;
        }
        const double seconds = toSeconds(nanoseconds);
        // Near the end the reported position can run past the duration.
        return durationSeconds > 0 ? std::min(seconds, durationSeconds) : seconds;
    }

    void tick() {
        if (observing) {
            emit q->positionTick(position());
        }
    }

    void updateTicker() {
        if (observing && isPlaying) {
            ticker.start(tickInterval);
        } else {
            ticker.stop();
        }
    }

    GstAudioEngine* q;
    QString sinkDescription;
    GstElement* pipeline = nullptr;
    GstElement* audioSink = nullptr; // the pipeline's output, held while it lives
    std::shared_ptr<BusRelay> relay;
    quint64 generation = 0;
    QUrl url;
    bool isReady = false;
    bool scanning = false;
    bool durationScanned = false;
    bool isPlaying = false;
    bool atEnd = false;
    double rate = 1.0;
    double appliedRate = 1.0;
    double durationSeconds = 0.0;
    QTimer ticker;
    bool observing = false;
    int tickInterval = 500;
};

GstAudioEngine::GstAudioEngine(QObject* parent)
    : AudioEngine(parent)
    , d(std::make_unique<Private>(this)) {}

GstAudioEngine::~GstAudioEngine() {
    d->destroy();
}

void GstAudioEngine::setAudioSink(const QString& description) {
    d->sinkDescription = description;
}

void GstAudioEngine::load(const QUrl& url) {
    d->destroy();
    d->create(url);
}

void GstAudioEngine::unload() {
    d->destroy();
}

bool GstAudioEngine::isLoaded() const {
    return d->pipeline != nullptr;
}

void GstAudioEngine::play() {
    // Before the file is ready there is nothing to start.
    if (!d->pipeline || !d->isReady || d->isPlaying) {
        return;
    }
    if (d->atEnd) {
        // Playing from the end ends the file again at once.
        d->announceEndLater(false);
        return;
    }
    if (d->appliedRate != d->rate) {
        d->seekTo(d->position(), d->rate);
    }
    gst_element_set_state(d->pipeline, GST_STATE_PLAYING);
    d->isPlaying = true;
    d->updateTicker();
    d->tick();
}

void GstAudioEngine::pause() {
    if (!d->pipeline || !d->isPlaying) {
        return;
    }
    gst_element_set_state(d->pipeline, GST_STATE_PAUSED);
    d->isPlaying = false;
    d->updateTicker();
    d->tick();
}

void GstAudioEngine::setRate(double rate) {
    if (!std::isfinite(rate) || rate <= 0) {
        return;
    }
    d->rate = rate;
    if (d->pipeline && d->isReady && d->isPlaying && d->appliedRate != rate) {
        d->seekTo(d->position(), rate);
    }
}

double GstAudioEngine::rate() const {
    return d->isPlaying ? d->rate : 0.0;
}

void GstAudioEngine::seek(double seconds) {
    if (!d->pipeline || !d->isReady || !std::isfinite(seconds)) {
        return;
    }
    const double target = std::max(seconds, 0.0);
    if (d->durationSeconds > 0 && target >= d->durationSeconds) {
        // The end itself: demuxers disagree about a seek to the very last
        // sample, so go there without asking them.
        if (d->reachEnd()) {
            d->announceEndLater(true);
        } else {
            d->tick();
        }
        return;
    }
    d->atEnd = false;
    d->seekTo(target, d->rate);
}

double GstAudioEngine::position() const {
    return d->position();
}

double GstAudioEngine::duration() const {
    return d->durationSeconds;
}

double GstAudioEngine::volume() const {
    if (!d->pipeline) {
        return 1.0;
    }
    gdouble value = 1.0;
    g_object_get(d->pipeline, "volume", &value, nullptr);
    return value;
}

bool GstAudioEngine::isMuted() const {
    if (!d->pipeline) {
        return false;
    }
    gboolean muted = FALSE;
    g_object_get(d->pipeline, "mute", &muted, nullptr);
    return muted;
}

void GstAudioEngine::startPositionTicks(int intervalMs) {
    d->observing = true;
    d->tickInterval = std::max(1, intervalMs);
    d->updateTicker();
}

QFuture<void> GstAudioEngine::warmUp() {
    const QString sink = d->outputDescription();
    return QtConcurrent::run([sink] { warmUpGStreamer(sink); });
}

void GstAudioEngine::stopPositionTicks() {
    d->observing = false;
    d->updateTicker();
}

std::unique_ptr<AudioEngine> AudioEngine::makeDefault() {
    return std::make_unique<GstAudioEngine>();
}
