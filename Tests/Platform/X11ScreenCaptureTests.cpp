/*
 * Tests the BGRA to NV12 converter against exact BT.709 arithmetic, and tests the X11 screen
 * capture against private Xvfb servers. The converter tests compare bytes three ways: with values
 * computed in doubles, across instruction-set paths, and between a partial conversion and a whole
 * one. Each capture test starts a server through the fixture, paints it with XvfbScreen, lists the
 * shareable content and starts a stream whose output and delegate is a Recorder. It then waits for
 * numbered pictures or errors with deadlines. `await` turns any stream operation that takes a
 * completion handler into a bounded wait on a future.
 */
#include "Platform/Dispatch.hpp"
#include "Platform/DisplayServices.hpp"
#include "Platform/ScreenCapture.hpp"
#include "Platform/linux/Nv12Converter.hpp"
#include "Support/Xvfb.hpp"
#include "XvfbScreen.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <future>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using platform::CaptureError;
using platform::CaptureSample;
using platform::CaptureStream;
using platform::PixelBuffer;
using platform::Queue;
using platform::StreamConfiguration;
using testsupport::Xvfb;
using testsupport::XvfbScreen;

// Long enough for any real delivery under a loaded machine; a still screen must stay
// silent at least this long.
constexpr auto deadline = 10s;
// How long a test waits before it concludes that no picture came; a negative check can only ever
// be bounded, so a late picture escapes it.
constexpr auto stillWait = 300ms;

// BT.709 video-range values of an RGB colour, computed the slow exact way.
struct Ycc {
    // Kept unrounded, so that the converter's bytes are compared with exact values and not with a
    // second rounding.
    double y, cb, cr;
};
// Splits 0xRRGGBB into r, g and b, then scales luma to 16..235 and the colour differences to
// 16..240 around 128. White gives 235, 128, 128 and black gives 16, 128, 128. Pure red gives luma
// 54.213, so Y is 62.56, Cb is 102.34 and Cr is 128 + 224 · 200.787 / 401.574 = 240.
Ycc bt709(uint32_t rgb) {
    const double r = (rgb >> 16) & 0xff, g = (rgb >> 8) & 0xff, b = rgb & 0xff;
    const double luma = 0.2126 * r + 0.7152 * g + 0.0722 * b;
    return {16 + 219 * luma / 255, 128 + 224 * (b - luma) / (1.8556 * 255),
            128 + 224 * (r - luma) / (1.5748 * 255)};
}

// The luma and chroma of a buffer at one pixel.
Ycc at(PixelBuffer& buffer, int x, int y) {
    buffer.lockBaseAddress(platform::LockFlags::readOnly);
    const uint8_t* luma = buffer.baseAddress(0) + y * buffer.bytesPerRow(0) + x;
    // NV12 keeps one luma byte per pixel in plane 0 and interleaved Cb, Cr pairs at half
    // resolution in plane 1. Pixel (5, 3) therefore reads chroma row 1 at bytes 4 and 5. No bounds
    // are checked, so callers must pass coordinates inside the buffer.
    const uint8_t* chroma = buffer.baseAddress(1) + (y / 2) * buffer.bytesPerRow(1) + (x / 2) * 2;
    Ycc value{double(*luma), double(chroma[0]), double(chroma[1])};
    buffer.unlockBaseAddress(platform::LockFlags::readOnly);
    return value;
}

// libyuv's bilinear scaling of 32-bit pixels weighs its taps to 127/128, so a picture
// scaled by an uneven ratio comes out up to two steps darker; the conversion itself is
// within one (see the converter test). Any error of matrix or range is far larger.
void expectColour(PixelBuffer& buffer, int x, int y, uint32_t rgb) {
    const Ycc got = at(buffer, x, y), want = bt709(rgb);
    // The trace adds the colour, in hex, and the position to the failure message of each of the
    // three checks below.
    SCOPED_TRACE(::testing::Message() << "colour " << std::hex << rgb << std::dec << " at " << x << "," << y);
    EXPECT_NEAR(got.y, want.y, 2.5);
    EXPECT_NEAR(got.cb, want.cb, 2.5);
    EXPECT_NEAR(got.cr, want.cr, 2.5);
}

// Each luma byte must be within one step of the exact value, and each chroma pair within one step
// of its block's mean. No byte past a row's visible width may be written.
TEST(Nv12Converter, MatchesTheExactBt709ValuesOnEveryPixelAndBlock) {
    // Random pixels on odd sizes, wide enough for the vector paths (32 and 16 pixels a step,
    // 53 = 32 + 16 + 5) and the scalar tail.
    std::mt19937 random(7);
    for (auto [width, height] : {std::pair{37, 5}, std::pair{16, 2}, std::pair{1, 1}, std::pair{64, 33},
                                 std::pair{53, 3}, std::pair{101, 7}}) {
        SCOPED_TRACE(::testing::Message() << width << "x" << height);
        // Each source row carries 12 spare bytes, so a converter that assumed packed rows would
        // read the wrong pixels from the second row on.
        const int stride = width * 4 + 12;
        std::vector<uint8_t> bgra(static_cast<size_t>(stride) * height);
        for (auto& byte : bgra)
            byte = static_cast<uint8_t>(random());
        // Chroma sizes round up. A 37 x 5 picture has 19 chroma pairs per row and 3 chroma rows,
        // and the last chroma row comes from a single picture row.
        const int chromaWidth = (width + 1) / 2, chromaHeight = (height + 1) / 2;
        // Both destination strides have spare bytes, and the 0xee fill marks the bytes the
        // converter must leave alone.
        const int lumaStride = width + 3, chromaStride = chromaWidth * 2 + 5;
        std::vector<uint8_t> luma(static_cast<size_t>(lumaStride) * height, 0xee);
        std::vector<uint8_t> chroma(static_cast<size_t>(chromaStride) * chromaHeight, 0xee);
        platform::x11::bgraToNv12Bt709(bgra.data(), stride, width, height, luma.data(), lumaStride,
                                       chroma.data(), chromaStride);
        auto rgbAt = [&](int x, int y) {
            const uint8_t* p = &bgra[static_cast<size_t>(y) * stride + x * 4];
            // Bytes are stored blue, green, red, alpha, so p[2] is red; alpha plays no part in the
            // colour.
            return uint32_t(p[2]) << 16 | uint32_t(p[1]) << 8 | p[0];
        };
        // Misses are counted and checked once per size, so one bad path gives a single failure
        // rather than thousands.
        int misses = 0;
        for (int y = 0; y < height; ++y) {
            for (int x = 0; x < width; ++x)
                misses +=
                    std::abs(luma[static_cast<size_t>(y) * lumaStride + x] - bt709(rgbAt(x, y)).y) > 1.0;
            // The first byte past the row's visible luma must still hold the fill.
            EXPECT_EQ(luma[static_cast<size_t>(y) * lumaStride + width], 0xee) << "padding written";
        }
        for (int cy = 0; cy < chromaHeight; ++cy) {
            for (int cx = 0; cx < chromaWidth; ++cx) {
                // The mean colour of the block, clipped at the picture's edges.
                double cb = 0, cr = 0;
                int n = 0;
                // The block is clipped to the picture, and n counts the pixels actually summed. In
                // 37 x 5 the bottom-right block covers only pixel (36, 4), so n is 1.
                for (int y = 2 * cy; y < std::min(2 * cy + 2, height); ++y)
                    for (int x = 2 * cx; x < std::min(2 * cx + 2, width); ++x, ++n) {
                        cb += bt709(rgbAt(x, y)).cb;
                        cr += bt709(rgbAt(x, y)).cr;
                    }
                const uint8_t* pair = &chroma[static_cast<size_t>(cy) * chromaStride + cx * 2];
                // Cb and Cr are affine in r, g and b, so the mean of the per-pixel values equals
                // the value of the block's mean colour.
                misses += std::abs(pair[0] - cb / n) > 1.0;
                misses += std::abs(pair[1] - cr / n) > 1.0;
            }
            // The byte just past the row's last chroma pair must still hold the fill.
            EXPECT_EQ(chroma[static_cast<size_t>(cy) * chromaStride + chromaWidth * 2], 0xee)
                << "padding written";
        }
        EXPECT_EQ(misses, 0);
    }
}

// The SIMD paths must give exactly the scalar path's bytes, with no tolerance at all, padding
// included.
TEST(Nv12Converter, EveryInstructionSetGivesTheBytesOfTheScalarArithmetic) {
    // Black and white pixels among the random ones reach the largest sums and products.
    std::mt19937 random(11);
    // Paths beyond what this machine supports are skipped below. The skip relies on the enum
    // ordering scalar, sse2, avx2 for the `>` comparison.
    const auto widest = platform::x11::widestNv12Path();
    // 53 and 101 leave scalar tails; 96 is a whole number of 32-pixel steps, so it has no tail.
    for (auto size : {std::pair{53, 3}, std::pair{101, 7}, std::pair{96, 4}}) {
        const int width = size.first, height = size.second; // named, so the lambda can capture them
        const int stride = width * 4 + 12;
        std::vector<uint8_t> bgra(static_cast<size_t>(stride) * height);
        // Every pixel is written whole. The buffer length is a multiple of 4 because the stride
        // is.
        for (size_t i = 0; i + 4 <= bgra.size(); i += 4) {
            // A quarter of the pixels are white, a quarter black and half random.
            const uint32_t choice = random() % 4, pixel = choice == 0   ? 0xffffffff
                                                          : choice == 1 ? 0
                                                                        : random();
            std::memcpy(&bgra[i], &pixel, 4);
        }
        const int lumaStride = width + 3, chromaStride = (width + 1) / 2 * 2 + 5;
        auto convert = [&](platform::x11::Nv12Path path) {
            // Luma and chroma share one vector, with chroma right after luma. The whole vector is
            // compared, so padding bytes must match as well.
            std::vector<uint8_t> planes(static_cast<size_t>(lumaStride) * height +
                                            static_cast<size_t>(chromaStride) * ((height + 1) / 2),
                                        0xee);
            platform::x11::bgraToNv12Bt709(bgra.data(), stride, width, height, planes.data(), lumaStride,
                                           planes.data() + static_cast<size_t>(lumaStride) * height,
                                           chromaStride, path);
            return planes;
        };
        const auto scalar = convert(platform::x11::Nv12Path::scalar);
        for (auto path : {platform::x11::Nv12Path::sse2, platform::x11::Nv12Path::avx2}) {
            if (path > widest) continue;
            // The path's number in the message shows which instruction set differs.
            EXPECT_EQ(convert(path), scalar) << width << "x" << height << ", path " << static_cast<int>(path);
        }
    }
}

TEST(Nv12Converter, ConvertingOnlyTheChangedRectanglesGivesTheBytesOfAWholeConversion) {
    // Odd sides and odd rectangles: every chroma block that a change touches must come
    // out as a whole conversion would make it, and everything else as it was.
    using Rect = platform::PictureChanges::Rect;
    // The cases are: one odd rectangle inside the picture; overlapping rectangles, one of them
    // reaching the right edge (50 + 51 = 101), plus the bottom-right pixel; rectangles partly
    // outside the picture, which must be clipped; and no change at all.
    const std::vector<std::vector<Rect>> cases = {
        {{33, 7, 5, 3}},
        {{0, 0, 101, 1}, {40, 10, 30, 20}, {50, 15, 51, 22}, {100, 36, 1, 1}},
        {{-5, -5, 20, 20}, {90, 30, 40, 40}},
        {},
    };
    const int width = 101, height = 37, stride = width * 4 + 8;
    // The pool hands out 101 x 37 buffers in 420v, the NV12 layout that `at` reads.
    auto pool = platform::makeMemoryPixelBuffers()->createPool({platform::pixelFormat420v, width, height});
    std::mt19937 random(11);
    // Collects only the visible bytes of each plane. That is the width in luma and twice the plane
    // width in chroma, because of the pairs, so row padding inside the buffer never enters the
    // comparison.
    auto bytesOf = [&](PixelBuffer& buffer) {
        buffer.lockBaseAddress(platform::LockFlags::readOnly);
        std::vector<uint8_t> bytes;
        for (size_t plane = 0; plane < 2; ++plane)
            for (int64_t y = 0; y < buffer.planeHeight(plane); ++y) {
                const uint8_t* row = buffer.baseAddress(plane) + y * buffer.bytesPerRow(plane);
                bytes.insert(bytes.end(), row, row + buffer.planeWidth(plane) * int64_t(plane + 1));
            }
        buffer.unlockBaseAddress(platform::LockFlags::readOnly);
        return bytes;
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(i);
        // Every byte of `before` is random, alpha included.
        std::vector<uint8_t> before(size_t(stride) * height), after;
        for (auto& byte : before)
            byte = uint8_t(random());
        after = before;
        // Only the colour bytes of pixels inside the clipped rectangles change; alpha keeps its
        // old value.
        for (const auto& r : cases[i])
            for (int y = std::max(r.y, 0); y < std::min(r.y + r.height, height); ++y)
                for (int x = std::max(r.x, 0); x < std::min(r.x + r.width, width); ++x)
                    for (int c = 0; c < 3; ++c)
                        after[size_t(y) * stride + size_t(x) * 4 + size_t(c)] = uint8_t(random());
        platform::x11::Nv12Converter converter;
        auto previous = pool->createPixelBuffer(), partly = pool->createPixelBuffer(),
             whole = pool->createPixelBuffer();
        // `previous` holds the old picture. The partial conversion copies from it and converts
        // only the blocks the rectangles touch.
        ASSERT_TRUE(converter.convert(before.data(), stride, width, height, *previous));
        ASSERT_TRUE(
            converter.convert(after.data(), stride, width, height, *partly, previous.get(), &cases[i]));
        ASSERT_TRUE(converter.convert(after.data(), stride, width, height, *whole));
        EXPECT_EQ(bytesOf(*partly), bytesOf(*whole));
    }
}

// Collects what a stream hands out; waits with deadlines.
class Recorder final : public platform::StreamOutput, public platform::StreamDelegate {
  public:
    // Runs on the serial `samples` queue. A wrong type or an invalid sample is a test failure, but
    // the sample is still handled.
    void streamDidOutputSampleBuffer(CaptureStream&, const CaptureSample& sample,
                                     platform::StreamOutputType type) override {
        std::lock_guard lock(mutex_);
        EXPECT_EQ(type, platform::StreamOutputType::screen);
        EXPECT_TRUE(sample.valid);
        // Only complete samples carry a picture; anything else is dropped by the helper.
        if (sample.frameStatus.value_or(platform::frameStatus::complete) != platform::frameStatus::complete)
            return;
        // A complete sample without a buffer carries no picture to keep.
        if (!sample.imageBuffer) return;
        // Holding the buffer here keeps it out of the stream's hands until `release`.
        pictures_.push_back(sample.imageBuffer);
        changed_.notify_all();
    }
    // Errors are kept in order; `error` reports only the first.
    void streamDidStopWithError(CaptureStream&, const CaptureError& error) override {
        std::lock_guard lock(mutex_);
        errors_.push_back(error);
        changed_.notify_all();
    }

    // The picture number `n` (from 0), once it has come; null when it has not in time.
    std::shared_ptr<PixelBuffer> picture(size_t n, std::chrono::milliseconds wait = deadline) {
        std::unique_lock lock(mutex_);
        // The predicate makes the wait survive spurious wakeups. `n` counts from 0, so picture(1)
        // waits for a second picture.
        if (!changed_.wait_for(lock, wait, [&] { return pictures_.size() > n; })) return nullptr;
        return pictures_[n];
    }
    size_t count() {
        std::lock_guard lock(mutex_);
        return pictures_.size();
    }
    // Lets go of the pictures kept so far (their buffers go back to the stream).
    void release() {
        // Pointers are reset but the slots stay. `count` and the numbering therefore go on, and
        // picture(n) for an earlier n then gives null.
        std::lock_guard lock(mutex_);
        for (auto& picture : pictures_)
            picture.reset();
    }
    std::optional<CaptureError> error(std::chrono::milliseconds wait = deadline) {
        std::unique_lock lock(mutex_);
        if (!changed_.wait_for(lock, wait, [&] { return !errors_.empty(); })) return std::nullopt;
        return errors_.front();
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::shared_ptr<PixelBuffer>> pictures_;
    std::vector<CaptureError> errors_;
};

// Calls a stream operation and waits for its completion.
template <class Operation> std::optional<std::optional<CaptureError>> await(Operation operation) {
    // The promise lives in a shared pointer, so a completion that arrives after the deadline still
    // has a live promise to set.
    auto done = std::make_shared<std::promise<std::optional<CaptureError>>>();
    auto result = done->get_future();
    operation([done](std::optional<CaptureError> error) { done->set_value(std::move(error)); });
    // The outer optional is empty when no completion came in time. The inner one is the error and
    // is empty on success, so callers assert the outer and expect the inner to be false.
    if (result.wait_for(deadline) != std::future_status::ready) return std::nullopt;
    return result.get();
}

class X11ScreenCapture : public ::testing::Test {
  protected:
    // GTEST_SKIP and ASSERT here return only from this helper, so callers check IsSkipped or
    // HasFatalFailure before going on.
    void startServer(std::vector<std::string> arguments = {}) {
        if (!Xvfb::available()) GTEST_SKIP() << "Xvfb is not installed";
        server = Xvfb::start(std::move(arguments));
        ASSERT_TRUE(server) << "Xvfb did not start";
        // A second connection to the same display, which the test uses to paint and to name
        // monitors.
        screen.emplace(server->display());
        ASSERT_TRUE(screen->connected());
        capture = platform::makeLinuxScreenCapture(server->display());
    }

    platform::ShareableContent content() {
        std::promise<platform::ShareableContent> listed;
        auto result = listed.get_future();
        capture->getShareableContent(false, true, [&](auto content, auto error) {
            EXPECT_FALSE(error);
            listed.set_value(content.value_or(platform::ShareableContent{}));
        });
        EXPECT_EQ(result.wait_for(deadline), std::future_status::ready);
        return result.get();
    }

    // A running stream of `display` at `width` x `height`, a picture every `interval` at
    // most (1/60 s unless given, in milliseconds).
    std::shared_ptr<CaptureStream> start(platform::CaptureDisplay display, int64_t width, int64_t height,
                                         int64_t queueDepth = 5, int64_t intervalMs = 0) {
        StreamConfiguration configuration;
        configuration.width = width;
        configuration.height = height;
        // An interval of 0 means 1/60 s; 1500 becomes 1500/1000 s.
        configuration.minimumFrameInterval =
            intervalMs ? platform::MediaTime::make(intervalMs, 1000) : platform::MediaTime::make(1, 60);
        configuration.showsCursor = false;
        configuration.queueDepth = queueDepth;
        auto stream = capture->makeStream(platform::ContentFilter{display}, configuration, recorder);
        // The call returns an error when it fails, so false means the output was added. The
        // recorder serves as both output and delegate.
        EXPECT_FALSE(stream->addStreamOutput(recorder, platform::StreamOutputType::screen, samples));
        auto started = await([&](auto done) { stream->startCapture(done); });
        EXPECT_TRUE(started) << "start did not complete";
        // The inner error is dereferenced only when the start completed.
        if (started) {
            EXPECT_FALSE(*started) << (*started)->localizedDescription;
        }
        return stream;
    }

    // The whole screen black and a running stream of it at its own size; null when there
    // is none (the test is then skipped or has failed).
    std::shared_ptr<CaptureStream> streamOfBlackScreen(std::vector<std::string> arguments = {}) {
        startServer(std::move(arguments));
        if (IsSkipped() || HasFatalFailure()) return nullptr;
        // The screen is painted black so that the first picture has known content. This relies on
        // the default Xvfb screen being 1280 x 720, which the sizes test checks.
        screen->fill(0, 0, 1280, 720, 0x000000);
        auto listed = content();
        if (listed.displays.size() != 1) {
            ADD_FAILURE() << listed.displays.size() << " displays instead of one";
            return nullptr;
        }
        return start(listed.displays[0], 1280, 720);
    }

    // Each test starts its own server; `screen` and `capture` both point at that server's display.
    std::optional<Xvfb> server;
    std::optional<XvfbScreen> screen;
    std::shared_ptr<platform::ScreenCapture> capture;
    std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
    // A serial queue delivers samples one at a time and in order.
    std::shared_ptr<Queue> samples = Queue::serial("test.samples");
};

// Colour patches on black, 200 x 200 pixels each on the 1280 x 720 screen.
struct Patch {
    int x, y;
    uint32_t rgb;
};
// Patch centres lie 100 pixels in from each corner. The second row ends at y 600 and x 720.
const std::vector<Patch> patches = {
    {40, 40, 0xffffff},   {280, 40, 0xff0000}, {520, 40, 0x00ff00},  {760, 40, 0x0000ff},
    {1000, 40, 0x808080}, {40, 400, 0xffff00}, {280, 400, 0x00ffff}, {520, 400, 0xff00ff},
};

class X11ScreenCaptureSizes : public X11ScreenCapture,
                              public ::testing::WithParamInterface<std::pair<int, int>> {};

TEST_P(X11ScreenCaptureSizes, DeliversTheScreenInBt709VideoRangeAtTheStreamSize) {
    startServer();
    if (IsSkipped()) return;
    screen->fill(0, 0, 1280, 720, 0x000000);
    for (const auto& patch : patches)
        screen->fill(patch.x, patch.y, 200, 200, patch.rgb);
    auto listed = content();
    ASSERT_EQ(listed.displays.size(), 1u);
    // The listed display's ID must agree with the main display ID reported by the display
    // services.
    EXPECT_EQ(listed.displays[0].displayID,
              platform::makeLinuxDisplayServices(server->display())->mainDisplayID());
    EXPECT_EQ(listed.displays[0].width, 1280);
    EXPECT_EQ(listed.displays[0].height, 720);

    const int width = GetParam().first, height = GetParam().second;
    auto stream = start(listed.displays[0], width, height);
    auto picture = recorder->picture(0);
    ASSERT_TRUE(picture) << "no picture";
    EXPECT_EQ(picture->pixelFormat(), platform::pixelFormat420v);
    EXPECT_EQ(picture->width(), width);
    EXPECT_EQ(picture->height(), height);
    // Integer division maps screen points to stream points. At 427 x 241 the centre (140, 140)
    // becomes (46, 46).
    auto scaled = [&](int x, int y) { return std::pair{x * width / 1280, y * height / 720}; };
    for (const auto& patch : patches) {
        auto [x, y] = scaled(patch.x + 100, patch.y + 100);
        expectColour(*picture, x, y, patch.rgb);
    }
    // (1100, 600) lies outside every patch, so it must come out black.
    auto [x, y] = scaled(1100, 600);
    expectColour(*picture, x, y, 0x000000);
    EXPECT_TRUE(await([&](auto done) { stream->stopCapture(done); })) << "stop did not complete";
}

// The sizes cover the native size, an exact half and 427 x 241, an uneven ratio where bilinear
// scaling darkens by up to two steps.
INSTANTIATE_TEST_SUITE_P(X11ScreenCapture, X11ScreenCaptureSizes,
                         ::testing::Values(std::pair{1280, 720}, std::pair{640, 360}, std::pair{427, 241}),
                         [](const auto& info) {
                             // Names such as 1280x720; parameterised test names may contain only
                             // letters, digits and underscores.
                             return std::to_string(info.param.first) + "x" +
                                    std::to_string(info.param.second);
                         });

TEST_F(X11ScreenCapture, AStillScreenGivesNoNewPictureAndAChangeGivesOne) {
    auto stream = streamOfBlackScreen();
    if (!stream) return;
    ASSERT_TRUE(recorder->picture(0));
    // The first picture is taken; nothing else on screen changes.
    EXPECT_FALSE(recorder->picture(1, stillWait)) << "a picture of an unchanged screen";

    // Painting the same colour again is a redraw, not a change.
    screen->fill(0, 0, 1280, 720, 0x000000);
    EXPECT_FALSE(recorder->picture(1, stillWait)) << "a picture after a redraw that changed nothing";

    screen->fill(600, 300, 80, 80, 0xffffff);
    auto changed = recorder->picture(1);
    ASSERT_TRUE(changed) << "no picture after a change";
    // (640, 340) is the centre of the 80 x 80 white square; (100, 100) lies outside it.
    expectColour(*changed, 640, 340, 0xffffff);
    expectColour(*changed, 100, 100, 0x000000);

    ASSERT_TRUE(await([&](auto done) { stream->stopCapture(done); })) << "stop did not complete";
    // Picture number `seen` is the next one. It must not come while the stream is stopped.
    const size_t seen = recorder->count();
    screen->fill(0, 0, 100, 100, 0xff0000);
    EXPECT_FALSE(recorder->picture(seen, stillWait)) << "a picture after stop";

    // The stream starts again after a stop, with a picture of the screen as it is now;
    // a second start while it runs is refused.
    auto restarted = await([&](auto done) { stream->startCapture(done); });
    ASSERT_TRUE(restarted);
    EXPECT_FALSE(*restarted);
    // The first picture after the restart is numbered `seen`.
    auto again = recorder->picture(seen);
    ASSERT_TRUE(again) << "no picture after the restart";
    // The red square was painted while the stream was stopped, so it shows that the restart
    // grabbed the screen afresh.
    expectColour(*again, 50, 50, 0xff0000);
    auto twice = await([&](auto done) { stream->startCapture(done); });
    ASSERT_TRUE(twice);
    // A second start of a running stream must complete with an error.
    EXPECT_TRUE(*twice) << "a second start of a running stream";
    EXPECT_TRUE(await([&](auto done) { stream->stopCapture(done); }));
}

// A server without shared memory (a remote one) is read through image requests, and one
// without damage reports by comparing grabs at the frame rate: changes come through all
// the same, and a still screen still gives no picture.
class X11ScreenCaptureWithout : public X11ScreenCapture,
                                public ::testing::WithParamInterface<std::vector<std::string>> {};

TEST_P(X11ScreenCaptureWithout, ChangesComeThroughAndAStillScreenGivesNoPicture) {
    std::vector<std::string> arguments;
    // Each named extension is passed as "-extension NAME", which disables that extension on the X
    // server.
    for (const auto& extension : GetParam())
        arguments.insert(arguments.end(), {"-extension", extension});
    auto stream = streamOfBlackScreen(arguments);
    if (!stream) return;
    auto first = recorder->picture(0);
    ASSERT_TRUE(first);
    expectColour(*first, 640, 340, 0x000000);
    screen->fill(600, 300, 80, 80, 0xffffff);
    auto changed = recorder->picture(1);
    ASSERT_TRUE(changed) << "no picture after a change";
    expectColour(*changed, 640, 340, 0xffffff);
    expectColour(*changed, 100, 100, 0x000000);
    // The third picture must not come, whichever way changes are detected.
    EXPECT_FALSE(recorder->picture(2, stillWait)) << "a picture of an unchanged screen";
    EXPECT_TRUE(await([&](auto done) { stream->stopCapture(done); }));
}

INSTANTIATE_TEST_SUITE_P(X11ScreenCapture, X11ScreenCaptureWithout,
                         ::testing::Values(std::vector<std::string>{"MIT-SHM"},
                                           std::vector<std::string>{"DAMAGE"},
                                           std::vector<std::string>{"MIT-SHM", "DAMAGE"}),
                         [](const auto& info) {
                             // Keeps only the letters and digits, since the hyphen in MIT-SHM is
                             // not allowed in a test name: MITSHM, DAMAGE, MITSHMDAMAGE.
                             std::string name;
                             for (const auto& extension : info.param)
                                 for (char c : extension)
                                     if (std::isalnum(static_cast<unsigned char>(c))) name += c;
                             return name;
                         });

TEST_F(X11ScreenCapture, APictureSaysWhereItDiffersFromTheOneBefore) {
    auto stream = streamOfBlackScreen();
    if (!stream) return;
    auto first = recorder->picture(0);
    ASSERT_TRUE(first && first->changes());
    EXPECT_NE(first->changes()->picture, 0u);
    // A previous ID of 0 marks the first picture, which has no picture before it.
    EXPECT_EQ(first->changes()->previous, 0u) << "nothing came before the first picture";

    screen->fill(600, 300, 80, 40, 0xffffff);
    auto second = recorder->picture(1);
    ASSERT_TRUE(second && second->changes());
    const auto& changes = *second->changes();
    // Each picture names the one before it, so consumers can chain the change lists.
    EXPECT_EQ(changes.previous, first->changes()->picture);
    // The rectangles cover the change (every pixel of it) and little else.
    int64_t area = 0;
    for (const auto& r : changes.rectangles)
        area += int64_t(r.width) * r.height;
    // The painted area is 80 x 40 = 3200 pixels; the bound is a tenth of the screen, 92160.
    EXPECT_LT(area, 1280 * 720 / 10);
    // The change is sampled every third pixel in each direction, and every sample must fall inside
    // some rectangle.
    for (int y = 300; y < 340; y += 3)
        for (int x = 600; x < 680; x += 3)
            EXPECT_TRUE(std::any_of(changes.rectangles.begin(), changes.rectangles.end(),
                                    [&](const auto& r) {
                                        return x >= r.x && x < r.x + r.width && y >= r.y &&
                                               y < r.y + r.height;
                                    }))
                << x << "," << y << " changed outside the rectangles";
    // What was copied from the picture before is still right.
    expectColour(*second, 640, 320, 0xffffff);
    expectColour(*second, 100, 100, 0x000000);
    // (700, 320) lies just right of the white area, which ends at x 680, so it must keep the
    // earlier black.
    expectColour(*second, 700, 320, 0x000000);
    EXPECT_TRUE(await([&](auto done) { stream->stopCapture(done); }));
}

TEST_F(X11ScreenCapture, CapturesOnlyItsOwnMonitor) {
    // A 1920 x 720 screen: RIGHT covers x 640 to 1920, and LEFT the top-left 640 x 480.
    startServer({"-screen", "0", "1920x720x24"});
    if (IsSkipped()) return;
    screen->setMonitor("RIGHT", 640, 0, 1280, 720, true, true);
    screen->setMonitor("LEFT", 0, 0, 640, 480, false, false);
    screen->fill(0, 0, 640, 720, 0xff0000);
    screen->fill(640, 0, 1280, 720, 0x0000ff);
    auto listed = content();
    ASSERT_EQ(listed.displays.size(), 2u);
    // The main display comes first in the list, even though it was added first here.
    EXPECT_EQ(listed.displays[0].displayID, screen->atom("RIGHT")) << "the main display comes first";
    const platform::CaptureDisplay left = listed.displays[1];
    EXPECT_EQ(left.displayID, screen->atom("LEFT"));
    EXPECT_EQ(left.width, 640);
    EXPECT_EQ(left.height, 480);

    auto stream = start(left, 640, 480);
    auto picture = recorder->picture(0);
    ASSERT_TRUE(picture);
    // Opposite corners of LEFT are both red, so the picture covers exactly that monitor and no
    // part of RIGHT.
    expectColour(*picture, 10, 10, 0xff0000);
    expectColour(*picture, 630, 470, 0xff0000);

    // This square lies wholly on RIGHT, which is outside the captured monitor.
    screen->fill(700, 100, 300, 300, 0x00ff00);
    EXPECT_FALSE(recorder->picture(1, stillWait)) << "a picture for a change on the other monitor";
    screen->fill(100, 100, 50, 50, 0xffffff);
    auto changed = recorder->picture(1);
    ASSERT_TRUE(changed);
    // (124, 124) is the centre of the white 50 x 50 square.
    expectColour(*changed, 124, 124, 0xffffff);
    EXPECT_TRUE(await([&](auto done) { stream->stopCapture(done); }));
}

TEST_F(X11ScreenCapture, HoldsBackPicturesWhileTheConsumerHoldsEveryBuffer) {
    startServer();
    if (IsSkipped()) return;
    auto listed = content();
    ASSERT_EQ(listed.displays.size(), 1u);
    // A queue depth of 1 lets only one buffer be out at a time, and the recorder holds it.
    auto stream = start(listed.displays[0], 640, 360, 1);
    ASSERT_TRUE(recorder->picture(0));
    screen->fill(0, 0, 200, 200, 0xffffff);
    EXPECT_FALSE(recorder->picture(1, stillWait)) << "a second buffer out with a queue depth of 1";
    // Giving the buffer back is what lets the held change through.
    recorder->release();
    auto held = recorder->picture(1);
    ASSERT_TRUE(held) << "the change never came once the buffer was back";
    expectColour(*held, 50, 50, 0xffffff);
    EXPECT_TRUE(await([&](auto done) { stream->stopCapture(done); }));
}

// The frame interval spaces grabs; it is no clock that changes wait for. With a long
// interval, a change after a quiet spell and a grab that waited for a buffer both come at
// once, well before the interval would have passed again.
TEST_F(X11ScreenCapture, GrabsAtOnceAfterAQuietSpellAndWhenABufferComesBack) {
    startServer();
    if (IsSkipped()) return;
    auto listed = content();
    ASSERT_EQ(listed.displays.size(), 1u);
    // `atOnce` is shorter than the interval, so a picture that waited for the next tick would miss
    // it.
    constexpr auto interval = 1500ms, atOnce = 1000ms;
    // The stream has a queue depth of 1 and a 1.5 s interval.
    auto stream = start(listed.displays[0], 640, 360, 1, interval.count());
    ASSERT_TRUE(recorder->picture(0));

    // The screen stays still for longer than an interval (the quiet spell is the condition
    // here, not something to wait for); the change finds the only buffer still held.
    std::this_thread::sleep_for(interval + 100ms);
    screen->fill(0, 0, 200, 200, 0xffffff);
    EXPECT_FALSE(recorder->picture(1, stillWait)) << "a second buffer out with a queue depth of 1";
    recorder->release();
    auto returned = recorder->picture(1, atOnce);
    ASSERT_TRUE(returned) << "the grab waited for a tick after the buffer came back";
    expectColour(*returned, 50, 50, 0xffffff);

    // Both the test's reference and the recorder's must go before the only buffer returns.
    returned.reset();
    recorder->release();
    std::this_thread::sleep_for(interval + 100ms);
    screen->fill(0, 0, 200, 200, 0xff0000);
    // Picture 2, after a second quiet spell with the buffer already free.
    auto quiet = recorder->picture(2, atOnce);
    ASSERT_TRUE(quiet) << "a change after a quiet spell waited for a tick";
    expectColour(*quiet, 50, 50, 0xff0000);
    EXPECT_TRUE(await([&](auto done) { stream->stopCapture(done); }));
}

TEST_F(X11ScreenCapture, ReportsAServerThatGoesAway) {
    startServer();
    if (IsSkipped()) return;
    auto listed = content();
    ASSERT_EQ(listed.displays.size(), 1u);
    auto stream = start(listed.displays[0], 1280, 720);
    ASSERT_TRUE(recorder->picture(0));
    // The test's own connection closes first. The test then relies on destroying the Xvfb object
    // to end the server the stream reads from.
    screen.reset();
    server.reset();
    auto error = recorder->error();
    ASSERT_TRUE(error) << "the stream did not report the lost server";
    // The error must carry a nonzero code and a description.
    EXPECT_NE(error->code, 0);
    EXPECT_FALSE(error->localizedDescription.empty());
    // Stopping after a failure must still complete.
    EXPECT_TRUE(await([&](auto done) { stream->stopCapture(done); }))
        << "stop after the failure did not complete";
}

TEST_F(X11ScreenCapture, StartFailsWithoutAServerOrADisplay) {
    // A display name that no server answers to, so listing content fails with a described error.
    capture = platform::makeLinuxScreenCapture("/nonexistent/x11:0");
    std::promise<bool> answered;
    capture->getShareableContent(false, true, [&](auto content, auto error) {
        EXPECT_FALSE(content);
        EXPECT_TRUE(error && !error->localizedDescription.empty());
        answered.set_value(true);
    });
    EXPECT_EQ(answered.get_future().wait_for(deadline), std::future_status::ready);

    StreamConfiguration configuration;
    configuration.width = 1280;
    configuration.height = 720;
    // Display ID 1 at 1280 x 720 is used as a filter, but no server exists, so the start must
    // fail.
    auto stream = capture->makeStream(platform::ContentFilter{{1, 1280, 720}}, configuration, recorder);
    auto started = await([&](auto done) { stream->startCapture(done); });
    ASSERT_TRUE(started);
    EXPECT_TRUE(*started) << "started without a server";

    startServer();
    if (IsSkipped()) return;
    // The atom names a monitor that was never set up, so the start fails even though the server is
    // now running.
    stream = capture->makeStream(platform::ContentFilter{{screen->atom("NO-SUCH-MONITOR"), 1280, 720}},
                                 configuration, recorder);
    started = await([&](auto done) { stream->startCapture(done); });
    ASSERT_TRUE(started);
    EXPECT_TRUE(*started) << "started on a display that is not there";
}

} // namespace
