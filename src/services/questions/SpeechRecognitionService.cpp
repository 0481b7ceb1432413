/*
 * Runs at most one live speech recognition for the question feature. startListening checks three
 * things in turn: the running flag, recognizer availability, and the speech model and input
 * device. It then creates a RecognitionTask as a child object and returns the future of a shared
 * QPromise, which watch wires to the task's signals. Only the newest task publishes text to
 * AppState, and only the running one publishes levels or sends the service idle. stopListening
 * ends the audio rather than destroying the task, so a final result can still arrive and finish
 * the promise.
 */
#include "services/questions/SpeechRecognitionService.h"

#include "core/Log.h"
#include "core/Singletons.h"
#include "models/AppState.h"
#include "platform/PermissionProbe.h"

#include <QPromise>

#include <optional>

namespace {

// Builds a future that has already finished with a SpeechRecognitionError as its exception, so a
// refusal reaches callers through the same future type as a real run.
template <typename T> QFuture<T> failed(SpeechRecognitionError::Kind kind) {
    QPromise<T> promise;
    promise.start();
    promise.setException(SpeechRecognitionError(kind));
    promise.finish();
    return promise.future();
}

// The first permission that is missing, speech recognition before the
// microphone.
std::optional<SpeechRecognitionError::Kind> missingPermission() {
    PermissionProbe& probe = PermissionProbe::current();
    if (!probe.hasSpeechModel()) {
        return SpeechRecognitionError::Kind::notAuthorized;
    }
    if (!probe.hasAudioInput()) {
        return SpeechRecognitionError::Kind::microphoneNotAuthorized;
    }
    return std::nullopt;
}

} // namespace

QString SpeechRecognitionError::description() const {
    switch (kind()) {
    case Kind::notAuthorized:
        return QStringLiteral("The US English speech model is not installed. Install the "
                              "package \"pocketsphinx-en-us\" and try again.");
    case Kind::microphoneNotAuthorized:
        return QStringLiteral("No microphone was found. Connect a microphone (or turn it on in "
                              "the sound settings) and try again.");
    case Kind::recognizerNotAvailable:
        return QStringLiteral("Speech recognizer is not available.");
    case Kind::alreadyListening:
        return QStringLiteral("Already listening for speech.");
    case Kind::microphoneFailed:
        return QStringLiteral("The microphone could not be opened.");
    }
    // Reached only for a kind outside the listed enumerators, which gets an empty description.
    return {};
}

SpeechRecognitionService& SpeechRecognitionService::shared() {
    return Singletons::get<SpeechRecognitionService>();
}

SpeechRecognitionService::SpeechRecognitionService() = default;

// The tasks still running are children and end with the service.
SpeechRecognitionService::~SpeechRecognitionService() = default;

QFuture<void> SpeechRecognitionService::requestPermissions() {
    if (const auto missing = missingPermission()) {
        return failed<void>(*missing);
    }
    // Succeeds at once when both checks pass; no prompt is shown.
    return readyFuture();
}

bool SpeechRecognitionService::hasPermissions() const {
    return !missingPermission().has_value();
}

QFuture<QString> SpeechRecognitionService::startListening() {
    // A second call while listening fails without touching the running task or its promise.
    if (m_isListening) {
        return failed<QString>(SpeechRecognitionError::Kind::alreadyListening);
    }
    SpeechRecognizer& recognizer = SpeechRecognizer::current();
    if (!recognizer.isAvailable()) {
        return failed<QString>(SpeechRecognitionError::Kind::recognizerNotAvailable);
    }
    // Nobody is asked on Linux, so the request is answered at once.
    if (const auto missing = missingPermission()) {
        return failed<QString>(*missing);
    }

    // Cleared before the task exists, so getRecognizedText never returns the previous question
    // once a new one starts.
    m_recognizedText.clear();
    m_isListening = true;
    // The task leaves its unique_ptr here. As a child of this service it is deleted with the
    // service, or earlier by deleteLater in the finished or start-failure handlers.
    RecognitionTask* task = recognizer.makeTask().release();
    task->setParent(this);
    m_recognitionTask = task;
    m_latestTask = task;
    // Shared with every signal handler of this task, so the promise outlives this function and
    // lives as long as those connections.
    auto sequence = std::make_shared<QPromise<QString>>();
    sequence->start();
    // Connected before start(), so a failure or result signalled during start() is already caught.
    watch(task, sequence);
    task->start();
    return sequence->future();
}

void SpeechRecognitionService::watch(RecognitionTask* task, const Sequence& sequence) {
    connect(task, &RecognitionTask::startFailed, this,
            [this, task, sequence](RecognitionTask::StartFailure failure, const QString& detail) {
                handleStartFailure(task, sequence, failure, detail);
            });
    connect(task, &RecognitionTask::result, this,
            [this, task, sequence](const QString& transcript, bool isFinal) {
                handleResult(task, sequence, transcript, isFinal);
            });
    connect(task, &RecognitionTask::failed, this, [this, task, sequence](const QString& message) {
        Log::info(Log::Area::questions, QStringLiteral("Recognition error: ") + message);
        // A recognition error finishes the sequence without an exception, so callers see it as an
        // ordinary end.
        sequence->finish();
        stopIfCurrent(task);
    });
    connect(task, &RecognitionTask::level, this, [task, this](float amplitude) {
        // Levels from a stopped task that is still finishing are ignored.
        if (task == m_recognitionTask) {
            AppState::shared().setQuestionAudioAmplitude(amplitude);
        }
    });
    connect(task, &RecognitionTask::finished, this, [this, task, sequence] {
        sequence->finish();
        stopIfCurrent(task);
        task->deleteLater();
    });
}

void SpeechRecognitionService::handleStartFailure(RecognitionTask* task, const Sequence& sequence,
                                                  RecognitionTask::StartFailure failure,
                                                  const QString& detail) {
    Log::error(Log::Area::questions,
               QStringLiteral("❌ Speech recognition could not start: ") + detail);
    // A task that was already stopped or replaced leaves the service state alone; only its own
    // promise and lifetime are handled.
    if (task == m_recognitionTask) {
        m_isListening = false;
        m_recognitionTask = nullptr;
        AppState::shared().setQuestionAudioAmplitude(0.0f);
    }
    // Every start failure other than audioInputUnavailable is reported as recognizerNotAvailable.
    const auto kind = failure == RecognitionTask::StartFailure::audioInputUnavailable
                          ? SpeechRecognitionError::Kind::microphoneFailed
                          : SpeechRecognitionError::Kind::recognizerNotAvailable;
    sequence->setException(SpeechRecognitionError(kind));
    sequence->finish();
    task->deleteLater();
}

void SpeechRecognitionService::handleResult(RecognitionTask* task, const Sequence& sequence,
                                            const QString& transcript, bool isFinal) {
    // A late final result of an earlier recording must not overwrite the
    // question being spoken now.
    if (task == m_latestTask) {
        m_recognizedText = transcript;
        AppState::shared().setCurrentQuestion(transcript);
    }
    // Every transcript goes into its own task's sequence, even when it is not published.
    sequence->addResult(transcript);
    if (isFinal) {
        sequence->finish();
        // The service goes idle only if this task is still the running one; a stopped task's final
        // result leaves a newer recording running.
        stopIfCurrent(task);
    }
}

void SpeechRecognitionService::stopIfCurrent(RecognitionTask* task) {
    if (task == m_recognitionTask) {
        stopListening();
    }
}

void SpeechRecognitionService::stopListening() {
    if (!m_isListening) {
        return;
    }
    // m_latestTask is kept, so the final result of this recording can still be published.
    m_isListening = false;
    RecognitionTask* task = m_recognitionTask;
    m_recognitionTask = nullptr;
    if (task) {
        // Not cancelled: the final result of what was heard still comes.
        task->endAudio();
    }
    AppState::shared().setQuestionAudioAmplitude(0.0f);
}
