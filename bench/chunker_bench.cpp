#include "TextSamples.h"

#include "services/speech/OpenAIClient.h"
#include "services/speech/TextChunker.h"

#include <benchmark/benchmark.h>

namespace {

// The speech client's limit.
constexpr qsizetype maxChunk = OpenAIClient::maxChunkSize;

// 10 KB, 100 KB and 1 MB of text. The complexity fit over the three sizes
// shows whether chunking stays linear.
void sizes(benchmark::internal::Benchmark* benchmark) {
    benchmark->Arg(10'000)->Arg(100'000)->Arg(1'000'000);
    benchmark->Unit(benchmark::kMillisecond)->Complexity(benchmark::oN);
}

void run(benchmark::State& state, const QString& text) {
    qsizetype chunks = 0;
    for (auto _ : state) {
        const QStringList result = splitTextIntoChunks(text, maxChunk);
        chunks = result.size();
        benchmark::DoNotOptimize(result);
    }
    state.SetComplexityN(state.range(0));
    state.SetItemsProcessed(state.iterations() * text.size()); // UTF-16 units
    state.counters["chunks"] = static_cast<double>(chunks);
}

// Sentences packed into chunks: the common road.
void BM_SplitProse(benchmark::State& state) {
    run(state, TextSamples::prose(state.range(0)));
}
BENCHMARK(BM_SplitProse)->Apply(sizes);

// One endless sentence: every chunk is packed word by word.
void BM_SplitRunOn(benchmark::State& state) {
    run(state, TextSamples::runOn(state.range(0)));
}
BENCHMARK(BM_SplitRunOn)->Apply(sizes);

// A text within the limit comes back whole after one count.
void BM_SplitOneChunk(benchmark::State& state) {
    const QString text = TextSamples::prose(3'000);
    for (auto _ : state) {
        benchmark::DoNotOptimize(splitTextIntoChunks(text, maxChunk));
    }
}
BENCHMARK(BM_SplitOneChunk)->Unit(benchmark::kMicrosecond);

} // namespace
