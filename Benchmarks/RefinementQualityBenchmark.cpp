// How close refinement brings a still picture to the screen, without an X server: the
// desktop-like picture (with a photo-like area added) goes through the encoder as the
// controller sends it (a key frame, then three refinements 0.1 s apart), then the screen
// moves for a second (scrolling text) to see what the refinements cost the pictures after
// them. The stream is decoded with ffmpeg and compared with the pictures that went in.
//
//   build/Benchmarks/RefinementQualityBenchmark [--quality=auto|sharp] [--width=1920]
//
// Prints per unit: kind, bytes, Y-PSNR; then the peak one-second bit rate against the
// plan's limit and the mean size and PSNR of the moving pictures.

#include "BenchmarkPictures.hpp"

#include "Support/Run.hpp"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <thread>

namespace {

using platform::LockFlags;
using platform::PixelBuffer;

// A photo-like area: smooth shapes with fine texture, the hardest part of a desktop.
void paintPhoto(PixelBuffer& buffer, int64_t x0, int64_t y0, int64_t x1, int64_t y1) {
    buffer.lockBaseAddress(LockFlags::readWrite);
    for (int64_t y = y0; y < y1; ++y) {
        uint8_t* row = buffer.baseAddress(0) + y * buffer.bytesPerRow(0);
        for (int64_t x = x0; x < x1; ++x) {
            double v = 120 + 60 * std::sin(double(x) / 37.0) * std::cos(double(y) / 23.0) +
                       25 * std::sin(double(x * y) / 4000.0) +
                       double(desktop::hash(uint32_t(x * 7919 + y)) % 17);
            row[x] = uint8_t(std::clamp(v, 16.0, 235.0));
        }
    }
    for (int64_t y = y0 / 2; y < y1 / 2; ++y) {
        uint8_t* row = buffer.baseAddress(1) + y * buffer.bytesPerRow(1);
        for (int64_t x = x0 / 2; x < x1 / 2; ++x) {
            row[2 * x] = uint8_t(128 + 40 * std::sin(double(x) / 19.0));
            row[2 * x + 1] = uint8_t(128 + 40 * std::cos(double(y) / 13.0));
        }
    }
    buffer.unlockBaseAddress(LockFlags::readWrite);
}

std::vector<uint8_t> lumaOf(PixelBuffer& buffer) {
    int64_t w = buffer.width(), h = buffer.height();
    std::vector<uint8_t> plane(size_t(w * h));
    buffer.lockBaseAddress(LockFlags::readOnly);
    for (int64_t y = 0; y < h; ++y)
        std::memcpy(plane.data() + y * w, buffer.baseAddress(0) + y * buffer.bytesPerRow(0), size_t(w));
    buffer.unlockBaseAddress(LockFlags::readOnly);
    return plane;
}

double psnr(const uint8_t* a, const uint8_t* b, size_t n) {
    double sum = 0;
    for (size_t i = 0; i < n; ++i) {
        double d = double(a[i]) - double(b[i]);
        sum += d * d;
    }
    double mse = sum / double(n);
    return mse == 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 / mse);
}

struct Collected {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Encoder::Unit> units;
    Encoder::UnitHandler handler() {
        return [this](Encoder::Unit unit) {
            std::lock_guard guard(mutex);
            units.push_back(std::move(unit));
            changed.notify_all();
        };
    }
    bool waitFor(size_t count) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(20), [&] { return units.size() >= count; });
    }
    std::vector<Encoder::Unit> snapshot() {
        std::lock_guard guard(mutex);
        return units;
    }
};

} // namespace

int main(int argc, char** argv) {
    std::string quality = "auto";
    int64_t width = 1920, height = 1080;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a.rfind("--quality=", 0) == 0) quality = a.substr(10);
        if (a.rfind("--width=", 0) == 0) {
            width = std::stoll(a.substr(8));
            height = width * 9 / 16 / 2 * 2;
        }
    }
    ScreenPlan::Ask ask;
    ask.quality = quality == "sharp" ? ScreenQuality::sharp : ScreenQuality::auto_;
    const ScreenPlan plan = ScreenPlan::make(width, height, false, false, ask);
    std::printf("plan %lldx%lld %lld fps %lld kbps minQP %lld\n", (long long)plan.width,
                (long long)plan.height, (long long)plan.fps, (long long)plan.kbps, (long long)plan.minQP);

    constexpr int moving = 30;
    auto pictures = bench::pictures(plan, bench::Content::desktop, moving + 1);
    for (auto& p : pictures)
        paintPhoto(*p, plan.width * 12 / 20 + 4, plan.height / 8 + 28, plan.width * 19 / 20 - 4,
                   plan.height / 2 - 4);

    Collected units;
    auto encoder = Encoder::make(plan, units.handler(), platform::makeX264CompressionSessions(),
                                 std::make_shared<Output>(-1, 2));
    if (!encoder) return 1;
    struct Sent {
        const char* kind;
        size_t picture;
        double at; // seconds from the start
    };
    std::vector<Sent> sent;
    const auto start = std::chrono::steady_clock::now();
    auto seconds = [&] {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    };
    auto send = [&](const char* kind, size_t picture, bool key, bool refine) {
        sent.push_back({kind, picture, seconds()});
        encoder->encode(pictures[picture], 0, key, refine);
        if (!units.waitFor(sent.size())) {
            std::fprintf(stderr, "no unit for %s\n", kind);
            std::exit(1);
        }
    };
    send("key", 0, true, false);
    for (int r = 1; r <= 3; ++r) {
        std::this_thread::sleep_until(start + std::chrono::milliseconds(100 * r));
        send(r == 1 ? "refine 1" : r == 2 ? "refine 2" : "refine 3", 0, false, true);
    }
    std::this_thread::sleep_until(start + std::chrono::milliseconds(500));
    for (int i = 1; i <= moving; ++i) {
        std::this_thread::sleep_until(start + std::chrono::milliseconds(500) +
                                      std::chrono::microseconds(1000000 * i / plan.fps));
        send("moving", size_t(i), false, false);
    }
    auto got = units.snapshot();

    auto dir = std::filesystem::temp_directory_path() / ("vivodo-refine-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    {
        std::ofstream stream(dir / "stream.h264", std::ios::binary);
        for (auto& u : got)
            stream.write(reinterpret_cast<const char*>(u.data.data()), std::streamsize(u.data.size()));
    }
    auto run = testsupport::run({"ffmpeg", "-v", "error", "-y", "-i", (dir / "stream.h264").string(),
                                 "-fps_mode", "passthrough", "-f", "rawvideo", "-pix_fmt", "nv12",
                                 (dir / "decoded.yuv").string()});
    std::ifstream decoded(dir / "decoded.yuv", std::ios::binary);
    std::vector<uint8_t> frame(size_t(plan.width * plan.height * 3 / 2));
    double movingBytes = 0, movingPsnr = 0;
    std::vector<std::pair<double, size_t>> timeline;
    for (size_t i = 0; i < got.size(); ++i) {
        if (!decoded.read(reinterpret_cast<char*>(frame.data()), std::streamsize(frame.size()))) {
            std::printf("decoded only %zu pictures\n", i);
            break;
        }
        auto source = lumaOf(*pictures[sent[i].picture]);
        double p = psnr(source.data(), frame.data(), source.size());
        timeline.emplace_back(sent[i].at, got[i].data.size());
        if (std::strcmp(sent[i].kind, "moving") == 0) {
            movingBytes += double(got[i].data.size());
            movingPsnr += p;
            if (i < 8 || i + 1 == got.size())
                std::printf("  %-8s %8zu bytes  %6.2f dB\n", sent[i].kind, got[i].data.size(), p);
            continue;
        }
        std::printf("%-10s %8zu bytes  %6.2f dB\n", sent[i].kind, got[i].data.size(), p);
    }
    double peak = 0;
    for (size_t i = 0; i < timeline.size(); ++i) {
        double sum = 0;
        for (size_t j = i; j < timeline.size() && timeline[j].first < timeline[i].first + 1.0; ++j)
            sum += double(timeline[j].second);
        peak = std::max(peak, sum);
    }
    std::printf("moving: mean %.0f bytes, %.2f dB\n", movingBytes / moving, movingPsnr / moving);
    std::printf("peak one-second: %.0f kbit (plan %lld kbps, limit %lld kbit)\n", peak * 8 / 1000,
                (long long)plan.kbps, (long long)(plan.kbps * 3 / 2));
    std::filesystem::remove_all(dir);
    return 0;
}
