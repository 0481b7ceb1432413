/*
 * Starts the speech client's warm-up without waiting for it, then returns the audio engine's
 * warm-up future.
 */
#include "services/pipeline/WarmStart.h"

#include "core/Log.h"
#include "services/playback/AudioPlayerManager.h"
#include "services/speech/OpenAIClient.h"

QFuture<void> WarmStart::run() {
    Log::info(Log::Area::pipeline, QStringLiteral("ℹ️ Preparing for the first read"));
    OpenAIClient::shared().warmUp();
    return AudioPlayerManager::shared().warmUp();
}
