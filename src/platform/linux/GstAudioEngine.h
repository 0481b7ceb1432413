#pragma once

#include "platform/AudioEngine.h"

#include <memory>

// The audio engine on GStreamer: a playbin with scaletempo as its audio
// filter, so that every rate keeps the pitch.
class GstAudioEngine : public AudioEngine {
    Q_OBJECT

public:
    explicit GstAudioEngine(QObject* parent = nullptr);
    ~GstAudioEngine() override;

    // The output as a pipeline description, e.g. "fakesink sync=true" or
    // "wavenc ! filesink location=out.wav". Empty (the default) takes
    // LECTORIA_AUDIO_SINK, or else the desktop's default output. Used from the
    // next load() on.
    void setAudioSink(const QString& description);

    void load(const QUrl& url) override;
    void unload() override;
    bool isLoaded() const override;
    void play() override;
    void pause() override;
    void setRate(double rate) override;
    double rate() const override;
    void seek(double seconds) override;
    double position() const override;
    double duration() const override;
    double volume() const override;
    bool isMuted() const override;
    void startPositionTicks(int intervalMs) override;
    void stopPositionTicks() override;
    // Decodes a moment of silence from a file in memory (none in any folder)
    // into a fake sink and opens and closes the output, on a worker thread.
    QFuture<void> warmUp() override;

private:
    class Private;
    std::unique_ptr<Private> d;
};
