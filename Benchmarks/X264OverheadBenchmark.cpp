// What our wrapper costs over bare x264: the same pictures, in the same run, through
// Encoder (session thread hop, copy out of x264, Annex B conversion, output handler) and
// through a bare x264_encoder_encode loop opened with the very parameters the session
// derives from the encoder's properties. Pictures alternate between the two so both see
// the same machine; the ratio of the medians is the wrapper's overhead.

#include "BenchmarkPictures.hpp"

#include "Encoder.hpp"
#include "Platform/x264/X264Parameters.hpp"

#include <benchmark/benchmark.h>

#include <chrono>
#include <climits>
#include <condition_variable>
#include <mutex>
#include <numeric>
#include <thread>

using helper::Encoder;

using screenkit::ScreenPlan;

namespace {

using Clock = std::chrono::steady_clock;

using bench::Waiter;

// The settings Encoder's properties give a software session.
platform::x264backend::SessionSettings settingsFor(const ScreenPlan& plan) {
    platform::x264backend::SessionSettings s;
    s.width = int(plan.width);
    s.height = int(plan.height);
    s.realTime = true;
    s.profile = platform::ProfileLevel::h264HighAutoLevel;
    s.allowFrameReordering = false;
    s.averageBitRate = plan.kbps * 1000;
    // A limit of one and a half times the average rate, turned from bits into bytes: 2000 kbps
    // gives 2000000 * 3 / 2 / 8 = 375000, paired with 1.
    s.dataRateLimit = {{plan.kbps * 1000 * 3 / 2 / 8, 1}};
    s.expectedFrameRate = double(plan.fps);
    s.maxKeyFrameInterval = INT32_MAX;
    s.maxKeyFrameIntervalDuration = 0;
    s.minQP = plan.minQP;
    s.entropyMode = platform::EntropyMode::cabac;
    s.colorPrimaries = s.transferFunction = s.yCbCrMatrix = platform::ColorStandard::itu709_2;
    return s;
}

// An empty vector divides 0.0 by 0, giving NaN rather than failing.
double mean(const std::vector<double>& v) {
    return std::accumulate(v.begin(), v.end(), 0.0) / double(v.size());
}

void WrapperOverhead(benchmark::State& state) {
    const auto source = bench::sources[state.range(0)];
    const auto kind = static_cast<bench::PlanKind>(state.range(1));
    const auto content = static_cast<bench::Content>(state.range(2));
    const ScreenPlan plan = bench::planFor(source, kind);
    // Sixty pictures are made once; the timed loop reuses them in turn by index modulo their
    // count.
    auto pictures = bench::pictures(plan, content, 60);

    Waiter waiter;
    auto encoder = Encoder::make(plan, waiter.handler(), platform::makeX264CompressionSessions(), nullptr);
    x264_param_t parameters;
    // Either side failing skips the whole case, so no result ever compares one path against
    // nothing.
    if (!encoder || !platform::x264backend::parameters(settingsFor(plan), std::thread::hardware_concurrency(),
                                                       parameters)) {
        state.SkipWithError("no encoder");
        return;
    }
    x264_t* bare = x264_encoder_open(&parameters);
    int64_t barePts = 0;
    // Points x264 straight at the buffer's two NV12 planes, luma then interleaved chroma, without
    // copying, so the lock must be held until encode returns. Each call takes the next
    // presentation time, and the produced units are thrown away; DoNotOptimize only keeps the call
    // from being dropped.
    auto encodeBare = [&](platform::PixelBuffer& buffer, bool key) {
        buffer.lockBaseAddress(platform::LockFlags::readOnly);
        x264_picture_t in, out;
        x264_picture_init(&in);
        in.img.i_csp = X264_CSP_NV12;
        in.img.i_plane = 2;
        for (int p = 0; p < 2; ++p) {
            in.img.plane[p] = buffer.baseAddress(size_t(p));
            in.img.i_stride[p] = int(buffer.bytesPerRow(size_t(p)));
        }
        in.i_pts = barePts++;
        in.i_type = key ? X264_TYPE_IDR : X264_TYPE_AUTO;
        x264_nal_t* nals;
        int count;
        benchmark::DoNotOptimize(x264_encoder_encode(bare, &nals, &count, &in, &out));
        buffer.unlockBaseAddress(platform::LockFlags::readOnly);
    };
    size_t submitted = 0;
    // Encoder::encode hands the picture to its session thread, so this waits until the handler has
    // seen this many outputs; the timed span therefore covers the hop, the conversion and the
    // handler.
    auto encodeOurs = [&](const std::shared_ptr<platform::PixelBuffer>& buffer, bool key) {
        encoder->encode(buffer, 0, key, false);
        waiter.waitFor(++submitted);
    };
    // Five untimed warm-up pictures through both paths, the first forced to a key frame, so setup
    // cost stays out of the timings.
    for (int i = 0; i < 5; ++i) {
        encodeOurs(pictures[size_t(i)], i == 0);
        encodeBare(*pictures[size_t(i)], i == 0);
    }

    std::vector<double> ours, theirs;
    // Starts at 5 to carry on from the warm-up pictures.
    size_t index = 5;
    for (auto _ : state) {
        auto& picture = pictures[index % pictures.size()];
        auto timeOurs = [&] {
            auto t = Clock::now();
            encodeOurs(picture, false);
            ours.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t).count());
        };
        auto timeBare = [&] {
            auto t = Clock::now();
            encodeBare(*picture, false);
            theirs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t).count());
        };
        // Odd indices time ours first, even ones bare first, so neither path always runs second on
        // a picture the other has just touched.
        if (index % 2) {
            timeOurs();
            timeBare();
        } else {
            timeBare();
            timeOurs();
        }
        // Manual time reports only our encode, converted from milliseconds to seconds; the bare
        // time shows only in the counters.
        state.SetIterationTime(ours.back() / 1000);
        ++index;
    }
    x264_encoder_close(bare);
    state.counters["ours_median_ms"] = bench::percentile(ours, 0.5);
    state.counters["bare_median_ms"] = bench::percentile(theirs, 0.5);
    // For example, medians of 4.0 ms and 3.2 ms give 1.25; the mean ratio sits beside it because
    // one slow outlier moves the mean but not the median.
    state.counters["ratio_median"] = bench::percentile(ours, 0.5) / bench::percentile(theirs, 0.5);
    state.counters["ratio_mean"] = mean(ours) / mean(theirs);
    state.SetLabel(bench::label(plan, kind, content));
}

} // namespace

// 3 sources by 3 plans by 2 contents gives 18 cases, each run for a fixed 300 timed iterations.
BENCHMARK(WrapperOverhead)
    ->ArgsProduct({{0, 1, 2}, {0, 1, 2}, {0, 1}})
    ->ArgNames({"source", "plan", "content"})
    ->UseManualTime()
    ->Iterations(300)
    ->Unit(benchmark::kMillisecond);
