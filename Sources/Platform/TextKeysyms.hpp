#pragma once
// Text to keysyms, for the backends that type characters rather than keys: UTF-16 runs as
// they arrive, a surrogate pair or a CR LF split between two runs joined again, lone
// surrogate halves and control characters without a key dropped. Keysyms are the XKB ones,
// which X11 and the Wayland compositors share.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace platform {

class TextKeysyms {
  public:
    std::vector<uint32_t> take(std::u16string_view units);
    // The next run does not follow this one (other input came between).
    void interrupt();

    // The keysym that types a character, if any: Latin-1 characters have keysyms of their
    // own value, every other character the Unicode keysym range, a few control characters
    // are keys.
    static std::optional<uint32_t> keysymOf(char32_t c);

  private:
    std::optional<char16_t> pendingHighSurrogate_;
    bool afterCarriageReturn_ = false;
};

} // namespace platform
