#include "PatternSource.hpp"

#include "ScreenKit/ScreenWire.hpp"

#include "Support/Eventually.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

using helper::FrameSource;
using helper::PatternSource;

namespace ScreenWire = screenkit::ScreenWire;
using screenkit::MacDisplay;
using screenkit::ScreenPlan;

using namespace std::chrono_literals;
using platform::LockFlags;
using platform::PixelBuffer;

namespace {

// The picture as the rules describe it, pixel by pixel.
uint8_t expectedLuma(int64_t x, int64_t y, int64_t width, int64_t tick) {
    int64_t centre = (tick * 8) % std::max<int64_t>(width, 1);
    if (x >= std::max<int64_t>(centre - 24, 0) && x < std::min<int64_t>(centre + 24, width)) return 235;
    return (y / 32 + x / 32) % 2 == 1 ? 180 : 60;
}

struct PaintCase {
    int64_t width, height, tick;
};

class PatternPaint : public testing::TestWithParam<PaintCase> {};

TEST_P(PatternPaint, EveryByteIsTheRulesOwnAndPaddingIsLeftAlone) {
    const auto c = GetParam();
    auto buffer =
        platform::makeMemoryPixelBuffers()->createPixelBuffer({platform::pixelFormat420v, c.width, c.height});
    ASSERT_TRUE(buffer);
    buffer->lockBaseAddress(LockFlags::readWrite);
    std::memset(buffer->baseAddress(0), 0x11, size_t(buffer->bytesPerRow(0) * buffer->planeHeight(0)));
    std::memset(buffer->baseAddress(1), 0x11, size_t(buffer->bytesPerRow(1) * buffer->planeHeight(1)));
    buffer->unlockBaseAddress(LockFlags::readWrite);

    PatternSource::paint(*buffer, c.tick);

    buffer->lockBaseAddress(LockFlags::readOnly);
    int wrong = 0;
    for (int64_t y = 0; y < c.height; ++y) {
        const uint8_t* row = buffer->baseAddress(0) + y * buffer->bytesPerRow(0);
        for (int64_t x = 0; x < buffer->bytesPerRow(0); ++x) {
            uint8_t want = x < c.width ? expectedLuma(x, y, c.width, c.tick) : 0x11;
            if (row[x] != want && ++wrong < 5)
                ADD_FAILURE() << "luma at " << x << "," << y << ": " << int(row[x]);
        }
    }
    for (int64_t y = 0; y < buffer->planeHeight(1); ++y) {
        const uint8_t* row = buffer->baseAddress(1) + y * buffer->bytesPerRow(1);
        for (int64_t x = 0; x < buffer->bytesPerRow(1); ++x)
            if (row[x] != 128 && ++wrong < 5)
                ADD_FAILURE() << "chroma at " << x << "," << y << ": " << int(row[x]);
    }
    EXPECT_EQ(wrong, 0);
    buffer->unlockBaseAddress(LockFlags::readOnly);
    EXPECT_EQ(buffer->baseAddress(0), nullptr) << "paint leaves the buffer unlocked";
}

INSTANTIATE_TEST_SUITE_P(Pictures, PatternPaint,
                         testing::Values(PaintCase{1280, 720, 0}, PaintCase{1280, 720, 10},
                                         PaintCase{1280, 720, 160}, PaintCase{1280, 720, 123456789},
                                         // Not a multiple of 32: the last run of each row is short.
                                         PaintCase{70, 34, 5}, PaintCase{1000, 66, 124}, PaintCase{2, 2, 3},
                                         PaintCase{1279, 719, 159}));

TEST(PatternPaint, BarPositionsOfTheDocumentedTicks) {
    auto buffer =
        platform::makeMemoryPixelBuffers()->createPixelBuffer({platform::pixelFormat420v, 1280, 720});
    struct Case {
        int64_t tick, first, end;
    } cases[] = {{0, 0, 24}, {10, 56, 104}, {160, 0, 24}, {159, 1248, 1280}};
    for (auto c : cases) {
        PatternSource::paint(*buffer, c.tick);
        buffer->lockBaseAddress(LockFlags::readOnly);
        const uint8_t* row = buffer->baseAddress(0) + 100 * buffer->bytesPerRow(0);
        for (int64_t x = 0; x < 1280; ++x)
            ASSERT_EQ(row[x] == 235, x >= c.first && x < c.end) << "tick " << c.tick << " column " << x;
        buffer->unlockBaseAddress(LockFlags::readOnly);
    }
}

// Pictures as delivered, with the tick read back from the bar.
struct Delivered {
    std::mutex mutex;
    std::condition_variable changed;
    struct Picture {
        int64_t tick;
        uint64_t timestamp;
        std::thread::id thread;
        int64_t width, height;
    };
    std::vector<Picture> pictures;

    static int64_t tickOf(PixelBuffer& buffer) {
        buffer.lockBaseAddress(LockFlags::readOnly);
        const uint8_t* row = buffer.baseAddress(0);
        int64_t end = 0;
        for (int64_t x = 0; x < buffer.width(); ++x)
            if (row[x] == 235) end = x + 1;
        buffer.unlockBaseAddress(LockFlags::readOnly);
        return (end - 24) / 8; // the bar's end is centre + 24 while it is not clipped on the right
    }

    FrameSource::Frame callback() {
        return [this](std::shared_ptr<PixelBuffer> buffer, uint64_t timestamp) {
            Picture p{tickOf(*buffer), timestamp, std::this_thread::get_id(), buffer->width(),
                      buffer->height()};
            std::lock_guard guard(mutex);
            pictures.push_back(p);
            changed.notify_all();
        };
    }
    bool waitFor(size_t count) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, 20s, [&] { return pictures.size() >= count; });
    }
    std::vector<Picture> snapshot() {
        std::lock_guard guard(mutex);
        return pictures;
    }
};

ScreenPlan plan(int64_t fps) { return ScreenPlan{1280, 720, fps, 2000, 26}; }

TEST(PatternSource, DeliversNumberedPicturesOfThePlanSizeOnItsQueueAndCarriesOnAcrossRestarts) {
    // Started and stopped on its queue, as the controller does.
    auto queue = platform::Queue::serial("test.source");
    auto source = std::make_shared<PatternSource>(platform::makeMemoryPixelBuffers(), queue);
    const auto queueThread = queue->syncValue([] { return std::this_thread::get_id(); });
    Delivered first, second;
    const uint64_t before = ScreenWire::nowMicroseconds();
    queue->sync(
        [&] { source->start(MacDisplay::test(), plan(120), first.callback(), [](std::string) { FAIL(); }); });
    ASSERT_TRUE(first.waitFor(3));
    queue->sync([&] { source->stop(); });
    const size_t atStop = first.snapshot().size();

    queue->sync([&] {
        source->start(MacDisplay::test(), plan(120), second.callback(), [](std::string) { FAIL(); });
    });
    ASSERT_TRUE(second.waitFor(3));
    queue->sync([&] { source->stop(); });

    auto a = first.snapshot(), b = second.snapshot();
    // A picture painted while the stop came is dropped on the queue, never delivered late.
    EXPECT_EQ(a.size(), atStop);
    for (size_t i = 0; i < a.size(); ++i) {
        EXPECT_EQ(a[i].tick, int64_t(i));
        EXPECT_EQ(a[i].width, 1280);
        EXPECT_EQ(a[i].height, 720);
        EXPECT_EQ(a[i].thread, queueThread);
        EXPECT_GE(a[i].timestamp, i ? a[i - 1].timestamp : before);
    }
    EXPECT_LE(a.back().timestamp, ScreenWire::nowMicroseconds());
    // The animation goes on from where it was instead of starting over; a picture painted
    // for the stopped run and dropped still counted, so at most one number is skipped.
    EXPECT_GE(b.front().tick, a.back().tick + 1);
    EXPECT_LE(b.front().tick, a.back().tick + 2);
    for (size_t i = 1; i < b.size(); ++i)
        EXPECT_EQ(b[i].tick, b[i - 1].tick + 1);
}

// Pixel buffers that refuse pools while `refusePools` is set, and hand out no buffer for
// the first `refuseBuffers` requests of a pool.
class StingyPixelBuffers : public platform::PixelBuffers {
  public:
    std::atomic<bool> refusePools{false};
    std::atomic<int> refuseBuffers{0};
    std::atomic<int> handedOut{0}; // buffers given to the painter

    std::shared_ptr<platform::PixelBufferPool> createPool(const platform::PixelBufferAttributes& a) override {
        if (refusePools) return nullptr;
        return std::make_shared<Pool>(real_->createPool(a), this);
    }
    std::shared_ptr<PixelBuffer> createPixelBuffer(const platform::PixelBufferAttributes& a) override {
        return real_->createPixelBuffer(a);
    }

  private:
    struct Pool : platform::PixelBufferPool {
        Pool(std::shared_ptr<platform::PixelBufferPool> real, StingyPixelBuffers* owner)
            : real(real), owner(owner) {}
        const platform::PixelBufferAttributes& attributes() const override { return real->attributes(); }
        std::shared_ptr<PixelBuffer> createPixelBuffer() override {
            if (owner->refuseBuffers.fetch_sub(1) > 0) return nullptr;
            ++owner->handedOut;
            return real->createPixelBuffer();
        }
        std::shared_ptr<platform::PixelBufferPool> real;
        StingyPixelBuffers* owner;
    };
    std::shared_ptr<platform::PixelBuffers> real_ = platform::makeMemoryPixelBuffers();
};

TEST(PatternSource, WithoutAPoolItFailsAtOnceAndAMissingBufferCostsOnePicture) {
    auto buffers = std::make_shared<StingyPixelBuffers>();
    auto queue = platform::Queue::serial("test.source");
    auto source = std::make_shared<PatternSource>(buffers, queue);

    buffers->refusePools = true;
    Delivered never;
    std::vector<std::string> failures;
    queue->sync([&] {
        source->start(MacDisplay::test(), plan(120), never.callback(),
                      [&](std::string m) { failures.push_back(m); });
    });
    EXPECT_EQ(failures, std::vector<std::string>{"시험 그림 버퍼를 만들지 못했어요"})
        << "reported inside start";

    buffers->refusePools = false;
    buffers->refuseBuffers = 2;
    Delivered later;
    queue->sync(
        [&] { source->start(MacDisplay::test(), plan(120), later.callback(), [](std::string) { FAIL(); }); });
    ASSERT_TRUE(later.waitFor(2));
    source.reset();
    EXPECT_TRUE(never.snapshot().empty());
    // The fires without a buffer painted nothing, so the first picture is still number 0.
    EXPECT_EQ(later.snapshot().front().tick, 0);
}

TEST(PatternSource, APicturePaintedAsTheStopComesNeverArrives) {
    auto buffers = std::make_shared<StingyPixelBuffers>();
    auto queue = platform::Queue::serial("test.source");
    auto source = std::make_shared<PatternSource>(buffers, queue);
    Delivered stopped, next;
    queue->sync([&] {
        source->start(MacDisplay::test(), plan(120), stopped.callback(), [](std::string) { FAIL(); });
        // The source's queue is held here: the first picture is painted, and its delivery
        // waits behind the stop.
        EXPECT_TRUE(testsupport::eventually([&] { return buffers->handedOut > 0; }));
        source->stop();
    });
    // The next run's pictures are painted after it, so they reach the queue after it too.
    queue->sync(
        [&] { source->start(MacDisplay::test(), plan(120), next.callback(), [](std::string) { FAIL(); }); });
    ASSERT_TRUE(next.waitFor(1));
    queue->sync([&] { source->stop(); });
    EXPECT_TRUE(stopped.snapshot().empty()) << "a picture of the stopped run was delivered";
}

TEST(PatternSource, NeverHasMoreThanAFewPicturesOutAndResumesWhenTheyComeBack) {
    auto queue = platform::Queue::serial("test.source");
    auto source = std::make_shared<PatternSource>(platform::makeMemoryPixelBuffers(), queue);
    // A consumer that is behind: it keeps every picture it gets until it catches up.
    std::mutex mutex;
    std::vector<std::shared_ptr<PixelBuffer>> held;
    std::vector<int64_t> ticks;
    queue->sync([&] {
        source->start(
            MacDisplay::test(), plan(240),
            [&](std::shared_ptr<PixelBuffer> buffer, uint64_t) {
                std::lock_guard guard(mutex);
                ticks.push_back(Delivered::tickOf(*buffer));
                held.push_back(std::move(buffer));
            },
            [](std::string) { FAIL(); });
    });
    auto count = [&] {
        std::lock_guard guard(mutex);
        return held.size();
    };
    ASSERT_TRUE(testsupport::eventually([&] { return count() == PatternSource::maxPicturesOut; }));
    // Dozens of fires at 240 fps; none of them may hand out another picture. (Waiting longer
    // could only make this check weaker, never make it fail wrongly.)
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    EXPECT_EQ(count(), PatternSource::maxPicturesOut);

    {
        std::lock_guard guard(mutex);
        held.clear();
    }
    ASSERT_TRUE(testsupport::eventually([&] { return count() >= 2; }));
    queue->sync([&] { source->stop(); });
    std::lock_guard guard(mutex);
    // Skipped fires paint nothing, so the animation carries on from where it stopped.
    for (size_t i = 0; i < ticks.size(); ++i)
        EXPECT_EQ(ticks[i], int64_t(i));
}

} // namespace
