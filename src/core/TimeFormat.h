#pragma once

#include <QString>

// Minutes and seconds, "%d:%02d", for the players' time labels: the seconds
// are cut toward zero and there is no hours field (3725 s read 62:05). A
// value that is not finite, or below zero, reads 0:00; one beyond the range
// of a whole number is held at the largest one.
QString formatTime(double seconds);
