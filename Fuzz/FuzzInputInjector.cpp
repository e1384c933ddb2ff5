// Text runs and key names through the input injector, posting into the fake platform.
// Typed text never splits a surrogate pair across events and never exceeds a run; every
// key or button the viewer holds is up again after releaseAll, with an event for each.
#include "InputInjector.hpp"
#include "PostedInput.hpp"

#include "Platform/fake/FakeEventPoster.hpp"

#include <cstdlib>
#include <map>
#include <memory>
#include <string>

using helper::InputInjector;
using helper::PostedInput;

using screenkit::ScreenRequest;

namespace {

bool isHigh(char16_t u) { return u >= 0xd800 && u <= 0xdbff; }
bool isLow(char16_t u) { return u >= 0xdc00 && u <= 0xdfff; }

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto events = std::make_shared<platform::FakeEventPoster>();
    InputInjector input(std::make_shared<PostedInput>(events, nullptr), [] { return 0.0; });

    // Operations: one byte of kind, one of length, then that many bytes of text.
    size_t at = 0;
    while (at + 2 <= size) {
        const uint8_t op = data[at] % 5;
        const size_t length = std::min<size_t>(data[at + 1], size - at - 2);
        const std::string text(reinterpret_cast<const char*>(data + at + 2), length);
        at += 2 + length;
        switch (op) {
        case 0:
            input.handle(ScreenRequest{ScreenRequest::Text{text}});
            break;
        case 1:
        case 2:
            input.handle(ScreenRequest{ScreenRequest::Key{text, op == 1}});
            break;
        case 3:
            input.handle(
                ScreenRequest{ScreenRequest::Button{int64_t(length % 5), length % 2 == 0, std::nullopt}});
            break;
        case 4:
            input.releaseAll();
            break;
        }
    }
    for (const auto& event : events->events()) {
        const auto& u = event.unicode;
        if (u.size() > PostedInput::textRun) std::abort();
        if (!u.empty() && (isLow(u.front()) || isHigh(u.back()))) std::abort(); // a split pair
    }
    const auto before = events->events().size();
    const auto held = input.state().keys.size() + input.state().buttons.size();
    input.releaseAll();
    if (!input.state().keys.empty() || !input.state().buttons.empty()) std::abort();
    if (events->events().size() < before + held) std::abort(); // one event per release at least
    return 0;
}
