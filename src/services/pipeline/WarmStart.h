#pragma once

#include <QFuture>

// Does at start-up what the first read would otherwise pay for: the speech
// client (its key, its cache's index loaded on the cache's thread, a
// connection to the service) and the audio engine's decoders and output (on
// a worker thread). Nothing is requested, stored or played. Called on the
// GUI thread once the tray icon is up; the future ends when the engine is
// ready.
namespace WarmStart {
QFuture<void> run();
} // namespace WarmStart
