// The helper against `ffmpeg -f x11grab … -c:v libx264` on private 1920x1080 Xvfb desktops
// that move, with the x264 settings of the helper's real-time session on both sides.
//
//   MotionDesktopBenchmark --mode=latency [--schedules=single,25hz,60hz] [--seconds=10]
//   MotionDesktopBenchmark --mode=scale [--streams=1,2,4,6] [--scene=dragging] [--seconds=10]
//   MotionDesktopBenchmark --mode=cpu [--scenes=still,typing,dragging,full] [--seconds=10]
//   common: [--quality=auto] [--rounds=1] [--warmup=1.5] [--helper=PATH]
//
// latency: a window is recoloured by Xlib (its two halves show a change counter as grey
//   levels); each change is timed right after XSync, and its latency is the arrival of the
//   first picture whose decoded pixels show it (or a later change). `single`: changes 150-300
//   ms apart; `25hz`: 34-46 ms apart (just slower than the frame rate); `60hz`: 12-21 ms apart.
//   For the helper also the change to the grab that showed it (the record's timestamp).
// scale: k desktops at once, each with the scene moving at 60 Hz and a small counter window,
//   k helpers and then k ffmpegs; per stream frames per second and change-to-arrival p50/p99;
//   the largest k at which every stream keeps 29 fps.
// cpu: user+system seconds of the tool's process per streamed second on a still desktop,
//   typing (a character every 100 ms), dragging (a 640x400 window moved at 60 Hz) and full
//   motion (the whole screen panning over a photo at 60 Hz). `--floor=1` adds ffmpeg with the
//   plan's QP floor and VBV.
//
// Arrival is the read here that completed the picture (the helper's records, ffmpeg's raw
// H.264 written with -flush_packets 1). Pictures are decoded afterwards with ffmpeg, only
// the counter's rows. Run the whole program under the same `taskset` for a fair share: the
// Xvfb servers and the painting run there too, and are counted for neither tool.

#include "StreamMeasure.hpp"
#include "XvfbDesktop.hpp"

#include "ScreenKit/ScreenPlan.hpp"
#include "ScreenKit/ScreenWire.hpp"
#include "Support/Child.hpp"
#include "Support/Xvfb.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

// Last: Xlib's macros would break the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace ScreenWire = screenkit::ScreenWire;
using screenkit::ScreenPlan;
using screenkit::ScreenQuality;

namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;
using desktopbench::arg;

constexpr int W = 1920, H = 1080;

using streambench::fixed;
using streambench::median;
using streambench::percentile;
using streambench::wallMicroseconds;

// Converts any steady-clock span to fractional milliseconds, the unit of every latency figure
// printed.
double ms(Steady::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// MARK: The counter: a window whose left half shows the low and right half the high four
// bits of a change's number as one of 16 greys, flat areas that survive any quantiser.

int greyOf(int nibble) { return 16 + nibble * 14; }
// Inverts greyOf on decoded luma: it first undoes the limited-range mapping (16–235) back to
// 0–255, then rounds to the nearest step of 14. Example: nibble 5 is grey 86, which decodes near
// luma 16 + 86·219/255 ≈ 89.9; (89.9 − 16)·255/219 ≈ 86 and (86 − 16)/14 = 5. Steps 14 apart
// tolerate about ±7 of coding error, and the clamp keeps noisy extremes inside 0–15.
int nibbleOf(double luma) {
    double grey = (luma - 16) * 255 / 219;
    return std::clamp(int(std::lround((grey - 16) / 14)), 0, 15);
}

struct Rect {
    int x, y, width, height;
};

// A photo-like pixel (smooth waves and a little noise), 0x00RRGGBB.
uint32_t photoPixel(int x, int y) {
    // v stays within about 0.5 ± 0.4; the modular term adds a fixed 0–10 per-pixel offset that
    // acts as noise.
    double v = 0.5 + 0.3 * std::sin(x / 23.0) * std::cos(y / 17.0) + 0.1 * std::sin((x + 2 * y) / 5.0);
    auto c = [&](double shift) {
        return uint32_t(std::clamp(255.0 * (v + shift) + double((x * 7 + y * 13) % 11), 0.0, 255.0));
    };
    // Red is lifted and blue lowered by 0.1 before packing, so the picture is not grey.
    return c(0.1) << 16 | c(0) << 8 | c(-0.1);
}

// Builds the image in client memory and uploads it to a new server pixmap that the caller must
// free. With textHalf only the left half is photo; the right half stays white (0xffffff) and gets
// rows of text.
Pixmap photoPixmap(Display* d, int width, int height, bool textHalf) {
    const int screen = DefaultScreen(d);
    Window root = RootWindow(d, screen);
    std::vector<uint32_t> pixels(size_t(width) * size_t(height), 0xffffff);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < (textHalf ? width / 2 : width); ++x)
            pixels[size_t(y) * size_t(width) + size_t(x)] = photoPixel(x, y);
    // Depth 24 matches the 1920x1080x24 screen that Desktop::start asks Xvfb for.
    Pixmap pixmap = XCreatePixmap(d, root, unsigned(width), unsigned(height), 24);
    XImage* image =
        XCreateImage(d, DefaultVisual(d, screen), 24, ZPixmap, 0, reinterpret_cast<char*>(pixels.data()),
                     unsigned(width), unsigned(height), 32, width * 4);
    GC gc = XCreateGC(d, pixmap, 0, nullptr);
    XPutImage(d, pixmap, gc, image, 0, 0, 0, 0, unsigned(width), unsigned(height));
    // The pixel memory belongs to the vector, so the pointer is cleared before XDestroyImage,
    // which would otherwise free it too.
    image->data = nullptr;
    XDestroyImage(image);
    if (textHalf) {
        XSetForeground(d, gc, BlackPixel(d, screen));
        const std::string line =
            "vivodo@host:~$ ls -la /usr/share/doc | grep -i x264 && make -j4 2>&1 | tail";
        // One text line per 14 pixels, from baseline 16 down to the bottom.
        for (int y = 16; y < height; y += 14)
            XDrawString(d, pixmap, gc, width / 2 + 8, y, line.c_str(), int(line.size()));
    }
    XFreeGC(d, gc);
    return pixmap;
}

// recolour has only the counter window and is used by latency mode; the other scenes move other
// parts of the desktop for cpu and scale modes.
enum class Scene { recolour, still, typing, dragging, full };

std::optional<Scene> sceneNamed(const std::string& name) {
    if (name == "recolour") return Scene::recolour;
    if (name == "still") return Scene::still;
    if (name == "typing") return Scene::typing;
    if (name == "dragging") return Scene::dragging;
    if (name == "full") return Scene::full;
    return std::nullopt;
}

struct Change {
    Steady::time_point at; // right after XSync
    uint64_t wall = 0;     // the same moment on the wall clock (the records' base)
};

// One private desktop and the client that moves it, on a thread of its own.
class Desktop {
  public:
    // Returns null when Xvfb or the display connection cannot be had. The Xvfb object moves into
    // the Desktop, so the server lives as long as the connection.
    static std::unique_ptr<Desktop> start(Scene scene, bool counter) {
        auto xvfb = testsupport::Xvfb::start({"-screen", "0", "1920x1080x24"});
        if (!xvfb) return nullptr;
        Display* d = XOpenDisplay(xvfb->display().c_str());
        if (!d) return nullptr;
        return std::unique_ptr<Desktop>(new Desktop(std::move(*xvfb), d, scene, counter));
    }
    // The mover thread uses d_, so it must be joined before the display closes.
    ~Desktop() {
        stop();
        XCloseDisplay(d_);
    }

    const std::string& display() const { return xvfb_.display(); }
    // Where the counter is, if the scene has one.
    std::optional<Rect> counter() const { return counter_; }

    // Moves the scene until stop(), each change `gap()` after the one before.
    void run(std::function<Steady::duration()> gap) {
        // Only one mover thread runs at a time: any earlier one is joined before stopping_ is
        // cleared for the new one.
        stop();
        stopping_ = false;
        thread_ = std::thread([this, gap = std::move(gap)] {
            auto next = Steady::now();
            while (!stopping_) {
                // Each gap is added to the planned time, not to the end of step(), so the time
                // step() takes does not stretch the schedule.
                std::this_thread::sleep_until(next);
                next += gap();
                step();
                // Late: no burst of catching up, the next change a gap from now.
                if (next < Steady::now()) next = Steady::now();
            }
        });
    }
    // Safe to call repeatedly: stopping_ starts true, and join only happens while a thread exists.
    void stop() {
        stopping_ = true;
        if (thread_.joinable()) thread_.join();
    }
    // Returns a copy under the lock, because the mover thread may be appending at the same moment.
    std::vector<Change> changes() {
        std::lock_guard guard(mutex_);
        return changes_;
    }

  private:
    // Paints the photo-and-text root background, then adds the scene's windows. They are
    // override-redirect windows, so no window manager places or decorates them.
    Desktop(testsupport::Xvfb xvfb, Display* d, Scene scene, bool counter)
        : xvfb_(std::move(xvfb)), d_(d), scene_(scene) {
        const int screen = DefaultScreen(d_);
        Window root = RootWindow(d_, screen);
        Pixmap background = photoPixmap(d_, W, H, true);
        XSetWindowBackgroundPixmap(d_, root, background);
        XClearWindow(d_, root);
        // The window keeps the background it was given, so the client's pixmap can be freed right
        // away.
        XFreePixmap(d_, background);
        gc_ = XCreateGC(d_, root, 0, nullptr);
        XSetWindowAttributes plain{};
        plain.override_redirect = True;
        auto window = [&](Rect r) {
            Window w = XCreateWindow(d_, root, r.x, r.y, unsigned(r.width), unsigned(r.height), 0,
                                     CopyFromParent, InputOutput, CopyFromParent, CWOverrideRedirect, &plain);
            XMapRaised(d_, w);
            return w;
        };
        switch (scene_) {
        case Scene::recolour:
            // The 480x320 counter is centred: (1920 − 480)/2 = 720 and (1080 − 320)/2 = 380.
            counter_ = Rect{720, 380, 480, 320};
            break;
        case Scene::still:
            break;
        case Scene::typing:
            text_ = window({960, 40, 900, 1000});
            XSetWindowBackground(d_, text_, WhitePixel(d_, screen));
            XClearWindow(d_, text_);
            break;
        case Scene::dragging: {
            dragged_ = window({100, 500, 640, 400});
            Pixmap face = photoPixmap(d_, 640, 400, false);
            XSetWindowBackgroundPixmap(d_, dragged_, face);
            XClearWindow(d_, dragged_);
            XFreePixmap(d_, face);
            break;
        }
        case Scene::full:
            full_ = window({0, 0, W, H});
            // The panorama is 640x360 larger than the screen, so every offset step() uses (x <
            // 640, y < 360) still leaves a full W×H source.
            panorama_ = photoPixmap(d_, W + 640, H + 360, false);
            XCopyArea(d_, panorama_, full_, gc_, 0, 0, W, H, 0, 0);
            break;
        }
        // Other scenes get a small 64x32 counter in the top-left corner when one is asked for, as
        // scale mode does; cpu mode asks for none.
        if (counter && !counter_) counter_ = Rect{16, 16, 64, 32};
        if (counter_) {
            counterWindow_ = window(*counter_);
            paintCounter(0);
        }
        XSync(d_, False);
        // Change 0 is the initial picture with the counter at 0. analyse takes the clock pair for
        // converting steady to wall time from it and starts its latency count at change 1. No lock
        // is needed yet because no mover thread exists.
        changes_.push_back({Steady::now(), wallMicroseconds()});
    }

    // Only the low 8 bits of n are shown, so a picture names its change only modulo 256.
    void paintCounter(size_t n) {
        const Rect& r = *counter_;
        for (int half = 0; half < 2; ++half) {
            // The grey is repeated in all three channels of a 24-bit 0xRRGGBB pixel.
            unsigned long grey = unsigned(greyOf(int(half ? (n >> 4) & 15 : n & 15)));
            XSetForeground(d_, gc_, grey << 16 | grey << 8 | grey);
            XFillRectangle(d_, counterWindow_, gc_, half * r.width / 2, 0, unsigned(r.width / 2),
                           unsigned(r.height));
        }
    }

    void step() {
        // n is the number this change will get, its index in changes_ once it is pushed below.
        const size_t n = changes_.size();
        switch (scene_) {
        case Scene::recolour:
        case Scene::still:
            break;
        case Scene::typing: {
            static const std::string words =
                "the quick brown fox jumps over the lazy dog; make -j4 && ctest ";
            const int columns = 100, rows = 70;
            // A 100×70 grid of 8x14 cells, one character per change, with the text cycling through
            // words. When n wraps back to cell (0,0), for example at n = 7000, the window is
            // cleared first.
            const int column = int(n % columns), row = int(n / columns % rows);
            if (column == 0 && row == 0) XClearWindow(d_, text_);
            XSetForeground(d_, gc_, BlackPixel(d_, DefaultScreen(d_)));
            XDrawString(d_, text_, gc_, 8 + column * 8, 16 + row * 14, &words[n % words.size()], 1);
            break;
        }
        case Scene::dragging: {
            // span = 1920 − 640 − 200 = 1080. travel moves 12 px per change and then folds back,
            // so x goes back and forth between 100 and 1180 and the window stays 100 px from both
            // screen edges. Example: n = 100 gives travel 1200 > 1080, so x = 100 + 2160 − 1200 =
            // 1060.
            const int span = W - 640 - 200, travel = int(n * 12 % size_t(2 * span));
            XMoveWindow(d_, dragged_, 100 + (travel < span ? travel : 2 * span - travel), 500);
            break;
        }
        case Scene::full: {
            // The view pans 4 px right and 2 px down per change and wraps at 640 and 360; for
            // example, n = 160 gives x = 0 and y = 320.
            const int x = int(n * 4 % 640), y = int(n * 2 % 360);
            XCopyArea(d_, panorama_, full_, gc_, x, y, W, H, 0, 0);
            break;
        }
        }
        if (counter_) paintCounter(n);
        // The time is taken after XSync, once the server has carried out the drawing, so a change
        // is never stamped before it can be grabbed.
        XSync(d_, False);
        Change change{Steady::now(), wallMicroseconds()};
        std::lock_guard guard(mutex_);
        changes_.push_back(change);
    }

    testsupport::Xvfb xvfb_;
    Display* d_;
    Scene scene_;
    GC gc_{};
    std::optional<Rect> counter_;
    Window counterWindow_ = 0, text_ = 0, dragged_ = 0, full_ = 0;
    Pixmap panorama_ = 0;
    std::mutex mutex_;
    std::vector<Change> changes_; // the number of a change is its place here
    // Read by the mover thread and written by run() and stop() on the calling thread.
    std::atomic<bool> stopping_{true};
    std::thread thread_;
};

// MARK: The tools' output

struct Unit {
    // One past the unit's last byte in the concatenated stream; a unit's size is its end minus the
    // previous unit's end.
    size_t end = 0; // in the stream
    Steady::time_point arrived;
    uint64_t stamp = 0; // the helper's record timestamp (its grab), 0 for ffmpeg
};

struct Capture {
    std::string tool;
    std::vector<uint8_t> stream;
    std::vector<Unit> units;
    // Shared by every stream of one measure() call.
    Steady::time_point from, to; // the measured window
    // Left NaN when either CPU sample could not be read.
    double cpu = NAN;            // CPU seconds per second in the window
    std::string error;
};

// A running tool on one desktop, its output collected on a thread.
class Run {
  public:
    // finish() is called once and hands over the capture. The destructors call it themselves if
    // nobody did, so the reader thread is never destroyed while still joinable.
    virtual ~Run() = default;
    virtual bool started() = 0;
    virtual pid_t pid() = 0;
    virtual Capture finish() = 0;
};

class HelperRun final : public Run {
  public:
    // The reader thread runs before the start message is sent. It waits at most 100 ms per record
    // and ends only once the child's output has ended, and each video record becomes one unit with
    // its own arrival time and grab timestamp.
    HelperRun(const std::string& path, const std::string& display, const std::string& quality)
        : child_({path}, testsupport::Child::Env{{"DISPLAY", display}},
                 std::vector<std::string>{"VANTLE_SCREEN_TEST_SOURCE"}) {
        capture_.tool = "helper";
        reader_ = std::thread([this] {
            while (true) {
                auto r = child_.next(100ms);
                if (!r) {
                    if (child_.outputEnded()) break;
                    continue;
                }
                // Records of other kinds carry no picture and are not counted.
                if (r->kind != uint8_t(ScreenWire::Kind::video)) continue;
                std::lock_guard guard(mutex_);
                capture_.stream.insert(capture_.stream.end(), r->payload.begin(), r->payload.end());
                capture_.units.push_back({capture_.stream.size(), r->arrived, r->timestamp});
            }
        });
        // The helper streams nothing until this start message, which carries the requested
        // quality.
        child_.send(R"({"t":"start","quality":")" + quality + R"("})");
    }
    ~HelperRun() override {
        if (reader_.joinable()) finish();
    }
    bool started() override {
        std::lock_guard guard(mutex_);
        return !capture_.units.empty();
    }
    pid_t pid() override { return child_.pid(); }
    // Waits up to 10 s for the child, then joins the reader, so capture_ is complete before it is
    // moved out; a second call would return an empty capture.
    Capture finish() override {
        int status = child_.finish(10s);
        reader_.join();
        if (status != 0) capture_.error = "exit status " + std::to_string(status);
        return std::move(capture_);
    }

  private:
    testsupport::Child child_;
    std::mutex mutex_;
    Capture capture_;
    std::thread reader_;
};

class FfmpegRun final : public Run {
  public:
    FfmpegRun(const std::string& display, const ScreenPlan& plan, bool floorAndVbv)
        : child_(arguments(display, plan, floorAndVbv), testsupport::Child::Env{{"DISPLAY", display}}, {},
                 testsupport::Child::Output::raw) {
        capture_.tool = floorAndVbv ? "ffmpeg-floor" : "ffmpeg";
        reader_ = std::thread([this] {
            // Reads up to 1 MiB at a time. Each read becomes a provisional unit whose end is the
            // stream length after it; pictures are matched to reads in finish().
            std::vector<uint8_t> buffer(1 << 20);
            for (;;) {
                ssize_t n = ::read(child_.outputFd(), buffer.data(), buffer.size());
                // An interrupted read is retried; end of output or any other error ends the
                // reader.
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) break;
                const auto arrived = Steady::now();
                std::lock_guard guard(mutex_);
                capture_.stream.insert(capture_.stream.end(), buffer.begin(), buffer.begin() + n);
                reads_.push_back({capture_.stream.size(), arrived, 0});
            }
        });
    }
    ~FfmpegRun() override {
        if (reader_.joinable()) finish();
    }
    bool started() override {
        std::lock_guard guard(mutex_);
        return !reads_.empty();
    }
    pid_t pid() override { return child_.pid(); }
    Capture finish() override {
        ::kill(child_.pid(), SIGINT); // ffmpeg ends its stream cleanly
        int status = child_.finish(10s);
        reader_.join();
        // Both 0 and 255 count as a normal end of the SIGINT-stopped ffmpeg.
        if (status != 0 && status != 255) capture_.error = "exit status " + std::to_string(status);
        // A picture arrived with the read that brought its last byte.
        size_t end = 0, read = 0;
        for (size_t size : desktopbench::unitSizes(capture_.stream)) {
            end += size;
            while (read < reads_.size() && reads_[read].end < end)
                ++read;
            if (read == reads_.size()) break;
            capture_.units.push_back({end, reads_[read].arrived, 0});
        }
        return std::move(capture_);
    }

  private:
    static std::vector<std::string> arguments(const std::string& display, const ScreenPlan& plan,
                                              bool floorAndVbv) {
        // The grab and the x264 settings come from the plan, the same as the helper's; floorAndVbv
        // adds the QP floor and VBV.
        auto args = desktopbench::x11grabArguments(display, W, H, plan, floorAndVbv);
        // Every packet goes out at once, as the helper writes every record at once.
        args.insert(args.end(), {"-flush_packets", "1", "-f", "h264", "-"});
        return args;
    }

    testsupport::Child child_;
    std::mutex mutex_;
    Capture capture_;
    std::vector<Unit> reads_;
    std::thread reader_;
};

// The values double as indexes: 0 helper, 1 ffmpeg, 2 ffmpeg with the floor, as cpuMode relies on
// when it casts its loop counter.
enum Tool { helperTool, ffmpegTool, ffmpegFloorTool };

// Starts one tool per desktop, waits for everyone's first picture and the warm-up, measures
// CPU over the window and stops them.
std::vector<Capture> measure(Tool tool, const std::vector<Desktop*>& desktops, const std::string& helperPath,
                             const std::string& quality, const ScreenPlan& plan, double seconds,
                             double warmup) {
    // Every run starts before any waiting, so all streams overlap. The wait for first pictures
    // gives up after 30 s and measurement goes ahead regardless; a run that produced nothing is
    // marked "no picture" below.
    std::vector<std::unique_ptr<Run>> runs;
    for (auto* desktop : desktops) {
        if (tool == helperTool)
            runs.push_back(std::make_unique<HelperRun>(helperPath, desktop->display(), quality));
        else
            runs.push_back(std::make_unique<FfmpegRun>(desktop->display(), plan, tool == ffmpegFloorTool));
    }
    const auto deadline = Steady::now() + 30s;
    while (Steady::now() < deadline &&
           !std::all_of(runs.begin(), runs.end(), [](auto& r) { return r->started(); }))
        std::this_thread::sleep_for(10ms);
    // The warm-up counts from the moment the last tool showed its first picture.
    std::this_thread::sleep_for(std::chrono::duration<double>(warmup));
    std::vector<std::optional<double>> before;
    before.reserve(runs.size());
    // CPU is sampled per process before the shared window. Usage per second is the difference
    // divided by the window length: for example, 2.5 s of CPU over a 10 s window gives 0.25.
    for (auto& r : runs)
        before.push_back(streambench::processCpuSeconds(r->pid()));
    const auto from = Steady::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    const auto to = Steady::now();
    std::vector<Capture> captures;
    for (size_t i = 0; i < runs.size(); ++i) {
        auto after = streambench::processCpuSeconds(runs[i]->pid());
        auto capture = runs[i]->finish();
        capture.from = from;
        capture.to = to;
        if (before[i] && after)
            capture.cpu = (*after - *before[i]) / std::chrono::duration<double>(to - from).count();
        // Only set when the tool reported no error of its own, so a real exit status is not
        // overwritten.
        if (capture.units.empty() && capture.error.empty()) capture.error = "no picture";
        captures.push_back(std::move(capture));
    }
    return captures;
}

// MARK: Analysis

struct Figures {
    double fps = NAN, kbps = NAN, cpu = NAN;
    std::vector<double> latency;  // change to arrival, ms
    std::vector<double> toGrab;   // change to the helper's grab, ms
    std::vector<double> fromGrab; // the helper's grab to the arrival of its picture, ms
    size_t unseen = 0;            // changes no picture showed (nor a later one)
    std::string note;
};

// Rates count only units arriving inside the window; the first unit inside still measures its
// bytes from the end of the one before it. Example: 300 units totalling 1,250,000 bytes over 10 s
// give 30 fps and 1000 kbps.
Figures analyse(const Capture& capture, Desktop& desktop, const std::filesystem::path& dir, int index) {
    Figures f;
    f.cpu = capture.cpu;
    const double window = std::chrono::duration<double>(capture.to - capture.from).count();
    size_t frames = 0, bytes = 0, previousEnd = 0;
    for (const auto& u : capture.units) {
        if (u.arrived >= capture.from && u.arrived < capture.to) {
            ++frames;
            bytes += u.end - previousEnd;
        }
        previousEnd = u.end;
    }
    f.fps = double(frames) / window;
    f.kbps = double(bytes) * 8 / 1000 / window;
    auto counter = desktop.counter();
    // Without a counter, as in cpu mode, nothing can be decoded, so only rates and CPU are
    // returned.
    if (!counter) return f;

    // The file name carries the tool and stream index so the k streams of scale mode stay apart;
    // the file is removed right after decoding.
    const auto file = dir / (capture.tool + "-" + std::to_string(index) + ".h264");
    {
        std::ofstream out(file, std::ios::binary);
        out.write(reinterpret_cast<const char*>(capture.stream.data()),
                  std::streamsize(capture.stream.size()));
    }
    // A 16-row strip across the full counter width, centred vertically. For the 480x320 counter at
    // (720, 380) it covers rows 532–547.
    desktopbench::Crop crop{counter->x, counter->y + counter->height / 2 - 8, counter->width, 16};
    auto pictures = desktopbench::decodeLuma(file, W, H, crop);
    std::filesystem::remove(file);
    // Pictures are paired with units by order. When the counts differ, only the common prefix is
    // used and the note reports the gap.
    if (pictures.size() != capture.units.size())
        f.note =
            std::to_string(pictures.size()) + " pictures decoded of " + std::to_string(capture.units.size());
    const size_t count = std::min(pictures.size(), capture.units.size());

    const auto changes = desktop.changes();
    // Any change made here was read on both clocks.
    if (!changes.empty())
        for (size_t i = 0; i < count; ++i) {
            const auto& u = capture.units[i];
            if (!u.stamp || u.arrived < capture.from || u.arrived >= capture.to) continue;
            const auto arrivedWall = streambench::wallOf(u.arrived, changes.front().at, changes.front().wall);
            f.fromGrab.push_back((double(arrivedWall) - double(u.stamp)) / 1000);
        }
    // Which change each picture shows: the latest change with the counter's value that was
    // made before the picture arrived.
    std::vector<long> shows(count, -1);
    for (size_t i = 0; i < count; ++i) {
        // Averages an 8x8 block (rows 4–11 of the strip) centred on x0. The two x0 used are the
        // middles of the halves, away from the edge between the greys.
        auto mean = [&](int x0) {
            double sum = 0;
            for (int y = 4; y < 12; ++y)
                for (int x = x0 - 4; x < x0 + 4; ++x)
                    sum += pictures[i][size_t(y) * size_t(crop.width) + size_t(x)];
            return sum / 64;
        };
        const size_t code = size_t(nibbleOf(mean(crop.width / 4)) | nibbleOf(mean(crop.width * 3 / 4)) << 4);
        const auto arrived = capture.units[i].arrived;
        // made counts the changes at or before the arrival. The search then walks back to the
        // nearest change whose low 8 bits equal the code, looking at most about 256 back, and
        // leaves -1 if none matches. Example: made = 300 and code 40 give change 296, since 296 &
        // 255 = 40.
        size_t made = size_t(std::upper_bound(changes.begin(), changes.end(), arrived,
                                              [](auto t, const Change& c) { return t < c.at; }) -
                             changes.begin());
        for (size_t n = made; n-- > 0;)
            if ((n & 255) == code) {
                shows[i] = long(n);
                break;
            } else if (made - n > 256) {
                break;
            }
    }
    // Each change made in the window (and not in its last 300 ms): the first picture that
    // shows it or a later one.
    size_t first = 0;
    // Starts at 1 because change 0 is the initial picture, made before any tool ran.
    for (size_t n = 1; n < changes.size(); ++n) {
        const auto& c = changes[n];
        // Changes in the last 300 ms are left out, since a picture showing them might not arrive
        // before the tools stop.
        if (c.at < capture.from || c.at > capture.to - 300ms) continue;
        while (first < count && capture.units[first].arrived < c.at)
            ++first;
        size_t i = first;
        // A picture showing n or any later change counts, because a change overwritten before a
        // grab is still seen through its successor; -1 never qualifies.
        while (i < count && shows[i] < long(n))
            ++i;
        if (i == count) {
            ++f.unseen;
            continue;
        }
        f.latency.push_back(ms(capture.units[i].arrived - c.at));
        if (capture.units[i].stamp)
            f.toGrab.push_back((double(capture.units[i].stamp) - double(c.wall)) / 1000);
    }
    return f;
}

// MARK: Modes

struct Setup {
    std::string helperPath, quality;
    ScreenPlan plan;
    double seconds, warmup;
    int rounds;
    std::filesystem::path dir;
};

// Each call makes its own generator with the fixed seed 14, so every schedule, in every run, draws
// the same gap sequence. The shared_ptr lets every copy of the returned function advance that one
// generator. Returns an empty function for an unknown name.
std::function<Steady::duration()> scheduleNamed(const std::string& name) {
    auto random = std::make_shared<std::mt19937>(14);
    auto uniform = [random](int lo, int hi) {
        return [random, lo, hi]() -> Steady::duration {
            return std::chrono::microseconds(std::uniform_int_distribution<int>(lo, hi)(*random));
        };
    };
    if (name == "single") return uniform(150000, 300000);
    if (name == "25hz") return uniform(34000, 46000);
    // 60 changes a second on average, not locked to either tool's frame clock.
    if (name == "60hz") return uniform(12000, 21333);
    return nullptr;
}

int latencyMode(const Setup& s, const std::vector<std::string>& schedules) {
    auto desktop = Desktop::start(Scene::recolour, true);
    // The comma expression prints first and then returns 1.
    if (!desktop) return std::fprintf(stderr, "Xvfb did not start\n"), 1;
    std::printf("\nChange to arrival, a 480x320 window recoloured on a 1920x1080 desktop (%s, %lld fps, "
                "%lld kbps), %.0f s per run, %d round%s\n",
                s.quality.c_str(), (long long)s.plan.fps, (long long)s.plan.kbps, s.seconds, s.rounds,
                s.rounds == 1 ? "" : "s");
    std::printf("%-8s %-7s %7s %6s %6s %8s %8s %8s %8s %7s\n", "changes", "tool", "changes", "fps", "unseen",
                "p50 ms", "p90 ms", "p99 ms", "grab p50", "CPU s/s");
    for (const auto& name : schedules) {
        auto gap = scheduleNamed(name);
        if (!gap) {
            std::fprintf(stderr, "unknown schedule %s\n", name.c_str());
            continue;
        }
        // The same desktop and its growing change list serve every schedule; analyse uses only the
        // changes inside each capture's window.
        desktop->run(gap);
        std::vector<double> medians[2];
        for (int round = 0; round < s.rounds; ++round)
            for (int tool = 0; tool < 2; ++tool) {
                // Within each round the helper runs before ffmpeg, each alone on the desktop while
                // the changes continue.
                auto capture = measure(tool == 0 ? helperTool : ffmpegTool, {desktop.get()}, s.helperPath,
                                       s.quality, s.plan, s.seconds, s.warmup)[0];
                auto f = analyse(capture, *desktop, s.dir, 0);
                medians[tool].push_back(median(f.latency));
                std::printf("%-8s %-7s %7zu %6.1f %6zu %8s %8s %8s %8s %7s %s%s\n", name.c_str(),
                            capture.tool.c_str(), f.latency.size(), f.fps, f.unseen,
                            fixed(median(f.latency), 1).c_str(), fixed(percentile(f.latency, 0.9), 1).c_str(),
                            fixed(percentile(f.latency, 0.99), 1).c_str(), fixed(median(f.toGrab), 1).c_str(),
                            fixed(f.cpu, 3).c_str(), capture.error.c_str(), f.note.c_str());
                std::fflush(stdout);
            }
        desktop->stop();
        // The ratio of the helper's median latency to ffmpeg's, each taken over all rounds.
        std::printf("%-8s helper/ffmpeg median latency: %s (goal <= 0.6)\n", name.c_str(),
                    fixed(median(medians[0]) / median(medians[1]), 2).c_str());
    }
    return 0;
}

// Starts as many desktops as the largest count, once, and uses the first k of them for each k. The
// counts need not be in order: best keeps the largest k that passed.
int scaleMode(const Setup& s, const std::vector<int>& counts, Scene scene) {
    const int most = *std::max_element(counts.begin(), counts.end());
    std::vector<std::unique_ptr<Desktop>> desktops;
    for (int i = 0; i < most; ++i) {
        desktops.push_back(Desktop::start(scene, true));
        // On failure, the desktops already started are torn down by their unique_ptrs.
        if (!desktops.back()) return std::fprintf(stderr, "Xvfb did not start\n"), 1;
    }
    std::printf(
        "\nk simultaneous 1920x1080 desktops moving at 60 Hz (%s, %lld fps, %lld kbps), %.0f s per run\n",
        s.quality.c_str(), (long long)s.plan.fps, (long long)s.plan.kbps, s.seconds);
    std::printf("%-3s %-7s %9s %9s %9s %9s %9s %9s %11s\n", "k", "tool", "fps min", "fps med", "p50 med",
                "p99 max", "p99 med", "CPU s/s", "grab p99");
    int best[2] = {0, 0};
    for (int k : counts) {
        std::vector<Desktop*> used;
        for (int i = 0; i < k; ++i) {
            // A fixed 16667 µs gap gives 60 changes a second on each desktop in use.
            desktops[size_t(i)]->run([] { return Steady::duration(std::chrono::microseconds(16667)); });
            used.push_back(desktops[size_t(i)].get());
        }
        for (int tool = 0; tool < 2; ++tool) {
            auto captures = measure(tool == 0 ? helperTool : ffmpegTool, used, s.helperPath, s.quality,
                                    s.plan, s.seconds, s.warmup);
            std::vector<double> fps, p50, p99, grabP99;
            double cpu = 0;
            std::string problems;
            for (size_t i = 0; i < captures.size(); ++i) {
                auto f = analyse(captures[i], *used[i], s.dir, int(i));
                fps.push_back(f.fps);
                p50.push_back(median(f.latency));
                p99.push_back(percentile(f.latency, 0.99));
                if (!f.fromGrab.empty()) grabP99.push_back(percentile(f.fromGrab, 0.99));
                // CPU is summed over all k processes of the tool, not averaged.
                cpu += f.cpu;
                if (!captures[i].error.empty()) problems += " " + captures[i].error;
                if (!f.note.empty()) problems += " " + f.note;
            }
            const double slowest = *std::min_element(fps.begin(), fps.end());
            // A k counts only when even the slowest stream reached 29 fps.
            if (slowest >= 29) best[tool] = std::max(best[tool], k);
            std::printf("%-3d %-7s %9.1f %9.1f %9s %9s %9s %9.2f %11s%s\n", k,
                        tool == 0 ? "helper" : "ffmpeg", slowest, median(fps), fixed(median(p50), 1).c_str(),
                        fixed(*std::max_element(p99.begin(), p99.end()), 1).c_str(),
                        fixed(median(p99), 1).c_str(), cpu,
                        grabP99.empty() ? "-"
                                        : fixed(*std::max_element(grabP99.begin(), grabP99.end()), 1).c_str(),
                        problems.c_str());
            std::fflush(stdout);
        }
        // The movers stop so the next k starts from idle desktops.
        for (auto* d : used)
            d->stop();
    }
    std::printf("largest k with every stream at >= 29 fps: helper %d, ffmpeg %d\n", best[0], best[1]);
    return 0;
}

// Each scene gets a fresh desktop without a counter, so analyse gives only CPU and rates; the
// desktop is torn down at the end of its iteration. A still desktop gets no mover thread at all.
int cpuMode(const Setup& s, const std::vector<std::string>& scenes, bool floor) {
    std::printf("\nCPU seconds per streamed second, 1920x1080 (%s, %lld fps, %lld kbps), %.0f s per run, "
                "%d round%s (medians)\n",
                s.quality.c_str(), (long long)s.plan.fps, (long long)s.plan.kbps, s.seconds, s.rounds,
                s.rounds == 1 ? "" : "s");
    if (floor)
        std::printf("ff-floor: ffmpeg with the plan's floor (qpmin %lld) and a VBV of 1.5x the rate\n",
                    (long long)s.plan.minQP);
    std::printf("%-9s %9s %7s %8s %9s %7s %8s %7s", "scene", "helper", "fps", "kbps", "ffmpeg", "fps", "kbps",
                "ratio");
    if (floor) std::printf(" %9s %7s %8s %7s", "ff-floor", "fps", "kbps", "h/floor");
    std::printf("\n");
    for (const auto& name : scenes) {
        auto scene = sceneNamed(name);
        if (!scene || *scene == Scene::recolour) {
            std::fprintf(stderr, "unknown scene %s\n", name.c_str());
            continue;
        }
        auto desktop = Desktop::start(*scene, false);
        if (!desktop) return std::fprintf(stderr, "Xvfb did not start\n"), 1;
        if (*scene == Scene::typing)
            desktop->run([] { return Steady::duration(100ms); });
        else if (*scene != Scene::still)
            desktop->run([] { return Steady::duration(std::chrono::microseconds(16667)); });
        std::vector<double> cpu[3], fps[3], kbps[3];
        std::string problems, options[2];
        for (int round = 0; round < s.rounds; ++round)
            for (int tool = 0; tool < (floor ? 3 : 2); ++tool) {
                auto capture = measure(Tool(tool), {desktop.get()}, s.helperPath, s.quality, s.plan,
                                       s.seconds, s.warmup)[0];
                auto f = analyse(capture, *desktop, s.dir, 0);
                cpu[tool].push_back(f.cpu);
                fps[tool].push_back(f.fps);
                kbps[tool].push_back(f.kbps);
                if (!capture.error.empty()) problems += " " + capture.tool + ": " + capture.error;
                // ffmpeg's x264 settings are read once, from the first ffmpeg stream.
                if (tool == 1 && options[1].empty())
                    options[1] = streambench::x264Options(capture.stream.data(), capture.stream.size());
            }
        desktop->stop();
        std::printf("%-9s %9.3f %7.1f %8.0f %9.3f %7.1f %8.0f %7.2f%s", name.c_str(), median(cpu[0]),
                    median(fps[0]), median(kbps[0]), median(cpu[1]), median(fps[1]), median(kbps[1]),
                    median(cpu[0]) / median(cpu[1]), floor ? "" : problems.c_str());
        if (floor)
            std::printf(" %9.3f %7.1f %8.0f %7.2f%s", median(cpu[2]), median(fps[2]), median(kbps[2]),
                        median(cpu[0]) / median(cpu[2]), problems.c_str());
        std::printf("\n");
        // x264's own account of its settings: ffmpeg's stream carries it, the helper's is
        // taken from x264 opened with the parameters the helper's session derives.
        options[0] = streambench::helperX264Setup(s.plan).options;
        if (options[0].empty() || options[1].empty())
            std::printf("          x264 settings not compared (no version SEI found)\n");
        else if (auto differences = streambench::optionDifferences(options[0], options[1]);
                 !differences.empty())
            std::printf("          x264 settings differ (helper vs ffmpeg):%s\n", differences.c_str());
        else
            std::printf("          x264 settings identical: %s\n", options[0].c_str());
        std::fflush(stdout);
    }
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    Setup s;
    // Each option takes its default when absent; the seconds, warm-up and round values are parsed
    // as numbers.
    s.helperPath =
        arg(argc, argv, "helper", VIVODO_BINARY_DIR "/Sources/vivodo-dorezo-mac/vivodo-dorezo-mac");
    s.quality = arg(argc, argv, "quality", "auto");
    s.seconds = std::stod(arg(argc, argv, "seconds", "10"));
    s.warmup = std::stod(arg(argc, argv, "warmup", "1.5"));
    s.rounds = std::max(1, std::stoi(arg(argc, argv, "rounds", "1")));
    ScreenPlan::Ask ask;
    // Any name other than sharp or smooth plans as auto, but the string as given is still sent to
    // the helper and printed.
    ask.quality = s.quality == "sharp"    ? ScreenQuality::sharp
                  : s.quality == "smooth" ? ScreenQuality::smooth
                                          : ScreenQuality::auto_;
    s.plan = ScreenPlan::make(W, H, false, false, ask);
    // A scratch directory named by process id, for the decoded streams, removed before exit.
    s.dir = std::filesystem::temp_directory_path() / ("vivodo-motion-" + std::to_string(getpid()));
    std::filesystem::create_directories(s.dir);

    const std::string mode = arg(argc, argv, "mode", "latency");
    // Stays 2 for an unknown mode or scene.
    int status = 2;
    // Prints the one-minute load first, so other load on the machine shows in the results.
    if (double load[1]; getloadavg(load, 1) == 1) std::printf("load average before: %.1f\n", load[0]);
    if (mode == "latency") {
        status = latencyMode(s, desktopbench::list(arg(argc, argv, "schedules", "single,25hz,60hz")));
    } else if (mode == "scale") {
        std::vector<int> counts;
        for (const auto& k : desktopbench::list(arg(argc, argv, "streams", "1,2,4,6")))
            counts.push_back(std::max(1, std::stoi(k)));
        auto scene = sceneNamed(arg(argc, argv, "scene", "dragging"));
        // still and recolour are refused because nothing moves there at 60 Hz.
        if (!scene || *scene == Scene::recolour || *scene == Scene::still)
            std::fprintf(stderr, "--scene: typing, dragging or full\n");
        else
            status = scaleMode(s, counts, *scene);
    } else if (mode == "cpu") {
        status = cpuMode(s, desktopbench::list(arg(argc, argv, "scenes", "still,typing,dragging,full")),
                         arg(argc, argv, "floor", "0") == "1");
    } else {
        std::fprintf(stderr, "--mode: latency, scale or cpu\n");
    }
    std::filesystem::remove_all(s.dir);
    return status;
}
