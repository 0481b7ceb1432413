#pragma once

#include <QFuture>
#include <QObject>
#include <QString>
#include <QUrl>

#include <memory>

// Plays one audio file at a time. A new load() replaces the previous one, and
// nothing that belonged to a replaced or unloaded file is ever emitted. Every
// signal arrives on the GUI thread; every call is made there.
class AudioEngine : public QObject {
    Q_OBJECT

public:
    // What a failure says of the file it was playing.
    enum class Failure {
        file,   // the file itself: missing, unreadable, or holding no audio it can decode
        output, // the sound output: no device, or the sound server is not there
        engine, // a part of the engine itself is missing (a decoder, a plugin)
    };
    Q_ENUM(Failure)

    using QObject::QObject;
    ~AudioEngine() override = default;

    // Starts preparing the file, paused at its beginning at rate 1.0. Ends in
    // exactly one of ready() or failed() (unless replaced first).
    virtual void load(const QUrl& url) = 0;
    // Stops and forgets the current file.
    virtual void unload() = 0;
    virtual bool isLoaded() const = 0;

    virtual void play() = 0;
    virtual void pause() = 0;
    // The rate used while playing, with the pitch kept. Applied at once while
    // playing, otherwise at the next play().
    virtual void setRate(double rate) = 0;
    // The rate the file is playing at: 0 while paused, loading or at its end.
    virtual double rate() const = 0;

    // Moves to `seconds`, clamped to 0…duration(). Moving to the end while
    // playing ends the file.
    virtual void seek(double seconds) = 0;
    virtual double position() const = 0;
    // Seconds; 0 while not known.
    virtual double duration() const = 0;
    virtual double volume() const = 0;
    virtual bool isMuted() const = 0;

    // While observing, positionTick() follows the position every interval of
    // playback, and also after a jump (seek) and when playback starts or
    // stops.
    virtual void startPositionTicks(int intervalMs) = 0;
    virtual void stopPositionTicks() = 0;

    // Does ahead of time, off the GUI thread, what the first load() would
    // pay for (loading decoders and the output), without playing anything
    // and without touching the current file. Ends when done.
    virtual QFuture<void> warmUp() { return QtFuture::makeReadyFuture(); }

    // The desktop's engine (GStreamer on Linux).
    static std::unique_ptr<AudioEngine> makeDefault();

signals:
    // Once per load: the file can play.
    void ready();
    // The file cannot be played, or no longer: the message is the engine's
    // own, and `failure` tells whether the file was at fault.
    void failed(const QString& message, AudioEngine::Failure failure);
    void durationChanged(double seconds);
    // Playback reached the end of the file. The position stays at the end.
    void finished();
    void positionTick(double seconds);
};
