#pragma once
// Mirrors clipboard text both ways: local copies go to the parent as "clipboard" messages,
// the parent's text goes onto the pasteboard. Text the parent set is not sent back.
// Main queue only.

#include "Output.hpp"

#include "Platform/Pasteboards.hpp"

#include <cstdint>
#include <memory>
#include <string_view>

namespace helper {

class ClipboardWatch {
  public:
    // Clipboard text is limited to this many UTF-8 bytes in both directions.
    static constexpr size_t limit = 1'048'576;
    // Watches the general pasteboard of `pasteboards` (none: nothing is watched or set).
    // Whatever is on it already is not sent.
    ClipboardWatch(std::shared_ptr<Output> output, std::shared_ptr<platform::Pasteboards> pasteboards);

    // Sends the pasteboard's text when the pasteboard changed since it was last looked at.
    void poll();
    // Puts the parent's text on the pasteboard; oversized text is refused with an error.
    void set(std::string_view text);

  private:
    const std::shared_ptr<Output> output_;
    const std::shared_ptr<platform::Pasteboard> board_;
    int64_t seen_ = 0;
};

} // namespace helper
