// Painting one test picture, at the sizes test mode streams.

#include "PatternSource.hpp"

#include <benchmark/benchmark.h>

using helper::PatternSource;

// Each iteration paints one picture into the same buffer, so only the painter's cost is timed; the
// pool and buffer are made once, before the loop.
static void PatternPaint(benchmark::State& state) {
    const int64_t width = state.range(0), height = state.range(1);
    auto pool = platform::makeMemoryPixelBuffers()->createPool({platform::pixelFormat420v, width, height});
    auto buffer = pool->createPixelBuffer();
    int64_t tick = 0;
    for (auto _ : state) {
        // The tick goes up by one each iteration, so every paint gets a new tick. ClobberMemory
        // keeps the compiler from dropping the picture writes as unused.
        PatternSource::paint(*buffer, tick++);
        benchmark::ClobberMemory();
    }
    // Counts one luma byte per pixel plus a chroma half, as the 3/2 shows. For example, 1280x720
    // gives 921,600 × 3 / 2 = 1,382,400 bytes per picture.
    state.SetBytesProcessed(state.iterations() * width * height * 3 / 2);
}
BENCHMARK(PatternPaint)->Args({1280, 720})->Args({1920, 1080})->Unit(benchmark::kMicrosecond);
