#pragma once
// Reads one selection (CLIPBOARD or PRIMARY) as text on a connection of its own, with deadlines, so an
// owner that never answers cannot hold the caller up for long. Large texts arrive in INCR
// chunks. Used by one thread at a time.

#include "Platform/linux/XConnection.hpp"
#include "Platform/linux/XSelection.hpp"

#include <memory>
#include <optional>
#include <string>

namespace platform::x11 {

class XSelectionReader {
  public:
    explicit XSelectionReader(std::unique_ptr<XConnection> connection,
                              selection::Which which = selection::Which::clipboard);
    XSelectionReader(const XSelectionReader&) = delete;
    XSelectionReader& operator=(const XSelectionReader&) = delete;

    // The text on the selection as well-formed UTF-8; absent when nobody owns it, the owner
    // has no text, does not answer in time, or the text is absurdly large.
    std::optional<std::string> read();

  private:
    struct Bytes {
        xcb_atom_t type = XCB_ATOM_NONE;
        std::string data;
    };
    std::optional<Bytes> takeProperty(bool& incr);
    std::optional<Bytes> readProperty(selection::Clock::time_point deadline);

    const std::unique_ptr<XConnection> connection_;
    const selection::Atoms atoms_;
    const xcb_atom_t selection_;
    xcb_window_t window_ = 0;
};

} // namespace platform::x11
