#include "BenchHome.h"
#include "UsageRecords.h"

#include "core/Clock.h"
#include "models/usage/MonthlyUsageStats.h"
#include "models/usage/TTSUsageLog.h"
#include "platform/UserDefaults.h"
#include "services/pipeline/GenerationPipeline.h"
#include "services/usage/UsageTrackingService.h"
#include "ui/settings/usage/UsageHistory.h"

#include <benchmark/benchmark.h>

#include <QFileInfo>

#include <memory>

namespace {

const QDateTime now(QDate(2025, 6, 28), QTime(18, 0), Qt::UTC);

// Runs the event loop until the service has read its stores, as the
// application's would.
void awaitHistory(const UsageTrackingService& service) {
    while (!service.historyLoaded()) {
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }
}

QList<TTSUsageLog> records(int days) {
    return UsageRecords::records(days, now);
}

// One read of 1,000 characters, recorded as a run records it: its speech
// noted as it is answered, then its record.
void recordRead(UsageTrackingService& service) {
    const UsageTrackingService::Charge charge =
        GenerationPipeline::speechLedger(UsageFeature::readAloud, TTSVoice::alloy);
    service.notePaid(charge, 1'000);
    service.recordPaid(charge.session);
}

// A month (what "ttsUsageLogs" holds) and a year (what the queue of records
// not yet synced, "pendingTTSUsageLogs", reaches while no account syncs).
void spans(benchmark::internal::Benchmark* benchmark) {
    benchmark->ArgName("days")->Arg(28)->Arg(365)->Unit(benchmark::kMillisecond);
}

void BM_UsageLogsEncode(benchmark::State& state) {
    const QList<TTSUsageLog> logs = records(static_cast<int>(state.range(0)));
    qsizetype bytes = 0;
    for (auto _ : state) {
        const auto data = TTSUsageLog::encodeList(logs);
        bytes = data ? data->size() : 0;
        benchmark::DoNotOptimize(data);
    }
    state.SetItemsProcessed(state.iterations() * logs.size());
    state.counters["json_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_UsageLogsEncode)->Apply(spans);

void BM_UsageLogsDecode(benchmark::State& state) {
    const QList<TTSUsageLog> logs = records(static_cast<int>(state.range(0)));
    const QByteArray data = TTSUsageLog::encodeList(logs).value_or(QByteArray());
    for (auto _ : state) {
        const QList<TTSUsageLog> decoded = TTSUsageLog::decodeList(data);
        if (decoded.size() != logs.size()) {
            state.SkipWithError("records were lost in the round trip");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations() * logs.size());
}
BENCHMARK(BM_UsageLogsDecode)->Apply(spans);

// The month's aggregate, told again from its records and coded.
void BM_MonthlyStatsRebuildAndCode(benchmark::State& state) {
    const QList<TTSUsageLog> logs = records(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        const MonthlyUsageStats stats = MonthlyUsageStats::rebuilt(logs);
        const auto json = stats.toJson();
        if (!json || !MonthlyUsageStats::fromJson(*json)) {
            state.SkipWithError("the aggregate does not round-trip");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations() * logs.size());
}
BENCHMARK(BM_MonthlyStatsRebuildAndCode)->Apply(spans);

// What every generation pays on the GUI thread: one record added to a
// month's records and to a year of unsynced ones, both stores and the
// aggregate written to the user defaults.
void BM_TrackTTSUsage(benchmark::State& state) {
    const QString path =
        BenchHome::current().makeFolder(QStringLiteral("usage")) + QStringLiteral("/Lectoria.conf");
    ManualClock clock(now);
    auto defaults = std::make_unique<UserDefaults>(path);
    const QList<TTSUsageLog> year = records(365);
    const QList<TTSUsageLog> month = records(now.date().day() - 1);
    defaults->set(UsageTrackingService::logsKey, TTSUsageLog::encodeList(month).value());
    defaults->set(UsageTrackingService::pendingLogsKey, TTSUsageLog::encodeList(year).value());
    QuietStandardOutput quiet;
    UsageTrackingService service(clock, *defaults);
    awaitHistory(service);
    const auto track = [&] {
        recordRead(service);
        clock.advance(1'000);
    };
    // Timed from the second record on: a service that has recorded before.
    track();
    for (auto _ : state) {
        track();
    }
    state.counters["file_bytes"] = static_cast<double>(QFileInfo(path).size());
}
BENCHMARK(BM_TrackTTSUsage)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same with a history of 200,000 unsynced records (about eighteen years
// of reading): what a read costs on the GUI thread must not grow with it.
void BM_TrackTTSUsageLongHistory(benchmark::State& state) {
    const QString path = BenchHome::current().makeFolder(QStringLiteral("usage-history")) +
                         QStringLiteral("/Lectoria.conf");
    ManualClock clock(now);
    auto defaults = std::make_unique<UserDefaults>(path);
    const QList<TTSUsageLog> history = records(UsageRecords::daysOf200kRecords);
    defaults->set(UsageTrackingService::logsKey,
                  TTSUsageLog::encodeList(records(now.date().day() - 1)).value());
    defaults->set(UsageTrackingService::pendingLogsKey, TTSUsageLog::encodeList(history).value());
    defaults->synchronize();
    QuietStandardOutput quiet;
    UsageTrackingService service(clock, *defaults);
    awaitHistory(service);
    const auto track = [&] {
        recordRead(service);
        clock.advance(1'000);
    };
    track();
    // Timed with the history in its stores, as every start after the first
    // finds it.
    service.waitForStores();
    for (auto _ : state) {
        track();
    }
    service.waitForStores();
    defaults->synchronize();
    state.counters["file_bytes"] = static_cast<double>(QFileInfo(path).size());
    state.counters["store_bytes"] = static_cast<double>(
        QFileInfo(QFileInfo(path).absolutePath() + u'/' + UsageTrackingService::pendingLogsFile)
            .size());
}
// A fixed count: each run brings the history into its stores anew, which
// takes far longer than the records it times.
BENCHMARK(BM_TrackTTSUsageLongHistory)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(200);

// What the Dashboard and Usage tabs compute again after every record, with
// the same long history: the trend and the seven days' bars, for a local
// "now" as the system clock gives it.
void BM_UsageChartsLongHistory(benchmark::State& state) {
    const QString path = BenchHome::current().makeFolder(QStringLiteral("usage-charts")) +
                         QStringLiteral("/Lectoria.conf");
    ManualClock clock(now);
    auto defaults = std::make_unique<UserDefaults>(path);
    // 200,010 records, all of this month (the charts keep only its records
    // and the last weeks' unsynced ones).
    QList<TTSUsageLog> month = records(UsageRecords::daysOf200kRecords);
    for (qsizetype i = 0; i < month.size(); ++i) {
        month[i].timestamp = now.addSecs(-(i % (27 * 24 * 60)) * 60);
    }
    defaults->set(UsageTrackingService::logsKey, TTSUsageLog::encodeList(month).value());
    QuietStandardOutput quiet;
    UsageTrackingService service(clock, *defaults);
    awaitHistory(service);
    const QDateTime localNow = now.toLocalTime();
    for (auto _ : state) {
        const UsageHistory history = UsageHistory::of(service);
        benchmark::DoNotOptimize(history.trend(localNow));
        benchmark::DoNotOptimize(history.sevenDays(localNow));
    }
    state.counters["records"] = static_cast<double>(UsageHistory::of(service).logs.size());
}
BENCHMARK(BM_UsageChartsLongHistory)->Unit(benchmark::kMillisecond)->UseRealTime();

// Of that, what storing a year of records costs the user defaults alone on
// the caller's thread: the file is saved on a worker, changes coalesced.
void BM_UserDefaultsStoreYear(benchmark::State& state) {
    const QString path = BenchHome::current().makeFolder(QStringLiteral("defaults")) +
                         QStringLiteral("/Lectoria.conf");
    UserDefaults defaults(path);
    const QByteArray year = TTSUsageLog::encodeList(records(365)).value();
    defaults.set(UsageTrackingService::logsKey, year.left(year.size() / 12));
    qsizetype next = 0;
    for (auto _ : state) {
        // A different value each time, as each new record makes it.
        defaults.set(UsageTrackingService::pendingLogsKey, year + QByteArray::number(next++));
    }
    state.counters["file_bytes"] = static_cast<double>(QFileInfo(path).size());
}
BENCHMARK(BM_UserDefaultsStoreYear)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
