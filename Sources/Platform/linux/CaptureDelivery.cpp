/*
 * Each captured picture goes to every output through that output's queue, and a stream's stop is
 * reported to its delegate. Weak pointers are locked only at the moment of use, so anything
 * already gone is skipped. BuffersOut wraps pooled buffers so a release callback runs after the
 * last consumer lets go.
 */
#include "Platform/linux/CaptureDelivery.hpp"

namespace platform::x11 {

void sendToOutputs(const std::vector<CaptureOutput>& outputs, const std::weak_ptr<CaptureStream>& stream,
                   const CaptureSample& sample) {
    for (const auto& target : outputs) {
        auto queue = target.queue.lock();
        if (!queue) continue;
        // The output and stream are locked when the task runs, not now, so either may be gone by
        // then.
        queue->async([output = target.output, stream, sample] {
            auto receiver = output.lock();
            auto source = stream.lock();
            if (receiver && source)
                receiver->streamDidOutputSampleBuffer(*source, sample, StreamOutputType::screen);
        });
    }
}

void reportStop(const std::weak_ptr<StreamDelegate>& delegate, const std::weak_ptr<CaptureStream>& stream,
                const CaptureError& error) {
    auto told = delegate.lock();
    auto source = stream.lock();
    if (told && source) told->streamDidStopWithError(*source, error);
}

std::shared_ptr<PixelBuffer> BuffersOut::add(std::shared_ptr<PixelBuffer> pooled,
                                             std::function<void()> released) {
    std::shared_ptr<PixelBuffer> buffer;
    if (!released) {
        buffer = std::move(pooled);
    } else {
        auto* pixels = pooled.get();
        buffer = std::shared_ptr<PixelBuffer>(
            pixels, [pooled = std::move(pooled), released = std::move(released)](PixelBuffer*) mutable {
                // Dropping the pool's reference first puts the picture back in its pool before
                // released runs.
                pooled.reset();
                released();
            });
    }
    out_.push_back(buffer);
    return buffer;
}

size_t BuffersOut::count() {
    // Expired entries are pruned here, so the count covers only pictures a consumer still holds.
    std::erase_if(out_, [](const auto& buffer) { return buffer.expired(); });
    return out_.size();
}

} // namespace platform::x11
