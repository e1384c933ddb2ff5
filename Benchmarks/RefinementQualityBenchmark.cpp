// How close refinement brings a still picture to the screen, and what the stream costs
// around it, without an X server: a still picture goes through the encoder as the
// controller sends it (a key frame, then three refinements 0.1 s apart), then the screen
// moves (--scene: desktop, one window of scrolling text for a second; noise, full-screen
// noise; terminal, a full-screen terminal scrolling a line a picture; two seconds each).
// The stream is decoded with ffmpeg and compared with the pictures that went in. The
// same pictures then go to ffmpeg + libx264 at the plan's rate, VBV (1.5x the rate) and
// quantiser floor, the still one repeated as a grabber would send it.
//
//   build/Benchmarks/RefinementQualityBenchmark [--quality=auto|sharp] [--width=1920]
//                                               [--scene=desktop|noise|terminal]
//
// Prints per unit: kind, bytes, quantiser, Y-PSNR; then the largest one-second byte count
// against the plan's cap (1.5x the rate), over all pictures and over the moving ones alone
// (a refinement may spend a still second's share, never a changed picture's), the largest
// picture, the smallest quantiser of the ordinary pictures and the mean of the moving ones,
// for the helper and for ffmpeg.

#include "BenchmarkPictures.hpp"
#include "StreamMeasure.hpp"

#include "Support/Run.hpp"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <regex>
#include <thread>

using helper::Encoder;
using helper::Output;

using screenkit::ScreenPlan;
using screenkit::ScreenQuality;

namespace {

using platform::LockFlags;
using platform::PixelBuffer;

// A photo-like area: smooth shapes with fine texture, the hardest part of a desktop.
void paintPhoto(PixelBuffer& buffer, int64_t x0, int64_t y0, int64_t x1, int64_t y1) {
    // The luma is a slow sine-cosine pattern, a product term in x*y and 0 to 16 of hashed noise,
    // clamped to the 16..235 video range. For example, at x = y = 0 both wave terms are zero, so
    // the value is 120 plus the hash remainder.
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
    // Plane 1 is interleaved NV12 chroma at half resolution, so both bounds are halved. Each
    // chroma column x holds U at byte 2x and V at byte 2x+1.
    for (int64_t y = y0 / 2; y < y1 / 2; ++y) {
        uint8_t* row = buffer.baseAddress(1) + y * buffer.bytesPerRow(1);
        for (int64_t x = x0 / 2; x < x1 / 2; ++x) {
            // U varies only across the width and V only down the height, each within 128 ± 40.
            row[2 * x] = uint8_t(128 + 40 * std::sin(double(x) / 19.0));
            row[2 * x + 1] = uint8_t(128 + 40 * std::cos(double(y) / 13.0));
        }
    }
    buffer.unlockBaseAddress(LockFlags::readWrite);
}

// Copies the luma row by row because bytesPerRow can exceed the width. The result is a tight w*h
// plane whose bytes line up with the first w*h bytes of a decoded NV12 frame.
std::vector<uint8_t> lumaOf(PixelBuffer& buffer) {
    int64_t w = buffer.width(), h = buffer.height();
    std::vector<uint8_t> plane(size_t(w * h));
    buffer.lockBaseAddress(LockFlags::readOnly);
    for (int64_t y = 0; y < h; ++y)
        std::memcpy(plane.data() + y * w, buffer.baseAddress(0) + y * buffer.bytesPerRow(0), size_t(w));
    buffer.unlockBaseAddress(LockFlags::readOnly);
    return plane;
}

// Takes the mean squared difference over n bytes. Identical inputs would make the logarithm
// infinite, so they report 99 dB instead. An MSE of 1 gives 10*log10(65025) ≈ 48.13 dB.
double psnr(const uint8_t* a, const uint8_t* b, size_t n) {
    double sum = 0;
    for (size_t i = 0; i < n; ++i) {
        double d = double(a[i]) - double(b[i]);
        sum += d * d;
    }
    double mse = sum / double(n);
    return mse == 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 / mse);
}

// Units reach the handler from the encoder's side. The mutex guards the list, and the condition
// variable wakes waitFor on each new unit.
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
    // Returns false if fewer than count units have arrived after 20 s. The predicate is checked
    // again after every wake.
    bool waitFor(size_t count) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(20), [&] { return units.size() >= count; });
    }
    // Returns a copy taken under the lock, so later deliveries cannot change what the caller
    // reads.
    std::vector<Encoder::Unit> snapshot() {
        std::lock_guard guard(mutex);
        return units;
    }
};

// The quantiser x264 chose for each picture, in order, read from the samples on their way
// to the encoder's handlers.
struct Quantizers {
    std::mutex mutex;
    // Holds one entry per sample in callback order, with -1 where the sample carries no quantizer.
    std::vector<int> values;
};

// Passes every call through to the inner session unchanged. The one exception is encodeFrame,
// whose output handler is wrapped so the sample's quantizer is recorded first.
class QuantizerSession final : public platform::CompressionSession {
  public:
    QuantizerSession(std::shared_ptr<platform::CompressionSession> inner, std::shared_ptr<Quantizers> into)
        : inner_(std::move(inner)), into_(std::move(into)) {}
    int32_t setProperty(platform::SessionProperty property, const platform::PropertyValue& value) override {
        return inner_->setProperty(property, value);
    }
    platform::PropertyRead copyProperty(platform::SessionProperty property) override {
        return inner_->copyProperty(property);
    }
    int32_t prepareToEncodeFrames() override { return inner_->prepareToEncodeFrames(); }
    int32_t encodeFrame(std::shared_ptr<PixelBuffer> buffer, platform::MediaTime time,
                        platform::MediaTime duration, std::optional<platform::FrameProperties> properties,
                        platform::CompressionOutputHandler handler) override {
        // The callback holds its own shared_ptr to the Quantizers, so the list stays valid however
        // late the callback runs. The value is stored before the original handler sees the sample.
        return inner_->encodeFrame(
            std::move(buffer), time, duration, properties,
            [into = into_, handler = std::move(handler)](
                int32_t status, uint32_t flags, std::shared_ptr<const platform::EncodedSample> sample) {
                // A callback without a sample adds no entry, so values can end up shorter than the
                // unit list; main pads it with -1.
                if (sample) {
                    std::lock_guard guard(into->mutex);
                    into->values.push_back(sample->quantizer.value_or(-1));
                }
                handler(status, flags, std::move(sample));
            });
    }
    int32_t completeFrames(platform::MediaTime until) override { return inner_->completeFrames(until); }
    void invalidate() override { inner_->invalidate(); }

  private:
    std::shared_ptr<platform::CompressionSession> inner_;
    std::shared_ptr<Quantizers> into_;
};

// Creates x264 sessions and wraps each one that was actually created in a QuantizerSession. A
// failed creation is returned unchanged.
class QuantizerSessions final : public platform::CompressionSessions {
  public:
    explicit QuantizerSessions(std::shared_ptr<Quantizers> into)
        : inner_(platform::makeX264CompressionSessions()), into_(std::move(into)) {}
    platform::SessionCreation create(int32_t width, int32_t height, platform::CodecType codec,
                                     const platform::EncoderSpecification& specification) override {
        auto created = inner_->create(width, height, codec, specification);
        if (created.session) created.session = std::make_shared<QuantizerSession>(created.session, into_);
        return created;
    }
    std::optional<bool> hardwareEncoderListed(platform::CodecType codec) override {
        return inner_->hardwareEncoderListed(codec);
    }

  private:
    std::shared_ptr<platform::CompressionSessions> inner_;
    std::shared_ptr<Quantizers> into_;
};

enum class Scene { desktop, noise, terminal };

// The moving pictures of a scene; picture 0 is the still one.
std::vector<std::shared_ptr<PixelBuffer>> scenePictures(const ScreenPlan& plan, Scene scene, int moving) {
    // Makes moving + 1 desktop pictures and paints the photo into the same area of each. At
    // 1920x1080 that area spans x 1156..1820 and y 163..536.
    auto pictures = bench::pictures(plan, bench::Content::desktop, moving + 1);
    for (auto& p : pictures)
        paintPhoto(*p, plan.width * 12 / 20 + 4, plan.height / 8 + 28, plan.width * 19 / 20 - 4,
                   plan.height / 2 - 4);
    // The desktop scene keeps the motion bench::pictures already put in. The other scenes
    // overwrite it below.
    if (scene == Scene::desktop) return pictures;
    // The fixed seed makes the noise identical from run to run.
    std::mt19937 random(7);
    for (size_t i = 0; i < pictures.size(); ++i) {
        auto& buffer = *pictures[i];
        buffer.lockBaseAddress(LockFlags::readWrite);
        const desktop::Planes planes{buffer.baseAddress(0),
                                     buffer.bytesPerRow(0),
                                     buffer.baseAddress(1),
                                     buffer.bytesPerRow(1),
                                     plan.width,
                                     plan.height};
        // Every terminal picture is repainted, picture 0 included. Picture i is scrolled by i*12
        // pixels, so picture 0 is the still terminal.
        if (scene == Scene::terminal) {
            // Light text on a dark terminal, a 12-pixel line further each picture.
            desktop::fillRect(planes, 0, 0, plan.width, plan.height, 24, 128, 128);
            desktop::text(planes, 0, 0, plan.width, plan.height, int64_t(i) * 12, 200);
        } else if (i > 0) {
            for (int64_t y = 0; y < plan.height; ++y)
                for (int64_t x = 0; x < plan.width; ++x)
                    planes.luma[y * planes.lumaRow + x] = uint8_t(16 + random() % 220);
            for (int64_t y = 0; y < plan.height / 2; ++y)
                for (int64_t x = 0; x < plan.width; ++x)
                    planes.chroma[y * planes.chromaRow + x] = uint8_t(16 + random() % 225);
        }
        buffer.unlockBaseAddress(LockFlags::readWrite);
    }
    return pictures;
}

struct Figures {
    double peakSecond = 0;        // bytes
    double peakChangedSecond = 0; // bytes of the pictures that show a change (the moving ones)
    // The byte count of the single biggest picture.
    size_t largest = 0;
    // Starts at 99 so the first real quantiser replaces it; it stays 99 if none is seen.
    int smallestOrdinaryQP = 99;
    double movingQP = 0;
};

// Bytes of the busiest one-second window, from (seconds, bytes) pairs in time order.
double peakSecond(const std::vector<std::pair<double, size_t>>& timeline) {
    // For each entry, sums the bytes of the entries from its time up to, but not including, one
    // second later, and keeps the largest sum; this needs the input in time order. For example,
    // entries (0 s, 10), (0.5 s, 20) and (1.0 s, 30) give windows of 30 and 50 bytes, so the peak
    // is 50. An empty timeline gives 0.
    double peak = 0;
    for (size_t i = 0; i < timeline.size(); ++i) {
        double sum = 0;
        for (size_t j = i; j < timeline.size() && timeline[j].first < timeline[i].first + 1.0; ++j)
            sum += double(timeline[j].second);
        peak = std::max(peak, sum);
    }
    return peak;
}

// Writes h luma rows and then h/2 chroma rows, each width bytes with the row padding dropped. This
// is the packed layout ffmpeg's rawvideo nv12 input expects for -s width x height.
void writeRaw(std::ofstream& out, PixelBuffer& buffer) {
    buffer.lockBaseAddress(LockFlags::readOnly);
    for (size_t plane = 0; plane < 2; ++plane) {
        const int64_t rows = plane == 0 ? buffer.height() : buffer.height() / 2;
        for (int64_t y = 0; y < rows; ++y)
            out.write(
                reinterpret_cast<const char*>(buffer.baseAddress(plane) + y * buffer.bytesPerRow(plane)),
                std::streamsize(buffer.width()));
    }
    buffer.unlockBaseAddress(LockFlags::readOnly);
}

// ffmpeg + libx264 on the same pictures: the still one for `stillPictures` pictures, then
// the moving ones, at the plan's frame rate, with the helper's preset and slices, the
// plan's rate, a VBV of 1.5x the rate over one second and the plan's floor. x264's debug
// lines give each picture's quantiser and size.
std::optional<Figures> ffmpegFigures(const ScreenPlan& plan,
                                     const std::vector<std::shared_ptr<PixelBuffer>>& pictures,
                                     int stillPictures, const std::filesystem::path& dir) {
    const auto setup = streambench::helperX264Setup(plan);
    if (!setup.error.empty()) return std::nullopt;
    const auto raw = dir / "input.nv12";
    {
        std::ofstream out(raw, std::ios::binary);
        // Frames 0 to stillPictures-1 are the repeated still picture. The parse below counts frame
        // numbers from stillPictures on as moving.
        for (int i = 0; i < stillPictures; ++i)
            writeRaw(out, *pictures[0]);
        for (size_t i = 1; i < pictures.size(); ++i)
            writeRaw(out, *pictures[i]);
    }
    // For 8000 kbps the rate is "8000k", and maxrate and bufsize are both "12000k", one second at
    // the cap.
    const std::string kbps = std::to_string(plan.kbps) + "k";
    const std::string peak = std::to_string(plan.kbps * 3 / 2) + "k";
    const std::vector<std::string> args{
        "ffmpeg",       "-hide_banner",
        "-loglevel",    "debug",
        "-f",           "rawvideo",
        "-pix_fmt",     "nv12",
        "-s",           std::to_string(plan.width) + "x" + std::to_string(plan.height),
        "-r",           std::to_string(plan.fps),
        "-i",           raw.string(),
        "-c:v",         "libx264",
        "-preset",      setup.preset,
        "-tune",        "zerolatency",
        "-b:v",         kbps,
        "-maxrate",     peak,
        "-bufsize",     peak,
        "-qmin",        std::to_string(plan.minQP),
        "-x264-params", "sliced-threads=1:threads=" + std::to_string(setup.params.i_threads),
        "-f",           "h264",
        "-y",           (dir / "ffmpeg.h264").string()};
    // x264's per-picture lines appear only at debug log level, on stderr. If none match the
    // pattern, no figures are returned.
    auto result = testsupport::run(args, {}, {}, std::chrono::seconds(120));
    Figures figures;
    std::vector<std::pair<double, size_t>> timeline, changed;
    const std::regex line(R"(frame=\s*(\d+)\s+QP=([\d.]+).*size=\s*(\d+) bytes)");
    std::istringstream err(result.err);
    double movingQP = 0;
    int moving = 0;
    for (std::string text; std::getline(err, text);) {
        std::smatch m;
        if (!std::regex_search(text, m, line)) continue;
        const int frame = std::stoi(m[1]);
        const double qp = std::stod(m[2]);
        const size_t size = std::stoul(m[3]);
        timeline.emplace_back(double(frame) / double(plan.fps), size);
        figures.largest = std::max(figures.largest, size);
        // ffmpeg sends no refinements, so every picture counts as ordinary, and its QP is rounded
        // to the nearest integer.
        figures.smallestOrdinaryQP = std::min(figures.smallestOrdinaryQP, int(std::lround(qp)));
        if (frame >= stillPictures) {
            movingQP += qp, ++moving;
            changed.emplace_back(double(frame) / double(plan.fps), size);
        }
    }
    if (timeline.empty()) return std::nullopt;
    // peakSecond needs the entries in time order.
    std::sort(timeline.begin(), timeline.end());
    figures.peakSecond = peakSecond(timeline);
    std::sort(changed.begin(), changed.end());
    figures.peakChangedSecond = peakSecond(changed);
    // The mean is 0 when no moving picture was parsed.
    figures.movingQP = moving ? movingQP / moving : 0;
    return figures;
}

void printFigures(const char* who, const Figures& f, const ScreenPlan& plan) {
    // The cap in bytes per second is 1.5 times the rate: 8000 kbps gives 8,000,000 * 1.5 / 8 =
    // 1,500,000 bytes.
    const double cap = double(plan.kbps) * 1000 * 3 / 2 / 8;
    std::printf("%-7s peak second %9.0f bytes (%.2fx the cap of %.0f; moving pictures only %.2fx)  "
                "largest picture %8zu  smallest ordinary QP %2d (floor %lld)  moving QP %.1f\n",
                who, f.peakSecond, f.peakSecond / cap, cap, f.peakChangedSecond / cap, f.largest,
                f.smallestOrdinaryQP, (long long)plan.minQP, f.movingQP);
}

} // namespace

int main(int argc, char** argv) {
    std::string quality = "auto";
    Scene scene = Scene::desktop;
    int64_t width = 1920, height = 1080;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // Unrecognised arguments are ignored, and any other --scene value leaves the desktop scene
        // in place.
        if (a.rfind("--quality=", 0) == 0) quality = a.substr(10);
        if (a.rfind("--width=", 0) == 0) {
            width = std::stoll(a.substr(8));
            // The height is 16:9 of the width, rounded down to an even number. For example, 1366
            // gives 12294 / 16 = 768, and 1280 gives 720.
            height = width * 9 / 16 / 2 * 2;
        }
        if (a == "--scene=noise") scene = Scene::noise;
        if (a == "--scene=terminal") scene = Scene::terminal;
    }
    ScreenPlan::Ask ask;
    ask.quality = quality == "sharp" ? ScreenQuality::sharp : ScreenQuality::auto_;
    const ScreenPlan plan = ScreenPlan::make(width, height, false, false, ask);
    std::printf("plan %lldx%lld %lld fps %lld kbps minQP %lld\n", (long long)plan.width,
                (long long)plan.height, (long long)plan.fps, (long long)plan.kbps, (long long)plan.minQP);

    // The desktop scene moves for one second's worth of pictures, the others for two.
    const int moving = scene == Scene::desktop ? int(plan.fps) : int(plan.fps) * 2;
    auto pictures = scenePictures(plan, scene, moving);

    Collected units;
    auto quantizers = std::make_shared<Quantizers>();
    auto encoder = Encoder::make(plan, units.handler(), std::make_shared<QuantizerSessions>(quantizers),
                                 std::make_shared<Output>(-1, 2));
    // Exits with status 1 if the encoder could not be made.
    if (!encoder) return 1;
    // Because send waits for each unit before returning, entry i of sent describes unit i of the
    // collected list.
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
    // Returns only once the unit count reaches the number sent, and ends the process if that takes
    // more than 20 s.
    auto send = [&](const char* kind, size_t picture, bool key, bool refine) {
        sent.push_back({kind, picture, seconds()});
        encoder->encode(pictures[picture], 0, key, refine);
        if (!units.waitFor(sent.size())) {
            std::fprintf(stderr, "no unit for %s\n", kind);
            std::exit(1);
        }
    };
    // The key frame goes at 0 ms, and the refinements of the same picture 0 at 100, 200 and 300
    // ms.
    send("key", 0, true, false);
    for (int r = 1; r <= 3; ++r) {
        std::this_thread::sleep_until(start + std::chrono::milliseconds(100 * r));
        send(r == 1 ? "refine 1" : r == 2 ? "refine 2" : "refine 3", 0, false, true);
    }
    // Moving picture i is sent at 0.5 s plus i/fps seconds. At 30 fps, picture 30 goes out at 1.5
    // s.
    std::this_thread::sleep_until(start + std::chrono::milliseconds(500));
    for (int i = 1; i <= moving; ++i) {
        std::this_thread::sleep_until(start + std::chrono::milliseconds(500) +
                                      std::chrono::microseconds(1000000 * i / plan.fps));
        send("moving", size_t(i), false, false);
    }
    auto got = units.snapshot();
    std::vector<int> qps;
    {
        std::lock_guard guard(quantizers->mutex);
        qps = quantizers->values;
    }
    // Padding with -1 keeps qps[i] valid for every unit even when some samples carried no entry.
    qps.resize(got.size(), -1);

    // The temporary directory is named after the process id, so runs happening at the same time do
    // not share files.
    auto dir = std::filesystem::temp_directory_path() / ("vivodo-refine-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    {
        // The units' bytes are written back to back as the stream ffmpeg decodes.
        std::ofstream stream(dir / "stream.h264", std::ios::binary);
        for (auto& u : got)
            stream.write(reinterpret_cast<const char*>(u.data.data()), std::streamsize(u.data.size()));
    }
    // passthrough keeps one output frame per coded picture, so decoded frame i pairs with unit i.
    // A decode that falls short shows up as a short read below.
    auto run = testsupport::run({"ffmpeg", "-v", "error", "-y", "-i", (dir / "stream.h264").string(),
                                 "-fps_mode", "passthrough", "-f", "rawvideo", "-pix_fmt", "nv12",
                                 (dir / "decoded.yuv").string()});
    std::ifstream decoded(dir / "decoded.yuv", std::ios::binary);
    // Holds one whole NV12 frame, but psnr compares only its first w*h bytes, the luma.
    std::vector<uint8_t> frame(size_t(plan.width * plan.height * 3 / 2));
    double movingBytes = 0, movingPsnr = 0, movingQP = 0;
    Figures helper;
    std::vector<std::pair<double, size_t>> timeline, changed;
    for (size_t i = 0; i < got.size(); ++i) {
        if (!decoded.read(reinterpret_cast<char*>(frame.data()), std::streamsize(frame.size()))) {
            std::printf("decoded only %zu pictures\n", i);
            break;
        }
        auto source = lumaOf(*pictures[sent[i].picture]);
        double p = psnr(source.data(), frame.data(), source.size());
        timeline.emplace_back(sent[i].at, got[i].data.size());
        helper.largest = std::max(helper.largest, got[i].data.size());
        // Refinement units are left out of the smallest ordinary quantiser.
        if (!got[i].refine) helper.smallestOrdinaryQP = std::min(helper.smallestOrdinaryQP, qps[i]);
        if (std::strcmp(sent[i].kind, "moving") == 0) {
            movingBytes += double(got[i].data.size());
            changed.emplace_back(sent[i].at, got[i].data.size());
            movingPsnr += p;
            movingQP += qps[i];
            // Only the first eight units and the last one are printed among the moving pictures;
            // the rest go only into the sums.
            if (i < 8 || i + 1 == got.size())
                std::printf("  %-8s %8zu bytes  QP %2d  %6.2f dB\n", sent[i].kind, got[i].data.size(), qps[i],
                            p);
            continue;
        }
        std::printf("%-10s %8zu bytes  QP %2d  %6.2f dB\n", sent[i].kind, got[i].data.size(), qps[i], p);
    }
    helper.peakSecond = peakSecond(timeline);
    helper.peakChangedSecond = peakSecond(changed);
    // These means divide by the planned number of moving pictures.
    helper.movingQP = movingQP / moving;
    std::printf("moving: mean %.0f bytes, %.2f dB\n", movingBytes / moving, movingPsnr / moving);
    printFigures("helper", helper, plan);
    // The still picture is repeated fps/2 times, half a second, matching the 0.5 s before the
    // helper's moving pictures begin.
    if (auto ffmpeg = ffmpegFigures(plan, pictures, int(plan.fps) / 2, dir))
        printFigures("ffmpeg", *ffmpeg, plan);
    else
        std::printf("ffmpeg: no figures (is ffmpeg with libx264 on the path?)\n");
    std::filesystem::remove_all(dir);
    return 0;
}
