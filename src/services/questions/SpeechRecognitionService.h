#pragma once

#include "core/Async.h"
#include "platform/SpeechRecognizer.h"

#include <QFuture>
#include <QObject>
#include <QPointer>
#include <QString>

#include <memory>

template <typename T> class QPromise;

// Why listening could not start.
enum class SpeechRecognitionErrorKind {
    notAuthorized,
    microphoneNotAuthorized,
    recognizerNotAvailable,
    alreadyListening,
    microphoneFailed, // the microphone was found but could not be opened
};

class SpeechRecognitionError
    : public KindedError<SpeechRecognitionError, SpeechRecognitionErrorKind> {
public:
    explicit SpeechRecognitionError(Kind kind)
        : KindedError(kind) {}

    QString description() const override;
};

// Turns the user's spoken question into text while it is spoken: records the
// microphone, recognises US English with partial results, and publishes the
// latest transcript in AppState::currentQuestion and the microphone level in
// AppState::questionAudioAmplitude. GUI thread only.
class SpeechRecognitionService : public QObject {
    Q_OBJECT

public:
    static SpeechRecognitionService& shared();
    ~SpeechRecognitionService() override;

    // Linux asks nobody: recognition is allowed when the model is installed
    // (else notAuthorized), then the microphone when an input device exists
    // (else microphoneNotAuthorized). The microphone is looked at only when
    // recognition is allowed.
    QFuture<void> requestPermissions();
    bool hasPermissions() const;

    // The transcripts, each the whole text heard so far, arrive as the
    // future's results in order; the future finishes after the recogniser's
    // final result or a recognition error (which is only logged). It fails
    // with SpeechRecognitionError when listening cannot start, and the
    // service is idle again then.
    QFuture<QString> startListening();
    // Ends the recording; the final transcript still follows. Nothing while
    // idle.
    void stopListening();
    QString getRecognizedText() const { return m_recognizedText; }
    bool isListening() const { return m_isListening; }

private:
    friend class Singletons;
    SpeechRecognitionService();

    using Sequence = std::shared_ptr<QPromise<QString>>;
    void watch(RecognitionTask* task, const Sequence& sequence);
    void handleStartFailure(RecognitionTask* task, const Sequence& sequence,
                            RecognitionTask::StartFailure failure, const QString& detail);
    void handleResult(RecognitionTask* task, const Sequence& sequence, const QString& transcript,
                      bool isFinal);
    // The recording of `task` ends, if it is still the one running.
    void stopIfCurrent(RecognitionTask* task);

    // The running recording; none while idle. A stopped task is dropped
    // here but lives on (as a child) until its final result is in.
    QPointer<RecognitionTask> m_recognitionTask;
    // The newest recording, running or not: only its results are published.
    QPointer<RecognitionTask> m_latestTask;
    QString m_recognizedText;
    bool m_isListening = false;
};
