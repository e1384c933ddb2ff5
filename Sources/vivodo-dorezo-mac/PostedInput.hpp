#pragma once
// Input for a desktop: each of the injector's events becomes a synthetic event posted into
// the HID event stream, typed text goes out in key events carrying at most `textRun` UTF-16
// units each, and the input-source switch is handed to the main queue, where the input
// sources live. Any facility may be absent; then that part posts or switches nothing.

#include "Platform/Dispatch.hpp"
#include "Platform/EventPoster.hpp"
#include "Platform/InputSink.hpp"
#include "Platform/TextInputSources.hpp"

#include <memory>

namespace helper {

class PostedInput final : public platform::InputSink {
  public:
    static constexpr size_t textRun = 20;

    PostedInput(std::shared_ptr<platform::EventPoster> events,
                std::shared_ptr<platform::TextInputSources> inputSources,
                std::shared_ptr<platform::Queue> mainQueue = platform::Queue::main());

    std::optional<platform::Point> pointerLocation() override;
    void mouse(uint32_t type, platform::Point location, platform::MouseButton button,
               std::optional<int64_t> clickCount, std::optional<int64_t> buttonNumber,
               uint64_t flags) override;
    void scroll(int32_t horizontal, int32_t vertical, platform::Point location, uint64_t flags) override;
    void key(std::string_view name, uint16_t virtualKey, bool down, bool modifier, uint64_t flags) override;
    void text(std::string_view text) override;
    void release(std::string_view name, uint16_t virtualKey, bool modifier) override;
    void pinASCII() override;
    void nothingHeld() override;

  private:
    const std::shared_ptr<platform::EventPoster> events_;
    const std::shared_ptr<platform::TextInputSources> inputSources_;
    const std::shared_ptr<platform::Queue> mainQueue_;
};

} // namespace helper
