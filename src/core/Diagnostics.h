#pragma once

#include <QString>
#include <QStringList>

// Debugging aids for the system log.
namespace Diagnostics {

// Up to `limit` frames of the caller's stack, innermost first, one per line.
QStringList callStack(int limit);

// Seconds since 1970 with their fraction, e.g. "1765550000.123".
QString timestamp();

// A block for the system log: an empty line, the headline, the time stamp,
// ten stack lines and an empty line.
void writeTrustCheckBlock(const QString& headline);

} // namespace Diagnostics
