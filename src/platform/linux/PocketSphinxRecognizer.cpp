/*
 * Speech recognition with PocketSphinx. Each task owns a thread on which a RecognitionWorker loads
 * the decoder, opens a PcmSource (the microphone through a GStreamer pipeline, or a WAV file) and
 * feeds its samples to the decoder in fixed buffers. Sources report samples, their end and
 * failures through a Sink of callbacks run on that thread; the worker reports back through toGui,
 * which queues the signal emissions onto the task object's thread. The worker goes from idle to
 * listening to done, and everything arriving outside listening is ignored, so endAudio, fail and
 * the source's own end may come in any order. The destructor releases the worker on its thread
 * before stopping the thread.
 */
#include "platform/SpeechRecognizer.h"

#include "platform/linux/GStreamer.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QThread>
#include <QTimer>
#include <QtEndian>

#include <cmath>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>

// GLib uses "signals" as an identifier, which Qt defines as a keyword.
#pragma push_macro("signals")
#undef signals
#include <gst/app/gstappsink.h>
#include <gst/gst.h>
#pragma pop_macro("signals")

#include <pocketsphinx.h>

namespace {

constexpr int sampleRate = 16000;
// 1024 frames of 2 bytes make 2048 bytes per decoder call, 64 ms of audio at 16 kHz.
constexpr qsizetype bufferFrames = 1024;
constexpr qsizetype bytesPerFrame = 2; // mono, signed 16-bit
// Dividing a sample's magnitude by 32768 puts the level in 0 to 1: -16384 gives 0.5, -32768 gives
// 1.0.
constexpr float fullScale = 32768.0f;

const QString defaultModelDirectory = QStringLiteral("/usr/share/pocketsphinx/model/en-us");

// The directory is looked up again on each call, so LECTORIA_SPEECH_MODEL_DIR is read each time.
QString modelPath(const QString& name) {
    return QDir(SpeechRecognizer::modelDirectory()).filePath(name);
}

// One PocketSphinx decoder with the US-English model.
class Decoder {
public:
    // `error` must not be null; it is set only on failure. On failure the half-built Decoder is
    // destroyed on return, and its destructor frees whichever of the configuration and decoder
    // were created.
    static std::unique_ptr<Decoder> load(QString* error) {
        const QByteArray acoustic = QFile::encodeName(modelPath(QStringLiteral("en-us")));
        const QByteArray language = QFile::encodeName(modelPath(QStringLiteral("en-us.lm.bin")));
        const QByteArray dictionary =
            QFile::encodeName(modelPath(QStringLiteral("cmudict-en-us.dict")));
        auto decoder = std::unique_ptr<Decoder>(new Decoder);
        // Set-up switches the library's one global log file: one at a time.
        static std::mutex loading;
        // The lock is held until return, so it covers both cmd_ln_init and ps_init.
        const std::lock_guard lock(loading);
        // PocketSphinx writes pages of diagnostics; none of it is ours to show.
        decoder->m_config = cmd_ln_init(nullptr, ps_args(), TRUE, "-hmm", acoustic.constData(),
                                        "-lm", language.constData(), "-dict",
                                        dictionary.constData(), "-logfn", "/dev/null", nullptr);
        // A configuration that failed to parse leaves m_decoder null, which the next check
        // reports.
        if (decoder->m_config) {
            decoder->m_decoder = ps_init(decoder->m_config);
        }
        if (!decoder->m_decoder) {
            *error = QStringLiteral("The speech model in ") + SpeechRecognizer::modelDirectory() +
                     QStringLiteral(" could not be loaded");
            return nullptr;
        }
        return decoder;
    }

    ~Decoder() {
        if (m_decoder) {
            ps_free(m_decoder);
        }
        if (m_config) {
            cmd_ln_free_r(m_config);
        }
    }

    bool beginUtterance() { return ps_start_utt(m_decoder) >= 0; }
    // The sample count is bytes / 2: a 2048-byte buffer is 1024 samples, and an odd trailing byte
    // is not passed on.
    bool process(const QByteArray& pcm) {
        const auto* samples = reinterpret_cast<const int16*>(pcm.constData());
        return ps_process_raw(m_decoder, samples, static_cast<size_t>(pcm.size() / bytesPerFrame),
                              FALSE, FALSE) >= 0;
    }
    bool endUtterance() { return ps_end_utt(m_decoder) >= 0; }
    // No hypothesis yet gives an empty string.
    QString hypothesis() const {
        const char* text = ps_get_hyp(m_decoder, nullptr);
        return text ? QString::fromUtf8(text) : QString();
    }

private:
    // Private so that only load() makes a Decoder, and every one it returns has both pointers set.
    Decoder() = default;

    cmd_ln_t* m_config = nullptr;
    ps_decoder_t* m_decoder = nullptr;
};

// Where the audio comes from: 16 kHz mono signed 16-bit samples, delivered on
// the decoding thread.
class PcmSource {
public:
    struct Sink {
        std::function<void(const QByteArray&)> samples;
        // The source has no more audio.
        std::function<void()> ended;
        std::function<void(const QString&)> failed;
    };

    virtual ~PcmSource() = default;
    // Starts delivering; says why when the audio cannot be opened.
    virtual std::optional<QString> open(Sink sink) = 0;
    // Stops; what the source had already recorded is delivered first.
    virtual void close() = 0;
};

// The sound server's default microphone (PulseAudio, or PipeWire's
// PulseAudio service), converted to the speech format by GStreamer. Opened,
// read and closed on the decoding thread; GStreamer's own threads only say
// that audio, an error or the end is waiting, through `m_context`.
class MicrophoneSource : public PcmSource {
public:
    // Whoever took the samples may be gone already: nothing is delivered.
    ~MicrophoneSource() override {
        if (m_pipeline) {
            release();
        }
    }

    // The sample callback and bus handler are installed before the pipeline goes to PLAYING, so no
    // sample or error from starting up is missed, and m_context exists before them because both
    // post to it. gst_object_ref_sink takes ownership of the parsed pipeline, balanced by the
    // unref in release().
    std::optional<QString> open(Sink sink) override {
        if (const QString error = GStreamer::initialise(); !error.isEmpty()) {
            return error;
        }
        GError* gerror = nullptr;
        m_pipeline = gst_parse_launch_full(captureDescription, nullptr, GST_PARSE_FLAG_FATAL_ERRORS,
                                           &gerror);
        if (!m_pipeline) {
            const QString reason = gerror ? QString::fromUtf8(gerror->message) : QString();
            g_clear_error(&gerror);
            return QStringLiteral("The microphone cannot be recorded: ") + reason;
        }
        gst_object_ref_sink(m_pipeline);
        m_appSink = gst_bin_get_by_name(GST_BIN(m_pipeline), "speech");
        m_sink = std::move(sink);
        // Lives as long as this source, on this thread: whatever GStreamer
        // posts after the pipeline stopped is dropped with it.
        m_context = std::make_unique<QObject>();
        GstAppSinkCallbacks callbacks{};
        callbacks.new_sample = &MicrophoneSource::onNewSample;
        gst_app_sink_set_callbacks(GST_APP_SINK(m_appSink), &callbacks, this, nullptr);
        GstBus* bus = gst_element_get_bus(m_pipeline);
        gst_bus_set_sync_handler(bus, &MicrophoneSource::onBusMessage, this, nullptr);
        gst_object_unref(bus);
        if (gst_element_set_state(m_pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
            // The error is read before release(), since a bus message posted while the state
            // change failed may already have stored it.
            const QString reason = error();
            release();
            return QStringLiteral("The microphone could not be opened") +
                   (reason.isEmpty() ? QString() : QStringLiteral(": ") + reason);
        }
        return std::nullopt;
    }

    void close() override {
        if (!m_pipeline) {
            return;
        }
        deliverRecorded();
        release();
    }

private:
    // audioconvert and audioresample turn whatever the server delivers into the 16 kHz mono S16LE
    // the decoder takes; sync=false hands samples on as they arrive instead of by the clock.
    static constexpr const char* captureDescription =
        "pulsesrc client-name=Lectoria ! audioconvert ! audioresample ! "
        "audio/x-raw,format=S16LE,rate=16000,channels=1,layout=interleaved ! "
        "appsink name=speech sync=false";

    // On a streaming thread.
    static GstFlowReturn onNewSample(GstAppSink*, gpointer data) {
        // The sample is not pulled here: deliverRecorded drains the sink on the decoding thread,
        // so a queued call that finds it already emptied delivers nothing. Being on another thread
        // than m_context, the call is queued, and it is dropped once m_context is deleted.
        auto* self = static_cast<MicrophoneSource*>(data);
        QMetaObject::invokeMethod(self->m_context.get(), [self] { self->deliverRecorded(); });
        return GST_FLOW_OK;
    }

    // On whichever thread posts, the decoding thread too (while it opens or
    // stops the pipeline): queued, so the source is never re-entered.
    // Taking the message (GST_BUS_DROP) means releasing it.
    static GstBusSyncReply onBusMessage(GstBus*, GstMessage* message, gpointer data) {
        // Only the first error is kept; the mutex is needed because this runs on GStreamer's
        // threads while error() reads on the decoding thread. Messages other than error and end of
        // stream are dropped unseen.
        auto* self = static_cast<MicrophoneSource*>(data);
        if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR) {
            GError* gerror = nullptr;
            gst_message_parse_error(message, &gerror, nullptr);
            {
                const std::lock_guard lock(self->m_errorMutex);
                if (self->m_error.isEmpty() && gerror) {
                    self->m_error = QString::fromUtf8(gerror->message);
                }
            }
            g_clear_error(&gerror);
            QMetaObject::invokeMethod(
                self->m_context.get(), [self] { self->stopped(true); }, Qt::QueuedConnection);
        } else if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_EOS) {
            QMetaObject::invokeMethod(
                self->m_context.get(), [self] { self->stopped(false); }, Qt::QueuedConnection);
        }
        gst_message_unref(message);
        return GST_BUS_DROP;
    }

    QString error() {
        const std::lock_guard lock(m_errorMutex);
        return m_error;
    }

    // Hands on everything the sink holds, in one piece.
    void deliverRecorded() {
        QByteArray pcm;
        while (m_appSink) {
            GstSample* sample = gst_app_sink_try_pull_sample(GST_APP_SINK(m_appSink), 0);
            if (!sample) {
                break;
            }
            GstMapInfo map;
            GstBuffer* buffer = gst_sample_get_buffer(sample);
            if (buffer && gst_buffer_map(buffer, &map, GST_MAP_READ)) {
                pcm.append(reinterpret_cast<const char*>(map.data),
                           static_cast<qsizetype>(map.size));
                gst_buffer_unmap(buffer, &map);
            }
            gst_sample_unref(sample);
        }
        if (!pcm.isEmpty()) {
            m_sink.samples(pcm);
        }
    }

    // The sound server ended the recording, or lost it.
    void stopped(bool failed) {
        if (!m_pipeline) {
            return;
        }
        // Delivering can end the source: the samples may make the worker fail, and fail() closes
        // this source, which releases the pipeline, hence the second check.
        deliverRecorded();
        if (!m_pipeline) {
            return; // closed on the way
        }
        if (failed) {
            m_sink.failed(QStringLiteral("The microphone stopped recording: ") + error());
        } else {
            m_sink.ended();
        }
    }

    // Once the pipeline is stopped, no GStreamer thread calls in again.
    // Cleared first: what stopping it posts finds the source closed.
    void release() {
        // gst_bin_get_by_name returned its own reference to the appsink, released here along with
        // the pipeline's.
        GstElement* pipeline = std::exchange(m_pipeline, nullptr);
        GstElement* appSink = std::exchange(m_appSink, nullptr);
        gst_element_set_state(pipeline, GST_STATE_NULL);
        gst_object_unref(appSink);
        gst_object_unref(pipeline);
    }

    Sink m_sink;
    GstElement* m_pipeline = nullptr;
    GstElement* m_appSink = nullptr;
    std::unique_ptr<QObject> m_context;
    std::mutex m_errorMutex;
    QString m_error; // the first error GStreamer reported
};

// No bounds check: callers read only offsets they have checked lie inside `bytes`.
quint16 le16(const QByteArray& bytes, qsizetype at) {
    return qFromLittleEndian<quint16>(bytes.constData() + at);
}

quint32 le32(const QByteArray& bytes, qsizetype at) {
    return qFromLittleEndian<quint32>(bytes.constData() + at);
}

// The samples of a RIFF WAV file in the speech format, or why not.
std::optional<QByteArray> wavSamples(const QByteArray& file, QString* error) {
    if (file.size() < 12 || !file.startsWith("RIFF") || file.mid(8, 4) != "WAVE") {
        *error = QStringLiteral("not a WAV file");
        return std::nullopt;
    }
    bool formatOk = false;
    for (qsizetype at = 12; at + 8 <= file.size();) {
        const QByteArray id = file.mid(at, 4);
        const qsizetype size = le32(file, at + 4);
        const qsizetype body = at + 8;
        if (size > file.size() - body) {
            break;
        }
        if (id == "fmt " && size >= 16) {
            formatOk = le16(file, body) == 1 && le16(file, body + 2) == 1 &&
                       le32(file, body + 4) == sampleRate && le16(file, body + 14) == 16;
            if (!formatOk) {
                *error = QStringLiteral("not 16 kHz mono 16-bit PCM");
                return std::nullopt;
            }
        } else if (id == "data" && formatOk) {
            return file.mid(body, size - size % bytesPerFrame);
        }
        at = body + size + size % 2;
    }
    *error = QStringLiteral("no audio data");
    return std::nullopt;
}

// Reads the file as fast as it decodes, one buffer per turn of the event
// loop so that endAudio() can come in between.
class WavFileSource : public PcmSource {
public:
    explicit WavFileSource(QString path)
        : m_path(std::move(path)) {}

    std::optional<QString> open(Sink sink) override {
        QFile file(m_path);
        if (!file.open(QIODevice::ReadOnly)) {
            return QStringLiteral("Cannot read ") + m_path + QStringLiteral(": ") +
                   file.errorString();
        }
        QString error;
        const auto samples = wavSamples(file.readAll(), &error);
        if (!samples) {
            return m_path + QStringLiteral(": ") + error;
        }
        m_samples = *samples;
        m_sink = std::move(sink);
        m_timer = std::make_unique<QTimer>();
        m_timer->setInterval(0);
        // The timer is the context of the connection, so destroying it ends delivery.
        QObject::connect(m_timer.get(), &QTimer::timeout, m_timer.get(), [this] { deliverNext(); });
        m_timer->start();
        return std::nullopt;
    }

    // Unlike the microphone, nothing is delivered on closing: the rest of the file is simply not
    // sent.
    void close() override {
        if (m_timer) {
            m_timer->stop();
        }
    }

private:
    // Each turn sends at most 2048 bytes: 5000 bytes go as 2048, 2048 and 904, with ended() in the
    // same turn as the last piece, and an empty data chunk ends on the first turn. The isActive
    // check keeps ended() from following a failure, since a failing decode closes this source and
    // stops the timer.
    void deliverNext() {
        const qsizetype size = bufferFrames * bytesPerFrame;
        const QByteArray pcm = m_samples.mid(m_offset, size);
        m_offset += pcm.size();
        if (!pcm.isEmpty()) {
            m_sink.samples(pcm);
        }
        if (m_timer->isActive() && m_offset >= m_samples.size()) {
            m_timer->stop();
            m_sink.ended();
        }
    }

    QString m_path;
    QByteArray m_samples;
    qsizetype m_offset = 0;
    Sink m_sink;
    std::unique_ptr<QTimer> m_timer;
};

class PocketSphinxTask;

// The decoding side of a task; lives and runs on the task's thread.
class RecognitionWorker {
public:
    // The worker is destroyed in the task's destructor before the task is, so m_task stays valid
    // for its whole life.
    RecognitionWorker(PocketSphinxTask& task, std::unique_ptr<PcmSource> source)
        : m_task(task)
        , m_source(std::move(source)) {}

    void start();
    void endAudio();

private:
    enum class Stage { idle, listening, done };

    void take(const QByteArray& pcm);
    bool decode(const QByteArray& pcm);
    void fail(const QString& message);

    PocketSphinxTask& m_task;
    std::unique_ptr<PcmSource> m_source;
    std::unique_ptr<Decoder> m_decoder;
    Stage m_stage = Stage::idle;
    QByteArray m_pending; // samples short of a whole buffer
    QString m_hypothesis;
};

class PocketSphinxTask : public RecognitionTask {
public:
    // m_context is moved to the thread before it starts; the worker is built here but only ever
    // called through m_context, so it runs on m_thread.
    explicit PocketSphinxTask(std::unique_ptr<PcmSource> source)
        : m_context(new QObject) {
        m_thread.setObjectName(QStringLiteral("speech recognition"));
        m_context->moveToThread(&m_thread);
        m_worker = std::make_unique<RecognitionWorker>(*this, std::move(source));
        m_thread.start();
    }

    // The blocking call waits until the worker, its source and decoder are gone on m_thread; only
    // then is the thread stopped and m_context deleted.
    ~PocketSphinxTask() override {
        // The audio and the decoder belong to the thread: release them there.
        QMetaObject::invokeMethod(
            m_context, [this] { m_worker.reset(); }, Qt::BlockingQueuedConnection);
        m_thread.quit();
        m_thread.wait();
        delete m_context;
    }

    // The call is queued onto m_thread, so start() and endAudio() run there in the order they were
    // made.
    void start() override {
        QMetaObject::invokeMethod(m_context, [this] { m_worker->start(); });
    }
    void endAudio() override {
        QMetaObject::invokeMethod(m_context, [this] { m_worker->endAudio(); });
    }

    // Runs `emitter` on the GUI thread, unless the task is gone by then.
    void toGui(std::function<void(RecognitionTask&)> emitter) {
        // With `this` as the context object, Qt drops the queued call if the task is destroyed
        // first.
        QMetaObject::invokeMethod(this, [this, emitter = std::move(emitter)] { emitter(*this); });
    }

private:
    QThread m_thread;
    QObject* m_context; // on m_thread
    std::unique_ptr<RecognitionWorker> m_worker;
};

// The decoder is loaded before the source is opened, so nothing is recorded when there is no
// model. Both failures leave the stage at done, so a later endAudio() does nothing.
void RecognitionWorker::start() {
    QString error;
    m_decoder = Decoder::load(&error);
    if (m_decoder && !m_decoder->beginUtterance()) {
        m_decoder.reset();
        error = QStringLiteral("The recogniser could not start listening");
    }
    if (!m_decoder) {
        m_stage = Stage::done;
        m_task.toGui([error](RecognitionTask& task) {
            emit task.startFailed(RecognitionTask::StartFailure::recognizerUnavailable, error);
        });
        return;
    }
    // The source's end maps to endAudio(), so a source running out finishes the task as the user
    // ending it would. The callbacks capture `this`, safe because the worker owns the source.
    const auto problem =
        m_source->open({[this](const QByteArray& pcm) { take(pcm); }, [this] { endAudio(); },
                        [this](const QString& message) { fail(message); }});
    if (problem) {
        m_stage = Stage::done;
        m_decoder.reset();
        m_task.toGui([detail = *problem](RecognitionTask& task) {
            emit task.startFailed(RecognitionTask::StartFailure::audioInputUnavailable, detail);
        });
        return;
    }
    m_stage = Stage::listening;
    m_task.toGui([](RecognitionTask& task) { emit task.started(); });
}

// Samples collect in m_pending and are decoded in whole 2048-byte buffers: 300 pending plus 4000
// new is 4300, so two buffers go and 204 bytes stay. The level sent for each buffer comes from its
// first sample only.
void RecognitionWorker::take(const QByteArray& pcm) {
    if (m_stage != Stage::listening) {
        return;
    }
    m_pending += pcm;
    const qsizetype size = bufferFrames * bytesPerFrame;
    qsizetype at = 0;
    // The stage is rechecked on each turn because a failing decode sets it to done.
    for (; m_stage == Stage::listening && m_pending.size() - at >= size; at += size) {
        const QByteArray buffer = m_pending.mid(at, size);
        const float amplitude =
            std::abs(static_cast<float>(qFromLittleEndian<qint16>(buffer.constData()))) / fullScale;
        m_task.toGui([amplitude](RecognitionTask& task) { emit task.level(amplitude); });
        if (!decode(buffer)) {
            return;
        }
    }
    m_pending.remove(0, at);
}

bool RecognitionWorker::decode(const QByteArray& pcm) {
    if (!m_decoder->process(pcm)) {
        fail(QStringLiteral("The recogniser could not decode the audio"));
        return false;
    }
    const QString hypothesis = m_decoder->hypothesis();
    // A partial result is sent only when the text changes, marked not final.
    if (hypothesis != m_hypothesis) {
        m_hypothesis = hypothesis;
        m_task.toGui([hypothesis](RecognitionTask& task) { emit task.result(hypothesis, false); });
    }
    return true;
}

void RecognitionWorker::endAudio() {
    if (m_stage != Stage::listening) {
        return;
    }
    // Closing the microphone can hand on its last samples through take(), which may fail and end
    // the task.
    m_source->close(); // may still deliver what was recorded
    if (m_stage != Stage::listening) {
        return; // failed on the way
    }
    // Whatever is left, under one buffer, is decoded as it is before the utterance ends.
    const bool decoded = m_pending.isEmpty() || m_decoder->process(m_pending);
    m_pending.clear();
    if (!decoded || !m_decoder->endUtterance()) {
        fail(QStringLiteral("The recogniser could not decode the audio"));
        return;
    }
    m_stage = Stage::done;
    const QString transcript = m_decoder->hypothesis();
    m_decoder.reset();
    // The final result and finished go in one queued call, so they arrive together and in this
    // order.
    m_task.toGui([transcript](RecognitionTask& task) {
        emit task.result(transcript, true);
        emit task.finished();
    });
}

void RecognitionWorker::fail(const QString& message) {
    if (m_stage != Stage::listening) {
        return;
    }
    // The stage is set before the source closes, so samples the microphone still delivers while
    // closing are dropped by take().
    m_stage = Stage::done;
    m_source->close();
    m_decoder.reset();
    m_task.toGui([message](RecognitionTask& task) {
        emit task.failed(message);
        emit task.finished();
    });
}

class PocketSphinxRecognizer : public SpeechRecognizer {
public:
    explicit PocketSphinxRecognizer(std::function<std::unique_ptr<PcmSource>()> makeSource)
        : m_makeSource(std::move(makeSource)) {}

    bool isAvailable() const override { return isModelInstalled(); }
    std::unique_ptr<RecognitionTask> makeTask() override {
        // Each task gets a fresh source from the factory.
        return std::make_unique<PocketSphinxTask>(m_makeSource());
    }

private:
    std::function<std::unique_ptr<PcmSource>()> m_makeSource;
};

} // namespace

std::unique_ptr<SpeechRecognizer> SpeechRecognizer::makeDefault() {
    return std::make_unique<PocketSphinxRecognizer>(
        [] { return std::make_unique<MicrophoneSource>(); });
}

std::unique_ptr<SpeechRecognizer> SpeechRecognizer::makeFromWavFile(const QString& path) {
    return std::make_unique<PocketSphinxRecognizer>(
        [path] { return std::make_unique<WavFileSource>(path); });
}

QString SpeechRecognizer::modelDirectory() {
    const QString configured = qEnvironmentVariable("LECTORIA_SPEECH_MODEL_DIR");
    // An unset or empty variable gives the default directory.
    return configured.isEmpty() ? defaultModelDirectory : configured;
}

bool SpeechRecognizer::isModelInstalled() {
    // The same three paths Decoder::load uses; the acoustic model must be a directory, the other
    // two files.
    return QFileInfo(modelPath(QStringLiteral("en-us"))).isDir() &&
           QFileInfo(modelPath(QStringLiteral("en-us.lm.bin"))).isFile() &&
           QFileInfo(modelPath(QStringLiteral("cmudict-en-us.dict"))).isFile();
}
