// Picture quality on a real (virtual) screen: the helper captures a still Xvfb desktop
// with a photo-like picture and lines of text, and each refinement unit brings the decoded
// stream closer to the screen's own pixels; a screen under a hail of small changes is
// shown whole, nothing left behind where the encoder was told nothing changed.
#include "Support/Child.hpp"
#include "Support/Run.hpp"
#include "Support/Xvfb.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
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

// The screen's luma as the helper's BT.709 video-range conversion would give it.
std::vector<double> screenLuma(Display* display) {
    XImage* shot = XGetImage(display, DefaultRootWindow(display), 0, 0, W, H, AllPlanes, ZPixmap);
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

// Paints the root window: a smooth picture with fine texture on the left, black text on
// white on the right. Returns the screen's luma.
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
    return screenLuma(display);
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
    quality.reserve(frames.size());
    for (const auto& f : frames)
        quality.push_back(psnr(screen, f));
    for (size_t i = 1; i < quality.size(); ++i)
        EXPECT_GE(quality[i], quality[i - 1]) << "refinement " << i << " went away from the screen";
    EXPECT_GE(quality.back(), 45.0) << "after the last refinement; by unit: "
                                    << testing::PrintToString(quality);
}

TEST(ChangedAreas, AHailOfSmallChangesIsShownWholeNothingLeftBehind) {
    // The helper tells x264 which macroblocks did not change; a change it missed (drawn
    // between taking the damage and grabbing, say) would stay on the viewer's screen as a
    // block of the old picture until the next refinement. So: thousands of small grey
    // tiles as fast as the server takes them, then the last ordinary picture, before
    // any refinement, must show the final screen in every block.
    auto xvfb = testsupport::Xvfb::start();
    ASSERT_TRUE(xvfb) << "Xvfb is installed by scripts/setup";
    Display* display = XOpenDisplay(xvfb->display().c_str());
    ASSERT_TRUE(display);
    const Window root = DefaultRootWindow(display);
    GC gc = XCreateGC(display, root, 0, nullptr);
    XSetForeground(display, gc, 0x404040);
    XFillRectangle(display, root, gc, 0, 0, W, H);
    XSync(display, False);

    Child helper({VIVODO_HELPER_PATH}, Child::Env{{"DISPLAY", xvfb->display()}},
                 std::vector<std::string>{"VANTLE_SCREEN_TEST_SOURCE"});
    helper.send(R"({"t":"start","quality":"auto"})");
    std::vector<Record> units;
    auto first = helper.nextOfKind(video, 30s);
    ASSERT_TRUE(first) << helper.errorText();
    units.push_back(std::move(*first));

    std::mt19937 random(5);
    const auto until = std::chrono::steady_clock::now() + 1500ms;
    int painted = 0;
    // Flat tiles in far-apart greys: a right tile is cheap to code exactly, and an old
    // one left standing differs from the new by many steps.
    const unsigned long greys[] = {0x000000, 0x303030, 0x606060, 0x909090, 0xc0c0c0, 0xf0f0f0};
    for (; std::chrono::steady_clock::now() < until; ++painted) {
        XSetForeground(display, gc, greys[random() % std::size(greys)]);
        XFillRectangle(display, root, gc, int(random() % (W / 32)) * 32, int(random() % (H / 32)) * 32, 32,
                       32);
        XSync(display, False);
    }
    const auto finalScreen = screenLuma(display);
    XFreeGC(display, gc);
    XCloseDisplay(display);

    // Until the stream falls quiet: the last picture of the final screen and its
    // refinements have come (a slow capture may also have been refined mid-painting).
    while (auto r = helper.nextOfKind(video, 3s))
        units.push_back(std::move(*r));
    size_t lastOrdinary = 0;
    for (size_t i = 0; i < units.size(); ++i)
        if (!(units[i].flags & refineFlag)) lastOrdinary = i;
    helper.closeInput();
    EXPECT_EQ(helper.wait(20s), 0);
    ASSERT_GT(lastOrdinary, 0u) << "no picture while painting";

    auto frames = decodeLuma(units);
    ASSERT_EQ(frames.size(), units.size());
    const auto& shown = frames[lastOrdinary];
    // Per 16x16 block: a right block is off by a few steps of coding error at most, a
    // block left behind by a whole step between greys (about 40).
    int wrong = 0;
    double worst = 0;
    for (int by = 0; by < H / 16; ++by)
        for (int bx = 0; bx < W / 16; ++bx) {
            double sum = 0;
            for (int y = by * 16; y < by * 16 + 16; ++y)
                for (int x = bx * 16; x < bx * 16 + 16; ++x)
                    sum +=
                        std::abs(finalScreen[size_t(y) * W + size_t(x)] - shown[size_t(y) * W + size_t(x)]);
            worst = std::max(worst, sum / 256);
            wrong += sum / 256 > 12;
        }
    EXPECT_EQ(wrong, 0) << "blocks unlike the final screen after " << painted << " tiles in " << lastOrdinary
                        << " pictures; worst mean difference " << worst;
}

} // namespace
