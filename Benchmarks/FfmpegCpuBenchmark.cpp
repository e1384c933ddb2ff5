// CPU spent on the same raw pictures by our encoder and by `ffmpeg -c:v libx264` told the
// same preset, tuning, slice threads, bit rate and quantiser floor. Both read the
// pictures from the same raw NV12 file, both encode them one after the other; ffmpeg's
// CPU is its rusage, ours the process's own rusage around the loop. A ratio at or below 1
// says the wrapper costs nothing that ffmpeg's own pipeline does not.

#include "BenchmarkPictures.hpp"

#include "Encoder.hpp"
#include "Platform/x264/X264Parameters.hpp"

#include <benchmark/benchmark.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <spawn.h>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using helper::Encoder;

using screenkit::ScreenPlan;

extern char** environ;

namespace {

double seconds(const rusage& r) {
    return double(r.ru_utime.tv_sec + r.ru_stime.tv_sec) +
           double(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
}

double selfCpu() {
    rusage r{};
    getrusage(RUSAGE_SELF, &r);
    return seconds(r);
}

// CPU seconds of the finished child; negative when it could not run or failed.
double runForCpu(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    pid_t pid;
    int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return -1;
    int status = 0;
    rusage usage{};
    if (wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
    return seconds(usage);
}

using bench::Waiter;

void CpuAgainstFfmpeg(benchmark::State& state) {
    const auto source = bench::sources[state.range(0)];
    const auto kind = static_cast<bench::PlanKind>(state.range(1));
    const ScreenPlan plan = bench::planFor(source, kind);
    constexpr int count = 150;

    // The raw file: packed NV12, as ffmpeg's rawvideo reader wants it.
    char directory[] = "/tmp/vivodo-ffmpeg-XXXXXX";
    if (!mkdtemp(directory)) {
        state.SkipWithError("no temporary directory");
        return;
    }
    const std::string raw = std::string(directory) + "/frames.nv12";
    {
        auto pictures = bench::pictures(plan, bench::Content::desktop, count);
        std::ofstream out(raw, std::ios::binary);
        for (auto& p : pictures) {
            p->lockBaseAddress(platform::LockFlags::readOnly);
            for (size_t plane = 0; plane < 2; ++plane)
                for (int64_t y = 0; y < p->planeHeight(plane); ++y)
                    out.write(
                        reinterpret_cast<const char*>(p->baseAddress(plane) + y * p->bytesPerRow(plane)),
                        std::streamsize(plan.width));
            p->unlockBaseAddress(platform::LockFlags::readOnly);
        }
    }

    const auto setup = platform::x264backend::realTimeSetup(plan.width, plan.height, double(plan.fps),
                                                            std::thread::hardware_concurrency());
    const std::string x264Params = "keyint=infinite:scenecut=0:sliced-threads=1:cabac=1:qpmin=0:"
                                   "colorprim=bt709:transfer=bt709:colormatrix=bt709";
    const std::vector<std::string> ffmpeg{
        "ffmpeg", "-nostdin", "-v", "error", "-f", "rawvideo", "-pix_fmt", "nv12", "-s",
        std::to_string(plan.width) + "x" + std::to_string(plan.height), "-r", std::to_string(plan.fps), "-i",
        raw, "-c:v", "libx264", "-preset", setup.preset, "-tune", "zerolatency", "-threads",
        std::to_string(setup.threads), "-profile:v", "high", "-bf", "0", "-b:v",
        std::to_string(plan.kbps) + "k",
        // A real-time session runs x264 without its VBV and floor (refinement pictures bring
        // their own quantiser), so ffmpeg gets neither either.
        "-x264-params", x264Params, "-f", "null", "-"};

    double oursTotal = 0, theirsTotal = 0;
    for (auto _ : state) {
        double theirs = runForCpu(ffmpeg);
        if (theirs < 0) {
            state.SkipWithError("ffmpeg did not run");
            break;
        }
        theirsTotal += theirs;

        Waiter waiter;
        const double before = selfCpu();
        auto encoder =
            Encoder::make(plan, waiter.handler(), platform::makeX264CompressionSessions(), nullptr);
        auto pool = platform::makeMemoryPixelBuffers()->createPool(
            {platform::pixelFormat420v, plan.width, plan.height});
        std::ifstream in(raw, std::ios::binary);
        for (int i = 0; i < count; ++i) {
            // Straight from the file into the picture: one copy, as ffmpeg reads. The
            // benchmark sizes have no row padding, so the planes lie as in the file.
            auto buffer = pool->createPixelBuffer();
            buffer->lockBaseAddress(platform::LockFlags::readWrite);
            uint8_t* luma = buffer->baseAddress(0);
            if (buffer->bytesPerRow(0) == plan.width && buffer->bytesPerRow(1) == plan.width &&
                buffer->baseAddress(1) == luma + plan.width * plan.height) {
                in.read(reinterpret_cast<char*>(luma), std::streamsize(plan.width * plan.height * 3 / 2));
            } else {
                for (size_t plane = 0; plane < 2; ++plane)
                    for (int64_t y = 0; y < buffer->planeHeight(plane); ++y)
                        in.read(reinterpret_cast<char*>(buffer->baseAddress(plane) +
                                                        y * buffer->bytesPerRow(plane)),
                                std::streamsize(plan.width));
            }
            buffer->unlockBaseAddress(platform::LockFlags::readWrite);
            encoder->encode(std::move(buffer), 0, i == 0, false);
            waiter.waitFor(size_t(i) + 1);
        }
        encoder.reset();
        oursTotal += selfCpu() - before;
    }
    std::filesystem::remove_all(directory);
    const double n = double(state.iterations());
    state.counters["ours_cpu_s"] = oursTotal / n;
    state.counters["ffmpeg_cpu_s"] = theirsTotal / n;
    state.counters["cpu_ratio"] = oursTotal / theirsTotal;
    state.SetLabel(bench::label(plan, kind, bench::Content::desktop) + " " + setup.preset + " " +
                   std::to_string(setup.threads) + " slices");
}

} // namespace

BENCHMARK(CpuAgainstFfmpeg)
    ->Args({0, 0})
    ->Args({1, 0})
    ->Args({2, 2})
    ->ArgNames({"source", "plan"})
    ->Iterations(3)
    ->Unit(benchmark::kSecond);
