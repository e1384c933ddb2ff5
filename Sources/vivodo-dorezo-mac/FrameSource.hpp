#pragma once
// Where the pictures of a stream come from: the captured display or the test pattern.
// Either way they arrive as "420v" pixel buffers of exactly the plan's size, each with the
// wall-clock time (microseconds since the Unix epoch) at which it reached the source.

#include "Platform/PixelBuffers.hpp"
#include "ScreenKit/MacDisplay.hpp"
#include "ScreenKit/ScreenPlan.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

class FrameSource {
  public:
    // Called on the source's own queue, once per picture, in order.
    using Frame = std::function<void(std::shared_ptr<platform::PixelBuffer> buffer, uint64_t timestamp)>;
    // Called with a text for the viewer when the source cannot start or stops on its own;
    // from any thread, for the pattern even inside start.
    using Failed = std::function<void(std::string message)>;

    virtual ~FrameSource() = default;
    // Begins delivering pictures of `display` at the plan's size and frame rate, replacing
    // any earlier run. Returns at once. The source keeps both callbacks until the next
    // start.
    virtual void start(const MacDisplay& display, const ScreenPlan& plan, Frame frame, Failed failed) = 0;
    // Ends delivery; harmless when not running. A picture already being painted may still
    // arrive.
    virtual void stop() = 0;
};
