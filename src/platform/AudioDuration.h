#pragma once

#include <QString>

// The length of an audio file without playing it.
namespace AudioDuration {

// Seconds of an MPEG audio file (MP3), exact even for files joined from
// several encodings, found by reading every frame header; 0 when the file is
// missing or is no MPEG audio. Reads the whole file: call it off the GUI
// thread.
double seconds(const QString& path);

// The same, always measured by the decoder library's scan (which applies an
// encoder's delay and padding where a Xing/Info frame gives them).
double scannedSeconds(const QString& path);

} // namespace AudioDuration
