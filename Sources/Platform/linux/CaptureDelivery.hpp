#pragma once
// How a capture run hands its pictures on, the same on every Linux desktop: each picture to
// every output on that output's own queue, and a count of the pictures the consumers still
// hold so a run never gets further ahead of them than the stream allows.

#include "Platform/ScreenCapture.hpp"

#include <functional>
#include <memory>
#include <vector>

namespace platform::x11 {

// Both held weakly: the output owns its queue, and a stream or run that ended up as the
// queue's last owner would bring the queue down from inside its own loop (the last
// picture's delivery can be what lets go of the stream).
struct CaptureOutput {
    std::weak_ptr<StreamOutput> output;
    std::weak_ptr<Queue> queue;
};

// Hands `sample` to every output on its queue; an output, queue or stream gone by the time
// its turn comes gets nothing.
void sendToOutputs(const std::vector<CaptureOutput>& outputs, const std::weak_ptr<CaptureStream>& stream,
                   const CaptureSample& sample);

// Tells the delegate the stream stopped with `error`, if both are still there.
void reportStop(const std::weak_ptr<StreamDelegate>& delegate, const std::weak_ptr<CaptureStream>& stream,
                const CaptureError& error);

// The pictures handed on that a consumer still holds.
class BuffersOut {
  public:
    // The picture to hand on in place of `pooled`; `released` runs once every consumer has
    // let go of it and it is back in its pool.
    std::shared_ptr<PixelBuffer> add(std::shared_ptr<PixelBuffer> pooled,
                                     std::function<void()> released = {});
    size_t count();

  private:
    std::vector<std::weak_ptr<PixelBuffer>> out_;
};

} // namespace platform::x11
