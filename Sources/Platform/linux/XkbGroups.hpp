#pragma once
// XKB rules the layout-aware backends share, and XCB's XKB requests for C++: the C header
// names a field `explicit`, a keyword here, so include it through this header only.

// NOLINTNEXTLINE(cppcoreguidelines-macro-usage)
#define explicit explicit_
#include <xcb/xkb.h>
#undef explicit

namespace platform::x11 {

// A group number brought into range [0, count) the way XKB does for a key with fewer
// groups, or for a locked group beyond the keymap's groups: wrap, clamp or redirect, as
// `info` says (the action in its top two bits, the redirect target in the two below).
inline unsigned groupIntoRange(unsigned group, unsigned count, unsigned info) {
    if (group < count || count == 0) return group;
    switch (info & 0xc0U) {
    case XCB_XKB_GROUPS_WRAP_CLAMP_INTO_RANGE:
        return count - 1;
    case XCB_XKB_GROUPS_WRAP_REDIRECT_INTO_RANGE: {
        unsigned redirect = (info & 0x30U) >> 4;
        return redirect < count ? redirect : 0;
    }
    default:
        return group % count;
    }
}

} // namespace platform::x11
