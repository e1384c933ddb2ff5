// Refinement on a real (virtual) screen: the helper captures a still Xvfb desktop with a
// photo-like picture and lines of text, and each refinement unit brings the decoded
// stream closer to the screen's own pixels.
#include "Support/Child.hpp"
#include "Support/Run.hpp"
#include "Support/Xvfb.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <unistd.h>

// Last: Xlib's macros (None, Bool, Status) would break the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace {

using namespace std::chrono_literals;
using testsupport::Child;
using testsupport::Record;

constexpr uint8_t video = 1, keyFlag = 1, refineFlag = 2;
constexpr int W = 1280, H = 720;

// Paints the root window: a smooth picture with fine texture on the left, black text on
// white on the right. Returns the screen's luma as the helper's BT.709 video-range
// conversion would give it.
std::vector<double> paintDesktop(Display* display) {
    const int screen = DefaultScreen(display);
    Window root = RootWindow(display, screen);
    Visual* visual = DefaultVisual(display, screen);
    std::vector<uint32_t> pixels(size_t(W) * H, 0xffffff);
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W / 2; ++x) {
            double v =
                0.5 + 0.3 * std::sin(x / 23.0) * std::cos(y / 17.0) + 0.1 * std::sin((x + 2 * y) / 5.0);
            auto c = [&](double shift) {
                return uint32_t(std::clamp(255.0 * (v + shift) + double((x * 7 + y * 13) % 11), 0.0, 255.0));
            };
            pixels[size_t(y) * W + size_t(x)] = c(0.1) << 16 | c(0) << 8 | c(-0.1);
        }
    XImage* image = XCreateImage(display, visual, 24, ZPixmap, 0, reinterpret_cast<char*>(pixels.data()), W,
                                 H, 32, W * 4);
    GC gc = XCreateGC(display, root, 0, nullptr);
    XPutImage(display, root, gc, image, 0, 0, 0, 0, W, H);
    image->data = nullptr; // the vector owns the pixels
    XDestroyImage(image);
    XSetForeground(display, gc, BlackPixel(display, screen));
    const std::string line = "The quick brown fox jumps over the lazy dog 0123456789 {}[]()<>";
    for (int y = 20; y < H; y += 14)
        XDrawString(display, root, gc, W / 2 + 8, y, line.c_str(), int(line.size()));
    XFreeGC(display, gc);
    XSync(display, False);

    XImage* shot = XGetImage(display, root, 0, 0, W, H, AllPlanes, ZPixmap);
    std::vector<double> luma(size_t(W) * H);
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) {
            unsigned long p = XGetPixel(shot, x, y);
            double r = double((p >> 16) & 0xff), g = double((p >> 8) & 0xff), b = double(p & 0xff);
            luma[size_t(y) * W + size_t(x)] = 16 + 219.0 * (0.2126 * r + 0.7152 * g + 0.0722 * b) / 255.0;
        }
    XDestroyImage(shot);
    return luma;
}

double psnr(const std::vector<double>& reference, const std::vector<uint8_t>& decoded) {
    double sum = 0;
    for (size_t i = 0; i < reference.size(); ++i) {
        double d = reference[i] - double(decoded[i]);
        sum += d * d;
    }
    return 10 * std::log10(255.0 * 255.0 / std::max(sum / double(reference.size()), 1e-9));
}

// Each unit decoded on its own picture (no frame dropped or repeated).
std::vector<std::vector<uint8_t>> decodeLuma(const std::vector<Record>& units) {
    auto dir = std::filesystem::temp_directory_path() / ("vivodo-refine-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    auto stream = dir / "stream.h264", luma = dir / "luma.raw";
    {
        std::ofstream out(stream, std::ios::binary);
        for (const auto& u : units)
            out.write(reinterpret_cast<const char*>(u.payload.data()), std::streamsize(u.payload.size()));
    }
    auto result =
        testsupport::run({"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "h264", "-i", stream.string(),
                          "-fps_mode", "passthrough", "-f", "rawvideo", "-pix_fmt", "yuv420p", luma.string()},
                         {}, {}, 120s);
    EXPECT_EQ(result.status, 0) << result.err;
    std::vector<std::vector<uint8_t>> frames;
    std::ifstream in(luma, std::ios::binary);
    // Planar 4:2:0 as decoded (video range, unlike "gray"); the luma plane comes first.
    std::vector<uint8_t> frame(size_t(W) * H * 3 / 2);
    while (in.read(reinterpret_cast<char*>(frame.data()), std::streamsize(frame.size())))
        frames.emplace_back(frame.begin(), frame.begin() + W * H);
    std::filesystem::remove_all(dir);
    return frames;
}

TEST(RefinementQuality, EachRefinementOfAStillDesktopComesCloserToTheScreen) {
    auto xvfb = testsupport::Xvfb::start();
    ASSERT_TRUE(xvfb) << "Xvfb is installed by scripts/setup";
    Display* display = XOpenDisplay(xvfb->display().c_str());
    ASSERT_TRUE(display);
    const auto screen = paintDesktop(display);

    Child helper({VIVODO_HELPER_PATH}, Child::Env{{"DISPLAY", xvfb->display()}},
                 std::vector<std::string>{"VANTLE_SCREEN_TEST_SOURCE"});
    helper.send(R"({"t":"start","quality":"sharp"})");
    // The key frame and, the screen being still, its three refinements; an encoder that
    // falls behind (a slow sanitizer build) may skip a refinement for the next one.
    std::vector<Record> units;
    auto first = helper.nextOfKind(video, 30s);
    ASSERT_TRUE(first) << helper.errorText();
    units.push_back(std::move(*first));
    while (units.size() < 4) {
        auto r = helper.nextOfKind(video, 3s);
        if (!r) break;
        units.push_back(std::move(*r));
    }
    ASSERT_GE(units.size(), 2u) << "no refinement came";
    helper.closeInput();
    EXPECT_EQ(helper.wait(20s), 0);
    XCloseDisplay(display);

    EXPECT_TRUE(units[0].flags & keyFlag);
    for (size_t i = 1; i < units.size(); ++i)
        EXPECT_EQ(units[i].flags, refineFlag) << "unit " << i;
    auto frames = decodeLuma(units);
    ASSERT_EQ(frames.size(), units.size());
    std::vector<double> quality;
    for (const auto& f : frames)
        quality.push_back(psnr(screen, f));
    for (size_t i = 1; i < quality.size(); ++i)
        EXPECT_GE(quality[i], quality[i - 1]) << "refinement " << i << " went away from the screen";
    EXPECT_GE(quality.back(), 45.0) << "after the last refinement; by unit: "
                                    << testing::PrintToString(quality);
}

} // namespace
