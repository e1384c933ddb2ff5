#pragma once
// Makes the viewer's pointer, wheel, keyboard and text input happen on this machine: request
// coordinates (pixels of the streamed display) become global points, held keys and buttons
// give every event its modifier flags and drags their type, presses are counted into
// double and triple clicks. What it decides goes to an input sink: posted into the HID
// event stream on a desktop (PostedInput), or whatever the platform bundle takes input as.
//
// Control queue only.

#include "Platform/EventPoster.hpp"
#include "Platform/InputSink.hpp"
#include "ScreenKit/ClickCounter.hpp"
#include "ScreenKit/MacDisplay.hpp"
#include "ScreenKit/MacInputState.hpp"
#include "ScreenKit/ScreenRequest.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace helper {

class InputInjector {
  public:
    // Seconds of monotonic uptime; click counting measures its interval on it.
    using Clock = std::function<double()>;
    static double systemUptime();

    // Starts where the sink says the pointer is, or at (0, 0). Without a sink nothing goes
    // anywhere.
    explicit InputInjector(std::shared_ptr<platform::InputSink> sink, Clock uptime = systemUptime);

    // Acts on move, button, wheel, key, text, ime and releaseAll; ignores every other request.
    void handle(const screenkit::ScreenRequest& request);

    // Releases every held key and button; the caps-lock latch stays.
    void releaseAll();

    // The display whose pixels request coordinates refer to; the test display until stream
    // control sets the one it streams.
    const screenkit::MacDisplay& display() const { return display_; }
    void setDisplay(screenkit::MacDisplay display) { display_ = std::move(display); }

    const screenkit::MacInputState& state() const { return state_; }
    screenkit::MacDisplay::Point position() const { return position_; }
    bool pinned() const { return pinned_; }

  private:
    void move(int64_t x, int64_t y);
    void button(int64_t b, bool down, std::optional<screenkit::ScreenRequest::Point> at);
    void wheel(int64_t dx, int64_t dy);
    void key(const std::string& name, bool down);
    void text(std::string_view text);
    void ime(bool alpha);

    void mouse(uint32_t type, platform::MouseButton button, std::optional<int64_t> clickCount,
               std::optional<int64_t> buttonNumber);
    void press(int64_t b, bool down);
    uint32_t dragType() const;
    platform::MouseButton dragButton() const;

    const std::shared_ptr<platform::InputSink> sink_;
    const Clock uptime_;

    screenkit::MacInputState state_;
    screenkit::ClickCounter clicks_{0.5, 4.0};
    screenkit::MacDisplay::Point position_;
    bool pinned_ = false;
    screenkit::MacDisplay display_ = screenkit::MacDisplay::test();
};

} // namespace helper
