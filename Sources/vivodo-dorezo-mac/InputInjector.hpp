#pragma once
// Makes the viewer's pointer, wheel, keyboard and text input happen on this machine: request
// coordinates (pixels of the streamed display) become global points, held keys and buttons
// give every event its modifier flags and drags their type, presses are counted into
// double and triple clicks, and events are posted into the HID event stream. In test mode
// nothing is posted or switched; each event becomes one trace line on standard error.
//
// Control queue only, apart from the input-source switch, which it hands to the main queue.

#include "Output.hpp"

#include "Platform/Dispatch.hpp"
#include "Platform/EventPoster.hpp"
#include "Platform/TextInputSources.hpp"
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

class InputInjector {
  public:
    // Seconds of monotonic uptime; click counting measures its interval on it.
    using Clock = std::function<double()>;
    static double systemUptime();

    // Typed text goes out in key events carrying at most this many UTF-16 units each.
    static constexpr size_t textRun = 20;

    // Traces go to `output`'s standard error. Outside test mode the events go to `events`
    // and ASCII pinning asks `inputSources`, on `mainQueue`; either may be absent, and then
    // nothing is posted or switched.
    InputInjector(bool test, std::shared_ptr<Output> output, std::shared_ptr<platform::EventPoster> events,
                  std::shared_ptr<platform::TextInputSources> inputSources,
                  std::shared_ptr<platform::Queue> mainQueue = platform::Queue::main(),
                  Clock uptime = systemUptime);

    // Acts on move, button, wheel, key, text, ime and releaseAll; ignores every other request.
    void handle(const ScreenRequest& request);

    // Releases every held key and button; the caps-lock latch stays.
    void releaseAll();

    // The display whose pixels request coordinates refer to; the test display until stream
    // control sets the one it streams.
    const MacDisplay& display() const { return display_; }
    void setDisplay(MacDisplay display) { display_ = std::move(display); }

    const MacInputState& state() const { return state_; }
    MacDisplay::Point position() const { return position_; }
    bool pinned() const { return pinned_; }

  private:
    void move(int64_t x, int64_t y);
    void button(int64_t b, bool down, std::optional<ScreenRequest::Point> at);
    void wheel(int64_t dx, int64_t dy);
    void key(const std::string& name, bool down);
    void text(std::string_view text);
    void ime(bool alpha);

    void mouse(uint32_t type, platform::MouseButton button, std::optional<int64_t> clickCount,
               std::optional<int64_t> buttonNumber);
    void press(int64_t b, bool down);
    void scroll(int32_t dx, int32_t dy);
    void pinASCII();
    uint32_t dragType() const;
    platform::MouseButton dragButton() const;

    void trace(std::string line);
    bool posting() const { return !test_ && events_ != nullptr; }

    const bool test_;
    const std::shared_ptr<Output> output_;
    const std::shared_ptr<platform::EventPoster> events_;
    const std::shared_ptr<platform::TextInputSources> inputSources_;
    const std::shared_ptr<platform::Queue> mainQueue_;
    const Clock uptime_;

    MacInputState state_;
    ClickCounter clicks_{0.5, 4.0};
    MacDisplay::Point position_;
    bool pinned_ = false;
    MacDisplay display_ = MacDisplay::test();
};
