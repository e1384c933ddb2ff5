#pragma once
// XKB rules the layout-aware backends share.

#include <X11/XKBlib.h>

namespace platform::x11 {

// A group number brought into range [0, count) the way XKB does for a key with fewer
// groups, or for a locked group beyond the keymap's groups: wrap, clamp or redirect, as
// `info` says.
inline unsigned groupIntoRange(unsigned group, unsigned count, unsigned info) {
    if (group < count || count == 0) return group;
    switch (XkbOutOfRangeGroupAction(info)) {
    case XkbClampIntoRange:
        return count - 1;
    case XkbRedirectIntoRange: {
        unsigned redirect = XkbOutOfRangeGroupNumber(info);
        return redirect < count ? redirect : 0;
    }
    default:
        return group % count;
    }
}

} // namespace platform::x11
