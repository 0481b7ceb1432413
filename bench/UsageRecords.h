#pragma once

#include "models/usage/TTSUsageLog.h"

#include <QDateTime>
#include <QList>

// Usage records as a busy reader makes them, for the benchmarks that store
// a long history.
namespace UsageRecords {

// Thirty generations a day.
constexpr int recordsPerDay = 30;
// 200,010 records: about eighteen years of reading.
constexpr int daysOf200kRecords = 6'667;

// One record per generation over the `days` days up to `newest`, the
// newest last, as the stores keep them.
QList<TTSUsageLog> records(int days, const QDateTime& newest);

} // namespace UsageRecords
