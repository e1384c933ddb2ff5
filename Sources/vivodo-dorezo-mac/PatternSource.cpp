#include "PatternSource.hpp"

#include "ScreenKit/ScreenWire.hpp"

#include <algorithm>
#include <cstring>

namespace helper {

namespace ScreenWire = screenkit::ScreenWire;
using screenkit::MacDisplay;
using screenkit::ScreenPlan;

PatternSource::PatternSource(std::shared_ptr<platform::PixelBuffers> pixelBuffers,
                             std::shared_ptr<platform::Queue> queue)
    : pixelBuffers_(std::move(pixelBuffers)), queue_(std::move(queue)),
      painter_(platform::Queue::serial("vivodo-dorezo.pattern")) {}

PatternSource::~PatternSource() { cancelTimer(); }

void PatternSource::cancelTimer() {
    state_->run.fetch_add(1);
    if (timer_) timer_->cancel();
    timer_.reset();
}

void PatternSource::start(const MacDisplay&, const ScreenPlan& plan, Frame frame, Failed failed) {
    VIVODO_DCHECK_ON(queue_);
    cancelTimer();
    auto pool = pixelBuffers_->createPool({platform::pixelFormat420v, plan.width, plan.height});
    if (!pool) {
        if (failed) failed("시험 그림 버퍼를 만들지 못했어요");
        return;
    }
    uint64_t run = state_->run.load();
    auto deliver = std::make_shared<const Frame>(std::move(frame));
    auto fire = [state = std::weak_ptr<State>(state_), pool,
                 weakQueue = std::weak_ptr<platform::Queue>(queue_), deliver, run] {
        auto current = state.lock();
        if (!current || current->run.load() != run) return;
        std::erase_if(current->out, [](const auto& buffer) { return buffer.expired(); });
        if (current->out.size() >= maxPicturesOut) return; // the encoder is behind: skip this one
        auto buffer = pool->createPixelBuffer();
        if (!buffer) return; // costs this picture only
        // Stamped when painting starts, as a capture stamps the moment it reads the screen.
        const uint64_t paintedAt = ScreenWire::nowMicroseconds();
        paint(*buffer, current->tick);
        ++current->tick;
        current->out.push_back(buffer);
        current.reset();
        if (auto queue = weakQueue.lock())
            queue->async([state, deliver, run, buffer = std::move(buffer), paintedAt]() mutable {
                // Stops and starts happen on this queue, so the run read here is the final word.
                auto current = state.lock();
                if (!current || current->run.load() != run) return;
                current.reset();
                if (*deliver) (*deliver)(std::move(buffer), paintedAt);
            });
    };
    auto interval = std::chrono::duration_cast<platform::Nanoseconds>(
        std::chrono::duration<double>(1.0 / static_cast<double>(std::max<int64_t>(plan.fps, 1))));
    // The first picture now, the rest on the timer.
    painter_->async(fire);
    timer_ = platform::Timer::repeating(painter_, interval, platform::Nanoseconds::zero(), std::move(fire));
}

void PatternSource::stop() {
    VIVODO_DCHECK_ON(queue_);
    cancelTimer();
}

void PatternSource::paint(platform::PixelBuffer& buffer, int64_t tick) {
    buffer.lockBaseAddress(platform::LockFlags::readWrite);
    if (uint8_t* luma = buffer.baseAddress(0)) {
        const int64_t width = buffer.planeWidth(0);
        const int64_t height = buffer.planeHeight(0);
        const int64_t row = buffer.bytesPerRow(0);
        const int64_t span = std::max<int64_t>(width, 1);
        // (tick * 8) mod width, without the product overflowing.
        const int64_t centre = ((tick % span + span) % span) * 8 % span;
        const int64_t barStart = std::max<int64_t>(centre - 24, 0);
        const int64_t barEnd = std::min<int64_t>(centre + 24, width);
        for (int64_t y = 0; y < height; ++y) {
            uint8_t* line = luma + y * row;
            for (int64_t x = 0; x < width; x += 32) {
                bool light = (y / 32 + x / 32) % 2 == 1;
                std::memset(line + x, light ? 180 : 60,
                            static_cast<size_t>(std::min<int64_t>(32, width - x)));
            }
            if (barStart < barEnd) std::memset(line + barStart, 235, static_cast<size_t>(barEnd - barStart));
        }
    }
    if (uint8_t* chroma = buffer.baseAddress(1)) {
        const int64_t row = buffer.bytesPerRow(1);
        for (int64_t y = 0; y < buffer.planeHeight(1); ++y)
            std::memset(chroma + y * row, 128, static_cast<size_t>(row));
    }
    buffer.unlockBaseAddress(platform::LockFlags::readWrite);
}

} // namespace helper
