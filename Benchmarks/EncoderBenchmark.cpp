// Time per picture through Encoder on the x264 session: from encode() to the Annex B unit
// in the output handler, one picture at a time, as a picture is when the screen changes.
// Reported as the median and the 99th percentile over the run.

#include "BenchmarkPictures.hpp"

#include "Encoder.hpp"

#include <benchmark/benchmark.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

using helper::Encoder;

using screenkit::ScreenPlan;

namespace {

using bench::Waiter;

void EncodePicture(benchmark::State& state) {
    const auto source = bench::sources[state.range(0)];
    const auto kind = static_cast<bench::PlanKind>(state.range(1));
    const auto content = static_cast<bench::Content>(state.range(2));
    const ScreenPlan plan = bench::planFor(source, kind);
    auto pictures = bench::pictures(plan, content, 60);

    Waiter waiter;
    auto encoder = Encoder::make(plan, waiter.handler(), platform::makeX264CompressionSessions(), nullptr);
    if (!encoder) {
        state.SkipWithError("no encoder");
        return;
    }
    size_t submitted = 0;
    // The key frame and x264's first pictures are not what a running stream costs.
    for (int i = 0; i < 5; ++i)
        encoder->encode(pictures[size_t(i)], 0, i == 0, false);
    waiter.waitFor(submitted = 5);
    const size_t bytesBefore = waiter.bytes;

    std::vector<double> ms;
    for (auto _ : state) {
        auto started = std::chrono::steady_clock::now();
        encoder->encode(pictures[submitted % pictures.size()], 0, false, false);
        waiter.waitFor(++submitted);
        std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - started;
        state.SetIterationTime(elapsed.count());
        ms.push_back(elapsed.count() * 1000);
    }
    state.counters["median_ms"] = bench::percentile(ms, 0.5);
    state.counters["p99_ms"] = bench::percentile(ms, 0.99);
    state.counters["frame_budget_ms"] = 1000.0 / double(std::max<int64_t>(plan.fps, 1));
    state.counters["kB_per_picture"] = double(waiter.bytes - bytesBefore) / 1000 / double(ms.size());
    state.SetLabel(bench::label(plan, kind, content));
}

} // namespace

BENCHMARK(EncodePicture)
    ->ArgsProduct({{0, 1, 2}, {0, 1, 2}, {0, 1}})
    ->ArgNames({"source", "plan", "content"})
    ->UseManualTime()
    ->Iterations(300)
    ->Unit(benchmark::kMillisecond);
