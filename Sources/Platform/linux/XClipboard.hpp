#pragma once
// The CLIPBOARD (or the PRIMARY) selection of one X server as a pasteboard. Once that server has gone away
// the pasteboard keeps its text in the process and says gone().

#include "Platform/Pasteboards.hpp"

#include <memory>
#include <optional>
#include <string>

namespace platform::x11 {

class XClipboard : public Pasteboard {
  public:
    // Null when there is no display to talk to.
    static std::shared_ptr<XClipboard> open(const std::optional<std::string>& displayName,
                                            bool primary = false);
    // The server went away: nothing reaches it any more.
    virtual bool gone() = 0;
};

} // namespace platform::x11
