#pragma once

#include "core/Replaceable.h"

#include <QObject>
#include <QString>

#include <memory>

// The recognition of one recording: audio goes in until endAudio(), and the
// transcript comes out while the user speaks. Driven from the GUI thread,
// where every signal arrives; the decoding itself runs on a thread of its own.
//
// A task ends in exactly one of startFailed(), or started() followed in time
// by finished(). Before finished() comes the final result(), or failed().
class RecognitionTask : public QObject {
    Q_OBJECT
public:
    enum class StartFailure {
        recognizerUnavailable, // the speech model could not be loaded
        audioInputUnavailable, // no audio could be opened
    };
    Q_ENUM(StartFailure)

    using QObject::QObject;
    ~RecognitionTask() override = default;

    // Loads the recogniser and opens the audio.
    virtual void start() = 0;
    // No more audio: what was heard is decoded to the end and the final
    // result follows. Safe at any time, also before started().
    virtual void endAudio() = 0;

signals:
    void started();
    // `detail` says what went wrong, for the log.
    void startFailed(RecognitionTask::StartFailure failure, const QString& detail);
    // The whole transcript so far (never a fragment); the final one last.
    void result(const QString& transcript, bool isFinal);
    // Recognition broke off; no final result follows.
    void failed(const QString& message);
    // The level of each buffer of 1024 frames: the magnitude of its first
    // sample, 0…1.
    void level(float amplitude);
    void finished();
};

// US-English speech recognition. The desktop's one is PocketSphinx with
// Debian's model, listening to the default microphone (16 kHz mono); tests
// replace it.
class SpeechRecognizer {
public:
    virtual ~SpeechRecognizer() = default;

    // Whether recognition can run at all (the model is installed).
    virtual bool isAvailable() const = 0;
    virtual std::unique_ptr<RecognitionTask> makeTask() = 0;

    static SpeechRecognizer& current() { return Replaceable<SpeechRecognizer>::current(); }
    // PocketSphinx on the default microphone.
    static std::unique_ptr<SpeechRecognizer> makeDefault();
    // PocketSphinx on a 16 kHz mono 16-bit PCM WAV file instead of the
    // microphone, read as fast as it decodes; the audio ends with the file.
    static std::unique_ptr<SpeechRecognizer> makeFromWavFile(const QString& path);

    // The folder of the US-English model: LECTORIA_SPEECH_MODEL_DIR when
    // set, else Debian's /usr/share/pocketsphinx/model/en-us.
    static QString modelDirectory();
    static bool isModelInstalled();
};
