// How close a still desktop gets, and for how many bytes: the built helper captures a
// private 1920x1080 Xvfb desktop (a photo-like picture and lines of text) and sends its
// key frame and three refinements; ffmpeg x11grab with libx264 captures the same desktop
// with the settings the helper's x264 session uses, and once more with the plan's old
// floor and VBV (qpmin and one and a half times the rate), for as long as it takes.
// Every picture is decoded with ffmpeg and compared with the screen's own pixels.
//
//   build/Benchmarks/StillDesktopBenchmark [--qualities=auto,sharp] [--seconds=3]
//
// Per quality: Y-PSNR and SSIM of each unit, bytes so far, the peak one-second bit rate;
// for ffmpeg, the quality it reached at the helper's wall time and the bytes it needed to
// reach the helper's final PSNR (or that it never did within --seconds).

#include "XvfbDesktop.hpp"

#include "Support/Child.hpp"
#include "Support/Run.hpp"
#include "Support/Xvfb.hpp"

#include "Platform/x264/X264Parameters.hpp"
#include "ScreenKit/ScreenPlan.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

// Last: Xlib's macros would break the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

using screenkit::ScreenPlan;
using screenkit::ScreenQuality;

namespace {

using namespace std::chrono_literals;
// These sizes match the Xvfb screen started in main.
constexpr int W = 1920, H = 1080;

// Paints a photo-like left half and a white right half with a line of text every 14 pixels, then
// reads the root window back. The read-back pixels are turned into video-range BT.709 luma, the
// reference every decoded picture is compared with, font rendering included.
std::vector<double> paintDesktop(Display* display) {
    const int screen = DefaultScreen(display);
    Window root = RootWindow(display, screen);
    // 0xffffff fills the text half with white.
    std::vector<uint32_t> pixels(size_t(W) * H, 0xffffff);
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W / 2; ++x) {
            double v =
                0.5 + 0.3 * std::sin(x / 23.0) * std::cos(y / 17.0) + 0.1 * std::sin((x + 2 * y) / 5.0);
            auto c = [&](double shift) {
                // Red is the pattern shifted up by 0.1 and blue shifted down by 0.1, each with a
                // 0..10 term from x and y added.
                return uint32_t(std::clamp(255.0 * (v + shift) + double((x * 7 + y * 13) % 11), 0.0, 255.0));
            };
            pixels[size_t(y) * W + size_t(x)] = c(0.1) << 16 | c(0) << 8 | c(-0.1);
        }
    // The image points at the vector's memory. Clearing image->data below stops XDestroyImage from
    // freeing memory the vector owns.
    XImage* image = XCreateImage(display, DefaultVisual(display, screen), 24, ZPixmap, 0,
                                 reinterpret_cast<char*>(pixels.data()), W, H, 32, W * 4);
    GC gc = XCreateGC(display, root, 0, nullptr);
    XPutImage(display, root, gc, image, 0, 0, 0, 0, W, H);
    image->data = nullptr;
    XDestroyImage(image);
    XSetForeground(display, gc, BlackPixel(display, screen));
    const std::string line = "vivodo@host:~$ ls -la /usr/share/doc | grep -i x264 && make -j4 2>&1 | tail";
    // Text baselines run from 16 down to 1076 in steps of 14.
    for (int y = 16; y < H; y += 14)
        XDrawString(display, root, gc, W / 2 + 8, y, line.c_str(), int(line.size()));
    XFreeGC(display, gc);
    XSync(display, False);
    XImage* shot = XGetImage(display, root, 0, 0, W, H, AllPlanes, ZPixmap);
    std::vector<double> luma(size_t(W) * H);
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) {
            unsigned long p = XGetPixel(shot, x, y);
            // White maps to 16 + 219 = 235 and black to 16, the range of decoded luma.
            luma[size_t(y) * W + size_t(x)] =
                16 + 219.0 *
                         (0.2126 * double((p >> 16) & 0xff) + 0.7152 * double((p >> 8) & 0xff) +
                          0.0722 * double(p & 0xff)) /
                         255.0;
        }
    XDestroyImage(shot);
    return luma;
}

double psnr(const std::vector<double>& ref, const std::vector<uint8_t>& got) {
    double sum = 0;
    for (size_t i = 0; i < ref.size(); ++i)
        sum += (ref[i] - got[i]) * (ref[i] - got[i]);
    // The floor on the MSE makes identical pictures score about 138 dB instead of infinity.
    return 10 * std::log10(255.0 * 255.0 / std::max(sum / double(ref.size()), 1e-9));
}

// Mean SSIM over 8x8 blocks (no Gaussian window).
double ssim(const std::vector<double>& ref, const std::vector<uint8_t>& got) {
    const double c1 = 6.5025, c2 = 58.5225;
    double total = 0;
    int blocks = 0;
    for (int by = 0; by + 8 <= H; by += 8)
        for (int bx = 0; bx + 8 <= W; bx += 8) {
            double ma = 0, mb = 0, va = 0, vb = 0, cov = 0;
            for (int y = by; y < by + 8; ++y)
                for (int x = bx; x < bx + 8; ++x) {
                    ma += ref[size_t(y) * W + size_t(x)];
                    mb += got[size_t(y) * W + size_t(x)];
                }
            ma /= 64;
            mb /= 64;
            for (int y = by; y < by + 8; ++y)
                for (int x = bx; x < bx + 8; ++x) {
                    double a = ref[size_t(y) * W + size_t(x)] - ma, b = got[size_t(y) * W + size_t(x)] - mb;
                    va += a * a;
                    vb += b * b;
                    cov += a * b;
                }
            va /= 63;
            vb /= 63;
            cov /= 63;
            total += (2 * ma * mb + c1) * (2 * cov + c2) / ((ma * ma + mb * mb + c1) * (va + vb + c2));
            ++blocks;
        }
    return total / blocks;
}

// Returns one W*H luma plane per decoded picture.
std::vector<std::vector<uint8_t>> decode(const std::filesystem::path& stream) {
    return desktopbench::decodeLuma(stream, W, H);
}

using desktopbench::arg;
using desktopbench::unitSizes;

} // namespace

int main(int argc, char** argv) {
    const std::string helperPath =
        arg(argc, argv, "helper", VIVODO_BINARY_DIR "/Sources/vivodo-dorezo-mac/vivodo-dorezo-mac");
    const double seconds = std::stod(arg(argc, argv, "seconds", "3"));
    std::vector<std::string> qualities;
    {
        std::stringstream list(arg(argc, argv, "qualities", "auto,sharp"));
        for (std::string q; std::getline(list, q, ',');)
            qualities.push_back(q);
    }
    // A private Xvfb server keeps both captures on the same known desktop.
    auto xvfb = testsupport::Xvfb::start({"-screen", "0", "1920x1080x24"});
    if (!xvfb) {
        std::fprintf(stderr, "Xvfb did not start\n");
        return 1;
    }
    Display* display = XOpenDisplay(xvfb->display().c_str());
    if (!display) return 1;
    const auto screen = paintDesktop(display);
    const auto dir = std::filesystem::temp_directory_path() / ("vivodo-still-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);

    for (const auto& quality : qualities) {
        ScreenPlan::Ask ask;
        ask.quality = quality == "sharp" ? ScreenQuality::sharp : ScreenQuality::auto_;
        const auto plan = ScreenPlan::make(W, H, false, false, ask);
        std::printf("\n== %s: %lldx%lld %lld fps %lld kbps (limit %lld kbit/s)\n", quality.c_str(),
                    (long long)plan.width, (long long)plan.height, (long long)plan.fps, (long long)plan.kbps,
                    (long long)plan.kbps * 3 / 2);

        // The helper: key frame and three refinements.
        testsupport::Child helper({helperPath}, testsupport::Child::Env{{"DISPLAY", xvfb->display()}},
                                  std::vector<std::string>{"VANTLE_SCREEN_TEST_SOURCE"});
        // The quality the helper is started with is the one whose plan is printed above.
        helper.send(R"({"t":"start","quality":")" + quality + R"("})");
        std::vector<testsupport::Record> units;
        // Collects up to four kind-1 records. The first may take 30 s and each later one 3 s; a
        // timeout ends the loop with fewer.
        while (units.size() < 4) {
            // A refinement the encoder could not start before the next came is skipped.
            auto r = helper.nextOfKind(1, units.empty() ? 30s : 3s);
            if (!r) break;
            units.push_back(std::move(*r));
        }
        helper.closeInput();
        helper.wait(20s);
        // At least two units are needed for a wall time and a comparison.
        if (units.size() < 2) {
            std::printf("helper sent only %zu units\n", units.size());
            continue;
        }
        // The wall time runs from the first unit's arrival to the last one's.
        const double wall =
            std::chrono::duration<double>(units.back().arrived - units.front().arrived).count();
        {
            std::ofstream out(dir / "helper.h264", std::ios::binary);
            for (auto& u : units)
                out.write(reinterpret_cast<const char*>(u.payload.data()), std::streamsize(u.payload.size()));
        }
        auto frames = decode(dir / "helper.h264");
        size_t bytes = 0;
        double finalPsnr = 0;
        const char* names[] = {"key", "refine 1", "refine 2", "refine 3"};
        std::printf("helper     %-9s %8s %10s %7s %6s\n", "unit", "at ms", "bytes", "PSNR", "SSIM");
        for (size_t i = 0; i < units.size() && i < frames.size(); ++i) {
            bytes += units[i].payload.size();
            finalPsnr = psnr(screen, frames[i]);
            // Units after the first are named by index when flag bit 2 is set, and "picture"
            // otherwise. finalPsnr ends as the PSNR of the last unit decoded.
            std::printf("helper     %-9s %8.0f %10zu %7.2f %6.4f\n",
                        i == 0                 ? names[0]
                        : (units[i].flags & 2) ? names[std::min<size_t>(i, 3)]
                                               : "picture",
                        1000 * std::chrono::duration<double>(units[i].arrived - units[0].arrived).count(),
                        bytes, finalPsnr, ssim(screen, frames[i]));
        }
        // The sum of all units' bytes, in kbit, is shown beside the wall time they arrived within.
        std::printf("helper     peak one-second: %.0f kbit (all four units within %.2f s)\n",
                    double(bytes) * 8 / 1000, wall);

        // ffmpeg: the helper's x264 settings, then the plan's old floor and VBV.
        struct Variant {
            const char* name;
            bool floorAndVbv;
        } variants[] = {{"ffmpeg", false}, {"ffmpeg-old", true}};
        for (const auto& v : variants) {
            auto args = desktopbench::x11grabArguments(xvfb->display(), W, H, plan, v.floorAndVbv);
            args.insert(args.end(),
                        {"-t", std::to_string(seconds), "-f", "h264", (dir / "ffmpeg.h264").string()});
            testsupport::run(args, {{"DISPLAY", xvfb->display()}}, {}, 120s);
            std::ifstream in(dir / "ffmpeg.h264", std::ios::binary);
            std::vector<uint8_t> stream((std::istreambuf_iterator<char>(in)),
                                        std::istreambuf_iterator<char>());
            auto sizes = unitSizes(stream);
            auto decoded = decode(dir / "ffmpeg.h264");
            size_t total = 0, atWall = 0, reached = 0;
            double psnrAtWall = 0, ssimAtWall = 0, peak = 0;
            // The number of pictures ffmpeg had sent by the helper's wall time, counting the first
            // at 0 s. For example, 0.25 s at 30 fps gives ceil(7.5) + 1 = 9.
            const size_t wallFrames = size_t(std::ceil(wall * double(plan.fps))) + 1;
            for (size_t i = 0; i < decoded.size() && i < sizes.size(); ++i) {
                total += sizes[i];
                // Quality is measured at picture wallFrames, or at the last decoded picture if the
                // stream ended before it.
                double p = i + 1 == wallFrames || (i + 1 < wallFrames && i + 1 == decoded.size())
                               ? psnr(screen, decoded[i])
                               : 0;
                if (p > 0) {
                    psnrAtWall = p;
                    ssimAtWall = ssim(screen, decoded[i]);
                    atWall = total;
                }
                // Checks every third picture for the first one that matches the helper's final
                // PSNR, and keeps the bytes spent up to it.
                if (!reached && i % 3 == 0 && psnr(screen, decoded[i]) >= finalPsnr) reached = total;
            }
            // The peak is the largest sum of any fps consecutive picture sizes, which is one
            // second of pictures.
            for (size_t i = 0; i < sizes.size(); ++i) {
                double sum = 0;
                for (size_t j = i; j < sizes.size() && j < i + size_t(plan.fps); ++j)
                    sum += double(sizes[j]);
                peak = std::max(peak, sum);
            }
            std::printf("%-10s after %.2f s (%zu pictures): %zu bytes, %.2f dB, SSIM %.4f; peak one-second "
                        "%.0f kbit\n",
                        v.name, wall, wallFrames, atWall, psnrAtWall, ssimAtWall, peak * 8 / 1000);
            if (reached)
                std::printf("%-10s reached the helper's %.2f dB after %zu bytes: helper/ffmpeg bytes %.2f\n",
                            v.name, finalPsnr, reached, double(bytes) / double(reached));
            else
                std::printf("%-10s did not reach the helper's %.2f dB within %.1f s (%zu bytes)\n", v.name,
                            finalPsnr, seconds, total);
        }
    }
    XCloseDisplay(display);
    std::filesystem::remove_all(dir);
    return 0;
}
