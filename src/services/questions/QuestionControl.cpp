/*
 * Sends each press of the question control to exactly one action, chosen by the shared AppState.
 * The checks run in a fixed order: listening, then ready to send, then answering, then start. Each
 * action on AIQuestionService is posted through MainThread::post, tied to the caller's `context`,
 * and never run inline. Permissions are checked first, and the PermissionManager alert is the
 * fallback when they are missing.
 */
#include "services/questions/QuestionControl.h"

#include "core/Log.h"
#include "core/MainThread.h"
#include "models/AppState.h"
#include "services/pipeline/PermissionManager.h"
#include "services/questions/AIQuestionService.h"

#include <QPointer>

namespace QuestionControl {

bool isAvailable(const AppState& state) {
    // Only isPlaying and the playing context count for playback, so with nothing playing and an
    // empty context, only a question already listening or ready makes this true.
    return state.isPlaying() || !state.currentPlayingContext().isEmpty() ||
           state.isListeningForQuestion() || state.isReadyToSendQuestion();
}

void press(QObject* context) {
    const AppState& state = AppState::shared();
    // A state that reads both listening and ready stops listening first, because this test comes
    // before the ready test.
    if (state.isListeningForQuestion()) {
        Log::info(Log::Area::questions, QStringLiteral("🛑 Stopping question listening"));
        MainThread::post(context, [] { AIQuestionService::shared().stopListening(); });
        return;
    }
    if (state.isReadyToSendQuestion()) {
        Log::debug(Log::Area::questions, QStringLiteral("📤 Sending question"));
        MainThread::post(context, [] { AIQuestionService::shared().sendQuestion(); });
        return;
    }
    // While an answer is coming, the press is dropped without any log line.
    if (state.isAnsweringQuestion()) {
        return;
    }
    PermissionManager& permissions = PermissionManager::shared();
    // Looked at now, when they are needed: a microphone plugged in since
    // counts, and nothing asks the sound server before.
    if (!permissions.microphoneGranted() || !permissions.speechRecognitionGranted()) {
        (void)permissions.requestMicrophonePermission();
        (void)permissions.requestSpeechRecognitionPermission();
    }
    // Checked again after the requests, so a request that is granted straight away starts
    // listening without showing the alert.
    if (permissions.microphoneGranted() && permissions.speechRecognitionGranted()) {
        Log::info(Log::Area::questions, QStringLiteral("🎤 Starting question listening"));
        MainThread::post(context, [] { AIQuestionService::shared().startListening(); });
        return;
    }
    Log::warning(Log::Area::questions,
                 QStringLiteral("⚠️ Q&A permissions not granted, showing alert"));
    // The QPointer turns null if `context` is destroyed before the alert answers, so the callback
    // never holds a dangling pointer.
    QPointer<QObject> guarded(context);
    permissions.showQAPermissionsAlert([guarded](bool granted) {
        if (!granted) {
            return; // the permission manager has said so
        }
        Log::info(Log::Area::questions,
                  QStringLiteral("✅ Permissions granted, starting listening"));
        MainThread::post(guarded, [] { AIQuestionService::shared().startListening(); });
    });
}

} // namespace QuestionControl
