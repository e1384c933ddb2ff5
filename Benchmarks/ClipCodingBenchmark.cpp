// How well the real-time x264 session spends its bits on recorded desktop clips, and what
// it costs: five scenes played on private 1920x1080 Xvfb servers (a terminal writing lines
// fast, typing in vim, a window dragged over a picture, a page scrolled in Chromium, a
// film-like region panning) are recorded raw with `ffmpeg -f x11grab`, then each clip is
// encoded by bare x264 with the parameters the session derives and with alternatives, at
// several rates. Per clip it prints the bits each configuration needs for the same PSNR-Y
// and SSIM-Y as today's settings (BD-rate, monotone cubic interpolation of log-rate over
// quality), CPU seconds per second of content and the per-picture time (median and p95)
// at the plan's rate, in rounds with the configurations rotated.
//
// The cheaper steps the session takes when it falls behind are measured as the session
// reaches them: opened with its parameters, then reconfigured.

#include "BenchmarkPictures.hpp"
#include "XvfbDesktop.hpp"

#include "Platform/x264/X264Parameters.hpp"
#include "Platform/x264/X264Steps.hpp"
#include "Support/Child.hpp"
#include "Support/Xvfb.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <sys/resource.h>

using screenkit::ScreenPlan;

namespace {

using Steady = std::chrono::steady_clock;
using desktopbench::arg;
constexpr int W = 1920, H = 1080;

// MARK: Scenes

uint32_t photoPixel(int x, int y) {
    double v = 0.5 + 0.25 * std::sin(x / 41.0) * std::cos(y / 29.0) + 0.12 * std::sin((x + 2 * y) / 9.0) +
               0.06 * std::sin(x * y / 5000.0);
    auto c = [&](double shift) {
        // The dither term (x*7 + y*13) % 9 adds 0 to 8 levels per pixel, so no area is flat.
        // Clamping keeps each channel within 0..255 before it is truncated to an integer.
        return uint32_t(std::clamp(255.0 * (v + shift) + double((x * 7 + y * 13) % 9), 0.0, 255.0));
    };
    // Packs red into bits 16 to 23, green into 8 to 15 and blue into 0 to 7. This is the
    // one-uint32-per-pixel layout that the depth-24 XImage in photoPixmap reads. At (0,0) v is 0.5
    // and the dither is 0, so the channels are 158, 127 and 102.
    return c(0.12) << 16 | c(0) << 8 | c(-0.1);
}

Pixmap photoPixmap(Display* d, int width, int height) {
    const int screen = DefaultScreen(d);
    std::vector<uint32_t> pixels(size_t(width) * size_t(height));
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            pixels[size_t(y) * size_t(width) + size_t(x)] = photoPixel(x, y);
    Pixmap pixmap = XCreatePixmap(d, RootWindow(d, screen), unsigned(width), unsigned(height), 24);
    XImage* image =
        XCreateImage(d, DefaultVisual(d, screen), 24, ZPixmap, 0, reinterpret_cast<char*>(pixels.data()),
                     unsigned(width), unsigned(height), 32, width * 4);
    GC gc = XCreateGC(d, pixmap, 0, nullptr);
    XPutImage(d, pixmap, gc, image, 0, 0, 0, 0, unsigned(width), unsigned(height));
    // The image's data belongs to the vector. Clearing the pointer before XDestroyImage keeps Xlib
    // from freeing memory it did not allocate.
    image->data = nullptr;
    XDestroyImage(image);
    XFreeGC(d, gc);
    // The caller owns the returned pixmap and must free it. Painter frees the background as soon
    // as it is set and keeps the panorama for copying.
    return pixmap;
}

// A client of our own that moves a window (dragged) or pans a picture in one (film) at
// the clip's frame rate, over a picture on the root window.
class Painter {
  public:
    enum class Kind { drag, film };
    // If the display cannot be opened, d_ stays null, no thread is started, ok() reports false and
    // the destructor has nothing to close.
    Painter(const std::string& display, Kind kind) : kind_(kind) {
        d_ = XOpenDisplay(display.c_str());
        if (!d_) return;
        const int screen = DefaultScreen(d_);
        Window root = RootWindow(d_, screen);
        Pixmap background = photoPixmap(d_, W, H);
        // The root shows the photo picture. Freeing the pixmap right after is allowed because the
        // server keeps the background contents.
        XSetWindowBackgroundPixmap(d_, root, background);
        XClearWindow(d_, root);
        XFreePixmap(d_, background);
        XSetWindowAttributes plain{};
        // An override-redirect window is placed and sized exactly as asked, with no window manager
        // involved.
        plain.override_redirect = True;
        // Drag uses a 720x480 window at (100,300). Film uses 1280x720 at (320,180), which is
        // centred on 1920x1080 since (1920-1280)/2 = 320 and (1080-720)/2 = 180.
        const int width = kind == Kind::drag ? 720 : 1280, height = kind == Kind::drag ? 480 : 720;
        window_ = XCreateWindow(d_, root, kind == Kind::drag ? 100 : 320, kind == Kind::drag ? 300 : 180,
                                unsigned(width), unsigned(height), 0, CopyFromParent, InputOutput,
                                CopyFromParent, CWOverrideRedirect, &plain);
        gc_ = XCreateGC(d_, window_, 0, nullptr);
        if (kind == Kind::drag) {
            // A text window: what users drag most.
            Pixmap face = XCreatePixmap(d_, root, unsigned(width), unsigned(height), 24);
            XSetForeground(d_, gc_, WhitePixel(d_, screen));
            XFillRectangle(d_, face, gc_, 0, 0, unsigned(width), unsigned(height));
            XSetForeground(d_, gc_, BlackPixel(d_, screen));
            const std::string line = "drwxr-xr-x  2 vivodo vivodo  4096 Dec 17 13:10 Benchmarks  make -j4";
            // Rows sit 15 pixels apart. Each row is indented 0 to 24 pixels in steps of 6 and
            // shortened by 0 to 8 characters, so neighbouring lines differ. At y=16 the indent is
            // 14 and one character is cut.
            for (int y = 16; y < height; y += 15)
                XDrawString(d_, face, gc_, 8 + (y / 15 % 5) * 6, y, line.c_str(),
                            int(line.size()) - y / 15 % 9);
            XSetWindowBackgroundPixmap(d_, window_, face);
            XFreePixmap(d_, face);
        } else {
            // The panorama is 600 pixels wider and 300 taller than the window. Offsets x 0..595
            // and y 10..290 therefore always copy from inside it.
            panorama_ = photoPixmap(d_, width + 600, height + 300);
        }
        XMapRaised(d_, window_);
        XClearWindow(d_, window_);
        // The sync makes the mapped window and its background stand before the thread starts
        // moving anything.
        XSync(d_, False);
        // Width and height are captured by value because they are constructor locals. The thread
        // uses d_, window_ and gc_ until the destructor joins it.
        thread_ = std::thread([this, width, height] {
            auto next = Steady::now();
            for (int n = 0; !stopping_; ++n) {
                // 33,333 µs is about 30 Hz, the rate ffmpeg captures at. Sleeping until an
                // accumulated deadline keeps late wakeups from adding up.
                next += std::chrono::microseconds(33333);
                std::this_thread::sleep_until(next);
                if (kind_ == Kind::drag) {
                    // span is 1920-720-200 = 1000. travel runs 0..1999 at 14 pixels a tick and
                    // folds back above span, so x swings between 100 and 1100 while y wobbles ±60
                    // around 300. At n=100, travel is 1400, which folds to 600, so x is 700.
                    const int span = W - width - 200, travel = n * 14 % (2 * span);
                    XMoveWindow(d_, window_, 100 + (travel < span ? travel : 2 * span - travel),
                                300 + int(60 * std::sin(n / 15.0)));
                } else {
                    // Film steps the source x by 5 pixels a tick, wrapping at 600, while y follows
                    // a slow sine between 10 and 290.
                    const int x = n * 5 % 600, y = int(150 + 140 * std::sin(n / 40.0));
                    XCopyArea(d_, panorama_, window_, gc_, x, y, unsigned(width), unsigned(height), 0, 0);
                }
                // Each step is synced, so the server shows one move per tick instead of a batch.
                XSync(d_, False);
            }
        });
    }
    // stopping_ is set and the thread joined before the connection closes, because the thread is
    // still issuing calls on d_. Closing the connection also releases the window, GC and panorama
    // on the server.
    ~Painter() {
        stopping_ = true;
        if (thread_.joinable()) thread_.join();
        if (d_) XCloseDisplay(d_);
    }
    // Copying is disabled because the thread holds `this`.
    Painter(const Painter&) = delete;
    Painter& operator=(const Painter&) = delete;
    bool ok() const { return d_ != nullptr; }

  private:
    Kind kind_;
    Display* d_ = nullptr;
    Window window_ = 0;
    Pixmap panorama_ = 0;
    GC gc_{};
    // Atomic because the thread reads it while the destructor writes it.
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

// A Python script run inside xterm. It writes a numbered line of 3 to 26 words 40 times a second
// on a fixed deadline schedule. The seed is fixed at 7, so every recording scrolls the same text.
const char* lineWriter = R"(import random, sys, time
random.seed(7)
words = "the quick brown fox jumps over lazy dog make ctest build error warning src include int void return".split()
next = time.monotonic()
n = 0
while True:
    n += 1
    sys.stdout.write("%6d %s\n" % (n, " ".join(random.choice(words) for _ in range(random.randint(3, 26)))))
    sys.stdout.flush()
    next += 1 / 40
    time.sleep(max(0, next - time.monotonic()))
)";

// Builds 300 paragraphs of 70 words with a heading every ten, giving 30 sections. The seed is
// fixed, so the page is identical on every run and long enough to scroll through.
std::string pageHtml() {
    std::string html = "<html><body style=\"font-family:DejaVu Sans;font-size:16px;margin:40px 200px\">";
    const char* words[] = {"lorem",  "ipsum", "dolor",  "sit",     "amet",   "consectetur", "adipiscing",
                           "elit",   "sed",   "do",     "eiusmod", "tempor", "incididunt",  "ut",
                           "labore", "et",    "dolore", "magna",   "aliqua", "enim",        "minim"};
    uint32_t seed = 1;
    for (int p = 0; p < 300; ++p) {
        if (p % 10 == 0) html += "<h2>Section " + std::to_string(p / 10 + 1) + "</h2>";
        html += "<p>";
        for (int w = 0; w < 70; ++w) {
            // This linear congruential step wraps modulo 2^32 in uint32_t. The word is taken from
            // bits 16 and up because the low bits of such a generator repeat in short cycles.
            seed = seed * 1103515245 + 12345;
            html += words[(seed >> 16) % std::size(words)];
            html += ' ';
        }
        html += "</p>";
    }
    return html + "</body></html>";
}

// MARK: Clips

struct Clip {
    std::string name;
    // Each frame is W*H*3/2 = 3,110,400 bytes: the Y plane, then interleaved CbCr at half height.
    std::vector<std::vector<uint8_t>> frames;    // NV12, W x H
    // The first entry is always empty because the first picture has nothing to compare with.
    std::vector<std::vector<uint8_t>> unchanged; // per picture, x264's macroblock map (empty: none)
};

// The map a damage-tracking capture would give: macroblocks equal to the picture before.
std::vector<uint8_t> unchangedMap(const std::vector<uint8_t>& before, const std::vector<uint8_t>& now) {
    // There are 120 columns and (1080+15)/16 = 68 rows. The last row covers only 8 luma lines,
    // which is why each loop is bounded by min.
    const int columns = W / 16, rows = (H + 15) / 16;
    std::vector<uint8_t> map(size_t(columns) * size_t(rows), 0);
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < columns; ++c) {
            bool same = true;
            // Compares 16 luma bytes on each of the macroblock's lines and stops at the first
            // difference.
            for (int y = r * 16; same && y < std::min(H, r * 16 + 16); ++y) {
                size_t at = size_t(y) * W + size_t(c) * 16;
                same = std::equal(&now[at], &now[at] + 16, &before[at]);
            }
            for (int y = r * 8; same && y < std::min(H / 2, r * 8 + 8); ++y) {
                size_t at = size_t(W) * H + size_t(y) * W + size_t(c) * 16;
                same = std::equal(&now[at], &now[at] + 16, &before[at]);
            }
            // Blocks that differ stay 0. Only fully identical blocks get the flag that encode
            // hands to x264 through prop.mb_info.
            if (same) map[size_t(r) * columns + size_t(c)] = X264_MBINFO_CONSTANT;
        }
    return map;
}

// Runs a private Xvfb and builds the named scene on it. It waits for the scene to settle, starts
// the motion, captures `frames` pictures with ffmpeg and then reads them back. It returns nothing
// when Xvfb fails to start, the name is unknown, the painter cannot connect or ffmpeg exits
// nonzero.
std::optional<Clip> record(const std::string& name, const std::filesystem::path& dir, int frames) {
    auto xvfb =
        testsupport::Xvfb::start({"-screen", "0", std::to_string(W) + "x" + std::to_string(H) + "x24"});
    if (!xvfb) return std::nullopt;
    const testsupport::Child::Env env{{"DISPLAY", xvfb->display()}};
    // The terminal is anchored at the top-left and sized at 236 columns by 66 rows at 11 points,
    // so it covers most of the screen.
    const std::vector<std::string> xterm{"xterm",   "-geometry", "236x66+0+0", "-fa",     "DejaVu Sans Mono",
                                         "-fs",     "11",        "-bg",        "#1e1e1e", "-fg",
                                         "#d0d0d0", "+sb"};
    std::vector<std::unique_ptr<testsupport::Child>> programs;
    std::unique_ptr<Painter> painter;
    auto start = [&](std::vector<std::string> argv) {
        programs.push_back(std::make_unique<testsupport::Child>(argv, env, std::vector<std::string>{},
                                                                testsupport::Child::Output::raw));
    };
    double settle = 1.5;
    // The go lambdas capture locals by reference. This works only because go runs before record
    // returns.
    std::function<void()> go; // what starts the motion once the scene stands
    if (name == "terminal") {
        auto argv = xterm;
        // `-u` keeps Python from buffering, so each line reaches the terminal when it is written.
        argv.insert(argv.end(), {"-e", "python3", "-u", "-c", lineWriter});
        start(argv);
    } else if (name == "vim") {
        // The file is created first so vim opens an existing file with one line in it.
        std::ofstream(dir / "notes.txt") << "// A file being edited.\n";
        auto argv = xterm;
        argv.insert(argv.end(), {"-e", "vim", "-u", "NONE", "-N", (dir / "notes.txt").string()});
        start(argv);
        go = [&] {
            // In vim's normal mode, "G" jumps to the last line and "o" opens a new line in insert
            // mode. The 30 lines that follow are typed at 70 ms per key.
            std::string text = "Go";
            for (int i = 0; i < 30; ++i)
                text += "int value" + std::to_string(i) + " = compute(first, second) * 2; // keep it\n";
            start({"xdotool", "mousemove", "900", "500", "type", "--delay", "70", text});
        };
    } else if (name == "drag" || name == "film") {
        painter = std::make_unique<Painter>(xvfb->display(),
                                            name == "drag" ? Painter::Kind::drag : Painter::Kind::film);
        if (!painter->ok()) return std::nullopt;
    } else if (name == "page") {
        std::ofstream(dir / "page.html") << pageHtml();
        start({"chromium", "--no-sandbox", "--no-first-run", "--disable-gpu", "--kiosk",
               "--user-data-dir=" + (dir / "chromium").string(), "--window-position=0,0",
               "--window-size=1920,1080", "file://" + (dir / "page.html").string()});
        // Chromium gets 5 seconds to start and lay out the page, compared with 1.5 for the other
        // scenes.
        settle = 5;
        go = [&] {
            // A wheel notch about every 120 ms: Chromium animates each into a smooth scroll.
            start({"xdotool", "mousemove", "900", "500", "click", "--repeat", "200", "--delay", "120", "5"});
        };
    } else {
        return std::nullopt;
    }
    std::this_thread::sleep_for(std::chrono::duration<double>(settle));
    if (go) go();
    // The extra 700 ms lets the motion get under way before the first captured picture.
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    const auto raw = dir / (name + ".nv12");
    // Captures without the pointer at 30 pictures a second over the whole screen. It converts to
    // raw NV12 and is limited to 120 seconds.
    auto result = testsupport::run({"ffmpeg",
                                    "-nostdin",
                                    "-v",
                                    "error",
                                    "-y",
                                    "-f",
                                    "x11grab",
                                    "-draw_mouse",
                                    "0",
                                    "-framerate",
                                    "30",
                                    "-video_size",
                                    std::to_string(W) + "x" + std::to_string(H),
                                    "-i",
                                    xvfb->display(),
                                    "-frames:v",
                                    std::to_string(frames),
                                    "-pix_fmt",
                                    "nv12",
                                    "-f",
                                    "rawvideo",
                                    raw.string()},
                                   env, {}, std::chrono::seconds(120));
    // The scene is torn down as soon as capture ends, before frames are read and before the
    // failure return.
    programs.clear();
    painter.reset();
    if (result.status != 0) {
        std::fprintf(stderr, "recording %s failed: %s\n", name.c_str(), result.err.c_str());
        return std::nullopt;
    }
    Clip clip{name, {}, {}};
    std::ifstream in(raw, std::ios::binary);
    std::vector<uint8_t> frame(size_t(W) * H * 3 / 2);
    // Only whole frames are read. A trailing partial frame fails the read and is dropped.
    while (in.read(reinterpret_cast<char*>(frame.data()), std::streamsize(frame.size()))) {
        // The map compares against the previous frame, so it is computed before the current frame
        // is appended.
        clip.unchanged.push_back(clip.frames.empty() ? std::vector<uint8_t>{}
                                                     : unchangedMap(clip.frames.back(), frame));
        clip.frames.push_back(frame);
    }
    // The raw file is removed once its frames are in memory, since clips can be hundreds of
    // megabytes.
    std::filesystem::remove(raw);
    return clip;
}

// MARK: Encoding

struct Config {
    std::string name;
    std::function<void(x264_param_t&)> open;     // changes to the session's parameters
    std::function<void(x264_param_t&)> reconfig; // applied after opening, as the session would
};

struct Result {
    // SSIM is stored as decibels so it spreads like PSNR for interpolation. For example, 0.99
    // becomes -10 log10(0.01) = 20 dB.
    double kbps = 0, psnr = 0, ssim = 0; // ssim as dB: -10 log10(1 - ssim)
    double cpuSeconds = 0;
    std::vector<double> ms;
};

// User plus system CPU time of the whole process, so x264's worker threads are counted along with
// the calling thread.
double cpuNow() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// The session's settings at a chosen rate. The plan supplies only the frame rate and the minimum
// QP, and the size is always the clip's.
platform::x264backend::SessionSettings settingsFor(const ScreenPlan& plan, int64_t kbps) {
    platform::x264backend::SessionSettings s;
    s.width = W;
    s.height = H;
    s.realTime = true;
    s.profile = platform::ProfileLevel::h264HighAutoLevel;
    s.allowFrameReordering = false;
    s.averageBitRate = kbps * 1000;
    // Allows 1.5 times the average rate per one-second window, in bytes. At 4000 kbps that is
    // 4,000,000*3/2/8 = 750,000 bytes.
    s.dataRateLimit = {{kbps * 1000 * 3 / 2 / 8, 1}};
    s.expectedFrameRate = double(plan.fps);
    s.maxKeyFrameInterval = INT32_MAX;
    s.minQP = plan.minQP;
    s.entropyMode = platform::EntropyMode::cabac;
    s.colorPrimaries = s.transferFunction = s.yCbCrMatrix = platform::ColorStandard::itu709_2;
    return s;
}

std::optional<Result> encode(const Clip& clip, const Config& config, const ScreenPlan& plan, int64_t kbps,
                             bool quality) {
    x264_param_t p;
    // x264's parameters are derived the way the session derives them, using every hardware thread.
    // Only then are the configuration's open changes applied on top.
    if (!platform::x264backend::parameters(settingsFor(plan, kbps), std::thread::hardware_concurrency(), p))
        return std::nullopt;
    if (config.open) config.open(p);
    // Quality is measured only in quality runs, so timing runs carry no PSNR or SSIM work.
    p.analyse.b_psnr = quality;
    p.analyse.b_ssim = quality;
    if (quality) {
        // x264 measures only when it may say so; what it says goes nowhere.
        p.i_log_level = X264_LOG_INFO;
        p.pf_log = [](void*, int, const char*, va_list) {};
    }
    x264_t* encoder = x264_encoder_open(&p);
    if (!encoder) return std::nullopt;
    // Reconfiguration is applied to an already open encoder, as when the session falls behind. If
    // x264 refuses, the run yields nothing and the configuration just lacks that point.
    if (config.reconfig) {
        config.reconfig(p);
        if (x264_encoder_reconfig(encoder, &p) < 0) {
            x264_encoder_close(encoder);
            return std::nullopt;
        }
    }
    Result r;
    double bytes = 0;
    const double cpuBefore = cpuNow();
    for (size_t i = 0; i < clip.frames.size(); ++i) {
        x264_picture_t in, out;
        x264_picture_init(&in);
        in.img.i_csp = X264_CSP_NV12;
        in.img.i_plane = 2;
        // x264_picture_t's plane pointers are non-const, hence the cast on the clip's frame.
        auto* data = const_cast<uint8_t*>(clip.frames[i].data());
        in.img.plane[0] = data;
        // The chroma plane follows the luma plane, and both have a stride of W bytes.
        in.img.plane[1] = data + size_t(W) * H;
        in.img.i_stride[0] = in.img.i_stride[1] = W;
        in.i_pts = int64_t(i);
        // Only the first picture is forced to be an IDR.
        if (i == 0) in.i_type = X264_TYPE_IDR;
        // The first picture has no map, so mb_info stays null for it.
        if (!clip.unchanged[i].empty()) in.prop.mb_info = const_cast<uint8_t*>(clip.unchanged[i].data());
        x264_nal_t* nals = nullptr;
        int count = 0;
        // The clock surrounds the encode call alone, so each entry in ms is one picture's wall
        // time.
        const auto started = Steady::now();
        const int size = x264_encoder_encode(encoder, &nals, &count, &in, &out);
        r.ms.push_back(std::chrono::duration<double, std::milli>(Steady::now() - started).count());
        if (size < 0) {
            x264_encoder_close(encoder);
            return std::nullopt;
        }
        bytes += size;
        if (quality) {
            // PSNR is capped at 100 because identical pictures would otherwise report a huge value
            // that dominates the mean.
            r.psnr += std::min(out.prop.f_psnr[0], 100.0);
            // 1-ssim is floored at 1e-10 to avoid log10(0), and the result is capped at 100 dB
            // like PSNR.
            r.ssim += std::min(-10 * std::log10(std::max(1 - out.prop.f_ssim, 1e-10)), 100.0);
        }
    }
    r.cpuSeconds = cpuNow() - cpuBefore;
    x264_encoder_close(encoder);
    const double n = double(clip.frames.size());
    // The rate is bits over the clip's duration. For example, 90 pictures at 30 fps is 3 seconds,
    // and 1,500,000 bytes gives 12,000,000 bits / 1000 / 3 = 4000 kbps.
    r.kbps = bytes * 8 / 1000 / (n / double(plan.fps));
    r.psnr /= n;
    r.ssim /= n;
    return r;
}

// MARK: BD-rate

// Monotone cubic (Fritsch-Carlson) through points sorted by x.
class Pchip {
  public:
    // Needs at least two points with strictly increasing x, which bdRate's curve guarantees. End
    // tangents take the adjacent secant. An interior tangent is 0 where the secants change sign or
    // one is zero; otherwise it is a weighted harmonic mean. For x 0,1,2 and y 0,1,3 the secants
    // are 1 and 2, so m1 = 6/(3+1.5) ≈ 1.33.
    Pchip(std::vector<double> x, std::vector<double> y) : x_(std::move(x)), y_(std::move(y)) {
        const size_t n = x_.size();
        std::vector<double> delta(n - 1);
        for (size_t i = 0; i + 1 < n; ++i)
            delta[i] = (y_[i + 1] - y_[i]) / (x_[i + 1] - x_[i]);
        m_.assign(n, 0);
        m_[0] = delta[0];
        m_[n - 1] = delta[n - 2];
        for (size_t i = 1; i + 1 < n; ++i)
            if (delta[i - 1] * delta[i] > 0) {
                const double w1 = 2 * (x_[i + 1] - x_[i]) + (x_[i] - x_[i - 1]);
                const double w2 = (x_[i + 1] - x_[i]) + 2 * (x_[i] - x_[i - 1]);
                m_[i] = (w1 + w2) / (w1 / delta[i - 1] + w2 / delta[i]);
            }
    }
    // Picks the interval whose right end is at or above x, stopping at the last interval, so
    // values outside the range extrapolate the end cubics. It then evaluates the Hermite basis.
    double operator()(double x) const {
        size_t i = 0;
        while (i + 2 < x_.size() && x > x_[i + 1])
            ++i;
        const double h = x_[i + 1] - x_[i], t = (x - x_[i]) / h;
        const double t2 = t * t, t3 = t2 * t;
        return (2 * t3 - 3 * t2 + 1) * y_[i] + (t3 - 2 * t2 + t) * h * m_[i] +
               (-2 * t3 + 3 * t2) * y_[i + 1] + (t3 - t2) * h * m_[i + 1];
    }
    double low() const { return x_.front(); }
    double high() const { return x_.back(); }

  private:
    std::vector<double> x_, y_, m_;
};

// Percent more (positive) or fewer bits than `reference` for the same quality, over the
// quality range both cover; absent when they do not overlap.
std::optional<double> bdRate(const std::vector<std::pair<double, double>>& reference,
                             const std::vector<std::pair<double, double>>& test) {
    // Points are sorted by quality, and equal qualities keep the lower rate. Rate is interpolated
    // as a natural log, so a constant gap between curves means a constant percentage.
    auto curve =
        [](std::vector<std::pair<double, double>> points) -> std::optional<Pchip> { // (quality, kbps)
        std::sort(points.begin(), points.end());
        std::vector<double> x, y;
        for (auto [q, kbps] : points) {
            if (!x.empty() && q <= x.back() + 1e-6) continue;
            x.push_back(q);
            y.push_back(std::log(kbps));
        }
        if (x.size() < 2) return std::nullopt;
        return Pchip(x, y);
    };
    auto a = curve(reference), b = curve(test);
    if (!a || !b) return std::nullopt;
    // Only the quality range both curves cover is compared. Less than 0.05 dB of overlap gives no
    // result.
    const double low = std::max(a->low(), b->low()), high = std::min(a->high(), b->high());
    if (high - low < 0.05) return std::nullopt;
    double sum = 0;
    constexpr int steps = 400;
    // A midpoint rule over 400 slices averages the log-rate gap. An average of ln(1.1) ≈ 0.0953
    // comes out as +10%.
    for (int i = 0; i < steps; ++i) {
        const double q = low + (high - low) * (i + 0.5) / steps;
        sum += (*b)(q) - (*a)(q);
    }
    return (std::exp(sum / steps) - 1) * 100;
}

std::string percent(std::optional<double> value) {
    // "   n/a" is six characters, the width of the "%+5.0f%%" output (for example "  -12%"), so
    // the columns stay aligned.
    if (!value) return "   n/a";
    char text[32];
    std::snprintf(text, sizeof text, "%+5.0f%%", *value);
    return text;
}

} // namespace

int main(int argc, char** argv) {
    const double seconds = std::stod(arg(argc, argv, "seconds", "3"));
    const int rounds = std::max(1, std::stoi(arg(argc, argv, "rounds", "3")));
    const auto clipNames = desktopbench::list(arg(argc, argv, "clips", "terminal,vim,drag,page,film"));
    std::vector<int64_t> rates;
    for (const auto& r : desktopbench::list(arg(argc, argv, "rates", "2000,4000,8000,16000")))
        rates.push_back(std::stoll(r));
    const ScreenPlan plan = bench::planFor({W, H}, bench::PlanKind::autoSoftware);
    // The picture count is seconds times the plan's frame rate, rounded. At 30 fps the default 3
    // seconds gives 90 pictures.
    const int frames = int(std::lround(seconds * double(plan.fps)));

    // Exits with status 2 before anything is recorded if any tool is missing.
    for (const char* program : {"Xvfb", "ffmpeg", "xterm", "vim", "xdotool", "chromium", "python3"})
        if (!testsupport::findExecutable(program))
            return std::fprintf(stderr, "%s is needed (scripts/setup installs it)\n", program), 2;

    using platform::x264backend::Step;
    // Builds an open-time change that sets only the motion search method and range.
    auto search = [](int method, int range) {
        return [method, range](x264_param_t& p) {
            p.analyse.i_me_method = method;
            p.analyse.i_me_range = range;
        };
    };
    // The ultrafast preset's analysis on the session's other settings.
    auto ultrafast = [](x264_param_t& p) {
        // Takes the ultrafast preset's whole analysis block, but keeps the session's b_mb_info so
        // unchanged-block maps still apply. It also switches off CABAC and deblocking and adopts
        // the preset's adaptive quantisation mode.
        x264_param_t u;
        x264_param_default_preset(&u, "ultrafast", "zerolatency");
        const int mbInfo = p.analyse.b_mb_info;
        p.analyse = u.analyse;
        p.analyse.b_mb_info = mbInfo;
        p.b_cabac = 0;
        p.b_deblocking_filter = 0;
        p.rc.i_aq_mode = u.rc.i_aq_mode;
    };
    // The first entry is the reference for every BD-rate column and for the CPU ratio. Reordering
    // the list changes the baseline.
    const std::vector<Config> configs{
        {"today (dia 16)", search(X264_ME_DIA, 16), nullptr},
        {"session", nullptr, nullptr},
        {"umh 32", search(X264_ME_UMH, 32), nullptr},
        {"umh 64", search(X264_ME_UMH, 64), nullptr},
        {"session+cavlc", [](x264_param_t& p) { p.b_cabac = 0; }, nullptr},
        {"ultrafast open", ultrafast, nullptr},
        {"step 1 (reconf)", nullptr,
         [](x264_param_t& p) { platform::x264backend::applyStep(Step::lighter, p); }},
        {"step 2 (reconf)", nullptr,
         [](x264_param_t& p) { platform::x264backend::applyStep(Step::lightest, p); }},
    };

    // The process id makes the directory unique per run, so concurrent runs do not share clips. It
    // is removed at the end.
    const auto dir = std::filesystem::temp_directory_path() / ("vivodo-clips-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    std::printf("plan %lldx%lld %lld fps %lld kbps; %d pictures a clip; rates %s kbps; %d timing rounds\n",
                (long long)plan.width, (long long)plan.height, (long long)plan.fps, (long long)plan.kbps,
                frames, arg(argc, argv, "rates", "2000,4000,8000,16000").c_str(), rounds);
    // A clip that fails sets status 1, and the remaining clips are still measured.
    int status = 0;
    for (const auto& name : clipNames) {
        std::fprintf(stderr, "recording %s...\n", name.c_str());
        auto clip = record(name, dir, frames);
        if (!clip || clip->frames.empty()) {
            std::fprintf(stderr, "no clip for %s\n", name.c_str());
            status = 1;
            continue;
        }
        // Quality at every rate.
        std::map<std::string, std::vector<std::pair<double, double>>> psnr, ssim; // (quality, kbps)
        std::map<std::string, std::pair<double, double>> atPlan;                  // psnr, ssim
        // Every configuration is encoded at every rate to build its curves. A failed encode only
        // leaves out its point, and a curve with fewer than two points prints n/a.
        for (const auto& config : configs)
            for (auto rate : rates) {
                auto r = encode(*clip, config, plan, rate, true);
                if (!r) continue;
                psnr[config.name].emplace_back(r->psnr, r->kbps);
                ssim[config.name].emplace_back(r->ssim, r->kbps);
            }
        // A separate run at the plan's own rate gives the absolute quality columns.
        for (const auto& config : configs)
            if (auto r = encode(*clip, config, plan, plan.kbps, true))
                atPlan[config.name] = {r->psnr, r->ssim};
        // Time at the plan's rate, configurations taking turns.
        std::map<std::string, std::vector<double>> cpu, ms;
        for (int round = 0; round < rounds; ++round)
            for (size_t k = 0; k < configs.size(); ++k) {
                // Round r starts at configuration r, so no configuration always runs first or last
                // in a round.
                const auto& config = configs[(k + size_t(round)) % configs.size()];
                if (auto r = encode(*clip, config, plan, plan.kbps, false)) {
                    // Normalised to CPU seconds per second of content. For example, 4.5 CPU
                    // seconds for 90 pictures at 30 fps gives 1.5.
                    cpu[config.name].push_back(r->cpuSeconds /
                                               (double(clip->frames.size()) / double(plan.fps)));
                    // Per-picture times from all rounds are pooled before the percentiles are
                    // taken.
                    ms[config.name].insert(ms[config.name].end(), r->ms.begin(), r->ms.end());
                }
            }
        const std::string& reference = configs.front().name;
        // With no timing for the reference, the ratio column prints 0 instead of dividing by zero.
        const double referenceCpu = bench::percentile(cpu[reference], 0.5);
        std::printf("\n%s (%zu pictures)\n", name.c_str(), clip->frames.size());
        std::printf("  %-16s %8s %8s %10s %10s %8s %6s %7s %7s\n", "config", "BD PSNR", "BD SSIM",
                    "PSNR@plan", "SSIMdB@pl", "CPU s/s", "ratio", "ms p50", "ms p95");
        for (const auto& config : configs) {
            const double c = bench::percentile(cpu[config.name], 0.5);
            std::printf("  %-16s %8s %8s %10.2f %10.2f %8.3f %6.2f %7.2f %7.2f\n", config.name.c_str(),
                        percent(bdRate(psnr[reference], psnr[config.name])).c_str(),
                        percent(bdRate(ssim[reference], ssim[config.name])).c_str(),
                        atPlan[config.name].first, atPlan[config.name].second, c,
                        referenceCpu > 0 ? c / referenceCpu : 0.0, bench::percentile(ms[config.name], 0.5),
                        bench::percentile(ms[config.name], 0.95));
        }
        // Flushed per clip so results appear while later clips are still recording.
        std::fflush(stdout);
    }
    std::filesystem::remove_all(dir);
    return status;
}
