#pragma once

#include "models/usage/UsageStats.h"

#include <QDate>
#include <QDateTime>
#include <QLocale>
#include <QString>

// The texts the Dashboard and Usage tabs show their figures in. Numbers and
// dates follow the given locale (the system's by default).
namespace UsageFormat {

// Synthesised characters as hours of speech, 30000 characters an hour:
// minutes below an hour ("30m"), then "1.0" to "9.9", then whole hours ("15").
QString hoursFromCharacters(qint64 characters);

// Seconds as "59m" or "2h 1m", cut toward zero.
QString timeSaved(double seconds);

// Grouped digits ("1,234,567").
QString number(qint64 value, const QLocale& locale = QLocale::system());

// Compact notation ("1.2K").
QString compactNumber(qint64 value, const QLocale& locale = QLocale::system());

// Medium date and short time ("Mar 1, 2025, 2:05 PM").
QString mediumDateTime(const QDateTime& moment, const QLocale& locale = QLocale::system());

// Day of the month and abbreviated month in the locale's order ("Mar 1").
QString dayAndMonth(const QDate& day, const QLocale& locale = QLocale::system());

// A share within 0…1 as a whole percentage, cut toward zero (1/3 gives 33).
int wholePercent(double share);

// The average playback speed of the samples; 1.0 without any.
double averageSpeed(const UsageStats& stats);

// Listening time gained by listening faster than 1×, in seconds.
double secondsSaved(const UsageStats& stats);

} // namespace UsageFormat
