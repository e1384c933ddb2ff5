// What one captured picture costs on X11, under a private Xvfb per screen size: reading
// the root window through shared memory (with the comparison against the previous grab
// that finds a still screen), converting to BT.709 NV12 (also held to each instruction
// set), both together, with scaling to a smaller plan, and the whole trip through a capture
// stream from a change on the screen to the picture at the consumer. libyuv's own NV12 conversion (BT.601,
// with wider SIMD) runs beside ours as the yardstick for the conversion loop.

#include <benchmark/benchmark.h>

// The private servers come from the test support library, which a build without tests
// lacks; the program is then empty.
#if __has_include("Support/Xvfb.hpp")

#include "Platform/Dispatch.hpp"
#include "Platform/PixelBuffers.hpp"
#include "Platform/ScreenCapture.hpp"
#include "Platform/linux/Nv12Converter.hpp"
#include "Platform/linux/XConnection.hpp"
#include "Platform/linux/XFrameGrabber.hpp"
#include "Support/Xvfb.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <libyuv/convert_from_argb.h>

#include <array>
#include <condition_variable>
#include <cstring>
#include <future>
#include <map>
#include <mutex>

namespace {

using platform::x11::XConnection;

uint32_t hash(uint32_t x) {
    x ^= x >> 16;
    x *= 0x7feb352dU;
    x ^= x >> 15;
    x *= 0x846ca68bU;
    x ^= x >> 16;
    return x;
}

// A desktop-like picture: a gradient background, windows with title bars and rows of
// small high-contrast glyphs.
std::vector<uint32_t> desktop(int width, int height) {
    std::vector<uint32_t> pixels(static_cast<size_t>(width) * height);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            pixels[static_cast<size_t>(y) * width + x] =
                0x203050 + ((x * 64 / width) << 16) + (y * 96 / height);
    for (int w = 0; w < 6; ++w) {
        const int left = static_cast<int>(hash(w * 4 + 1) % (width * 2 / 3)),
                  top = static_cast<int>(hash(w * 4 + 2) % (height * 2 / 3));
        const int right = std::min(width, left + width / 3), bottom = std::min(height, top + height / 3);
        for (int y = top; y < bottom; ++y)
            for (int x = left; x < right; ++x) {
                uint32_t colour = 0xf4f4f4;
                if (y < top + 24)
                    colour = 0x3a6ea5;
                else if ((y - top) % 16 < 11 &&
                         hash(static_cast<uint32_t>((y - top) / 16 * 4099 + x / 3)) % 3 == 0)
                    colour = 0x101010; // glyph strokes
                pixels[static_cast<size_t>(y) * width + x] = colour;
            }
    }
    return pixels;
}

// One private server per screen size, painted once, kept for the whole run.
struct Server {
    testsupport::Xvfb xvfb;
    int width, height;
};

Server* serverFor(int width, int height) {
    static std::map<std::pair<int, int>, std::unique_ptr<Server>> servers;
    auto& slot = servers[{width, height}];
    if (slot) return slot.get();
    auto xvfb = testsupport::Xvfb::start(
        {"-screen", "0", std::to_string(width) + "x" + std::to_string(height) + "x24"});
    if (!xvfb) return nullptr;
    Display* display = XOpenDisplay(xvfb->display().c_str());
    if (!display) return nullptr;
    auto pixels = desktop(width, height);
    XImage* image = XCreateImage(display, DefaultVisual(display, 0), 24, ZPixmap, 0,
                                 reinterpret_cast<char*>(pixels.data()), static_cast<unsigned>(width),
                                 static_cast<unsigned>(height), 32, width * 4);
    XPutImage(display, DefaultRootWindow(display), DefaultGC(display, 0), image, 0, 0, 0, 0,
              static_cast<unsigned>(width), static_cast<unsigned>(height));
    XSync(display, False);
    image->data = nullptr; // the vector's
    XDestroyImage(image);
    XCloseDisplay(display);
    slot = std::make_unique<Server>(Server{std::move(*xvfb), width, height});
    return slot.get();
}

struct Bench {
    Server* server = nullptr;
    std::unique_ptr<XConnection> connection;
    std::unique_ptr<platform::x11::XFrameGrabber> grabber;

    bool open(benchmark::State& state, int width, int height) {
        if (!testsupport::Xvfb::available()) return state.SkipWithError("Xvfb is not installed"), false;
        server = serverFor(width, height);
        if (!server) return state.SkipWithError("Xvfb did not start"), false;
        connection = XConnection::open(server->xvfb.display());
        if (!connection) return state.SkipWithError("no connection"), false;
        grabber = std::make_unique<platform::x11::XFrameGrabber>(*connection);
        if (!grabber->setArea(0, 0, width, height) || !grabber->grab())
            return state.SkipWithError("cannot grab"), false;
        state.SetLabel(grabber->sharedMemory() ? "MIT-SHM" : "XGetImage");
        return true;
    }
};

std::shared_ptr<platform::PixelBuffer> buffer(int width, int height) {
    return platform::makeMemoryPixelBuffers()->createPixelBuffer({platform::pixelFormat420v, width, height});
}

// A still screen: every grab is compared in full with the one before.
void Grab(benchmark::State& state) {
    const int width = static_cast<int>(state.range(0)), height = static_cast<int>(state.range(1));
    Bench bench;
    if (!bench.open(state, width, height)) return;
    for (auto _ : state) {
        bench.grabber->grab();
        benchmark::DoNotOptimize(bench.grabber->changed());
    }
}

void Convert(benchmark::State& state) {
    const int width = static_cast<int>(state.range(0)), height = static_cast<int>(state.range(1));
    const int outWidth = static_cast<int>(state.range(2)), outHeight = static_cast<int>(state.range(3));
    Bench bench;
    if (!bench.open(state, width, height)) return;
    platform::x11::Nv12Converter converter;
    auto out = buffer(outWidth, outHeight);
    for (auto _ : state)
        converter.convert(bench.grabber->pixels(), bench.grabber->stride(), width, height, *out);
}

// The conversion alone, held to one instruction set (0 scalar, 1 SSE2, 2 AVX2), same size.
void ConvertWith(benchmark::State& state) {
    const int width = static_cast<int>(state.range(0)), height = static_cast<int>(state.range(1));
    const auto path = static_cast<platform::x11::Nv12Path>(state.range(2));
    if (path > platform::x11::widestNv12Path()) return state.SkipWithError("not on this processor");
    Bench bench;
    if (!bench.open(state, width, height)) return;
    state.SetLabel(std::array{"scalar", "SSE2", "AVX2"}[state.range(2)]);
    auto out = buffer(width, height);
    out->lockBaseAddress(platform::LockFlags::readWrite);
    for (auto _ : state)
        platform::x11::bgraToNv12Bt709(bench.grabber->pixels(), bench.grabber->stride(), width, height,
                                       out->baseAddress(0), static_cast<int>(out->bytesPerRow(0)),
                                       out->baseAddress(1), static_cast<int>(out->bytesPerRow(1)), path);
    out->unlockBaseAddress(platform::LockFlags::readWrite);
}

void GrabAndConvert(benchmark::State& state) {
    const int width = static_cast<int>(state.range(0)), height = static_cast<int>(state.range(1));
    const int outWidth = static_cast<int>(state.range(2)), outHeight = static_cast<int>(state.range(3));
    Bench bench;
    if (!bench.open(state, width, height)) return;
    platform::x11::Nv12Converter converter;
    auto out = buffer(outWidth, outHeight);
    for (auto _ : state) {
        bench.grabber->grab();
        converter.convert(bench.grabber->pixels(), bench.grabber->stride(), width, height, *out);
    }
}

void Libyuv601Reference(benchmark::State& state) {
    const int width = static_cast<int>(state.range(0)), height = static_cast<int>(state.range(1));
    Bench bench;
    if (!bench.open(state, width, height)) return;
    auto out = buffer(width, height);
    out->lockBaseAddress(platform::LockFlags::readWrite);
    for (auto _ : state)
        libyuv::ARGBToNV12(bench.grabber->pixels(), bench.grabber->stride(), out->baseAddress(0),
                           static_cast<int>(out->bytesPerRow(0)), out->baseAddress(1),
                           static_cast<int>(out->bytesPerRow(1)), width, height);
    out->unlockBaseAddress(platform::LockFlags::readWrite);
}

// From a rectangle drawn on the screen to its picture at the consumer, through a stream
// allowed 1000 pictures a second: damage report, grab, comparison, conversion and the hop
// to the sample queue.
class Receiver final : public platform::StreamOutput, public platform::StreamDelegate {
  public:
    void streamDidStopWithError(platform::CaptureStream&, const platform::CaptureError& error) override {
        std::lock_guard lock(mutex);
        failure = error.localizedDescription;
        arrived.notify_all();
    }
    void streamDidOutputSampleBuffer(platform::CaptureStream&, const platform::CaptureSample& sample,
                                     platform::StreamOutputType) override {
        if (!sample.imageBuffer) return;
        std::lock_guard lock(mutex);
        ++pictures;
        arrived.notify_all();
    }
    bool waitFor(int64_t count) {
        std::unique_lock lock(mutex);
        return arrived.wait_for(lock, std::chrono::seconds(5), [&] {
            return pictures >= count || !failure.empty();
        }) && failure.empty();
    }
    std::mutex mutex;
    std::condition_variable arrived;
    int64_t pictures = 0;
    std::string failure;
};

void StreamPicture(benchmark::State& state) {
    const int width = static_cast<int>(state.range(0)), height = static_cast<int>(state.range(1));
    Bench bench;
    if (!bench.open(state, width, height)) return;
    auto capture = platform::makeLinuxScreenCapture(bench.server->xvfb.display());
    std::promise<platform::ShareableContent> listed;
    capture->getShareableContent(false, true, [&](auto content, auto) {
        listed.set_value(content.value_or(platform::ShareableContent{}));
    });
    auto content = listed.get_future().get();
    if (content.displays.empty()) return state.SkipWithError("no display");
    platform::StreamConfiguration configuration;
    configuration.width = width;
    configuration.height = height;
    configuration.minimumFrameInterval = platform::MediaTime::make(1, 1000);
    configuration.queueDepth = 5;
    auto receiver = std::make_shared<Receiver>();
    auto stream = capture->makeStream(platform::ContentFilter{content.displays[0]}, configuration, receiver);
    auto samples = platform::Queue::serial("bench.samples"); // outputs own their queues
    stream->addStreamOutput(receiver, platform::StreamOutputType::screen, samples);
    stream->startCapture({});
    if (!receiver->waitFor(1)) return state.SkipWithError("no first picture");
    Display* display = XOpenDisplay(bench.server->xvfb.display().c_str());
    GC gc = DefaultGC(display, 0);
    int64_t expected = 1;
    static uint32_t paints = 0; // the screen keeps its last colour from one run to the next
    for (auto _ : state) {
        XSetForeground(display, gc, ++paints % 2 ? 0xff0000 : 0x00ff00);
        XFillRectangle(display, DefaultRootWindow(display), gc, width / 2, height / 2, 64, 64);
        XFlush(display);
        if (!receiver->waitFor(++expected)) {
            state.SkipWithError(("a change brought no picture " + receiver->failure).c_str());
            break;
        }
    }
    XCloseDisplay(display);
    stream->stopCapture({});
}

const std::vector<int64_t> hd = {1280, 720, 1280, 720}, fullHd = {1920, 1080, 1920, 1080},
                           fullHdToHd = {1920, 1080, 1280, 720};

} // namespace

BENCHMARK(Grab)->Args({1280, 720})->Args({1920, 1080})->Unit(benchmark::kMillisecond);
BENCHMARK(Convert)->Args(hd)->Args(fullHd)->Args(fullHdToHd)->Unit(benchmark::kMillisecond);
BENCHMARK(ConvertWith)->ArgsProduct({{1920}, {1080}, {0, 1, 2}})->Unit(benchmark::kMillisecond);
BENCHMARK(GrabAndConvert)->Args(hd)->Args(fullHd)->Args(fullHdToHd)->Unit(benchmark::kMillisecond);
BENCHMARK(Libyuv601Reference)->Args({1280, 720})->Args({1920, 1080})->Unit(benchmark::kMillisecond);
BENCHMARK(StreamPicture)->Args({1280, 720})->Args({1920, 1080})->Unit(benchmark::kMillisecond)->UseRealTime();

#endif
