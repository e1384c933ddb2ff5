#pragma once
// Where the pictures of a stream come from: the captured display or the test pattern.
// Either way they arrive as "420v" pixel buffers of exactly the plan's size, each with the
// wall-clock time (microseconds since the Unix epoch) at which it reached the source.
//
// A source is confined to the queue it was made for (the controller's): start and stop run
// there, and pictures and failures are delivered there. That is what lets the source alone
// keep a stopped or replaced run quiet: the check that a delivery belongs to the current
// run is made on the same queue that starts and stops runs, so nothing of an older run
// arrives after stop or the next start, and the caller needs no guard of its own.

#include "Platform/PixelBuffers.hpp"
#include "ScreenKit/MacDisplay.hpp"
#include "ScreenKit/ScreenPlan.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace helper {

class FrameSource {
  public:
    // Called on the source's queue, once per picture, in order.
    using Frame = std::function<void(std::shared_ptr<platform::PixelBuffer> buffer, uint64_t timestamp)>;
    // Called on the source's queue with a text for the viewer when the source cannot start
    // or stops on its own; for the pattern even inside start.
    using Failed = std::function<void(std::string message)>;

    virtual ~FrameSource() = default;
    // Begins delivering pictures of `display` at the plan's size and frame rate, replacing
    // any earlier run. Returns at once. The source keeps both callbacks until the next
    // start or stop; neither is called after that.
    virtual void start(const screenkit::MacDisplay& display, const screenkit::ScreenPlan& plan, Frame frame,
                       Failed failed) = 0;
    // Ends delivery; harmless when not running.
    virtual void stop() = 0;
};

} // namespace helper
