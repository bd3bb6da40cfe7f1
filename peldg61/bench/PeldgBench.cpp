// Cost of a traced line: disabled (the client's usual case), through a sink,
// and to an unbuffered file. Run with PELDG_TRACE=/dev/null for the last.
#include <benchmark/benchmark.h>

#include "peldg61/Peldg.h"

namespace {

void NullSink(void*, int, const char*, int, const char*) {}

void BM_TraceDisabled(benchmark::State& state) {
    PeldgSetSink(nullptr, nullptr);
    if (PeldgGetDiagnostics(0)) {
        state.SkipWithError("PELDG_TRACE is set");
        return;
    }
    for (auto _ : state)
        benchmark::DoNotOptimize(PeldgTrace("Connected to the local server\n"));
}
BENCHMARK(BM_TraceDisabled)->ThreadRange(1, 8);

void BM_DiagLineDisabled(benchmark::State& state) {
    // The client's four-step idiom with diagnostics off.
    for (auto _ : state) {
        PeldgTrace("Connected to the local server\n");
        if (PeldgGetDiagnostics(0) && PeldgGetDiagnostics(0)->IsDumping(4740))
            PeldgDumpFormatString(PeldgGetDiagnostics(0), "TarnClient", 1, "x\n");
    }
}
BENCHMARK(BM_DiagLineDisabled);

void BM_TraceSink(benchmark::State& state) {
    if (state.thread_index() == 0)
        PeldgSetSink(NullSink, nullptr);
    for (auto _ : state)
        benchmark::DoNotOptimize(PeldgTrace("Connected to the local server\n"));
    if (state.thread_index() == 0)
        PeldgSetSink(nullptr, nullptr);
}
BENCHMARK(BM_TraceSink)->ThreadRange(1, 8);

void BM_TraceEnvironmentOutput(benchmark::State& state) {
    PeldgSetSink(nullptr, nullptr);
    if (!PeldgGetDiagnostics(0)) {
        state.SkipWithError("set PELDG_TRACE=/dev/null to measure");
        return;
    }
    for (auto _ : state)
        benchmark::DoNotOptimize(PeldgTrace("Connected to the local server\n"));
}
BENCHMARK(BM_TraceEnvironmentOutput)->ThreadRange(1, 8);

}  // namespace

BENCHMARK_MAIN();
