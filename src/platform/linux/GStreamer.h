#pragma once

#include <QString>

// GStreamer for the whole process: the player, the microphone and the
// device check share one initialisation.
namespace GStreamer {

// Initialises GStreamer once (later calls return at once); empty when it
// works, else why not.
QString initialise();

} // namespace GStreamer
