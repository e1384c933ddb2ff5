#include "Platform/TextKeysyms.hpp"

#include <string>

#include <xkbcommon/xkbcommon.h>

namespace platform {

std::optional<uint32_t> TextKeysyms::keysymOf(char32_t c) {
    switch (c) {
    case U'\r':
    case U'\n':
        return 0xff0d; // Return
    case U'\t':
        return 0xff09; // Tab
    case U'\b':
        return 0xff08; // BackSpace
    default:
        break;
    }
    if (c < 0x20 || (c >= 0x7f && c < 0xa0) || c > 0x10ffff || (c >= 0xd800 && c <= 0xdfff))
        return std::nullopt;
    if (c < 0x100) return static_cast<uint32_t>(c);
    // A character with a keysym of its own (€ is EuroSign, Ж is Cyrillic_ZHE) has that keysym
    // on the layouts that carry it, and a compositor matches keysyms by value: the Unicode
    // form would not be found there.
    if (uint32_t keysym = xkb_utf32_to_keysym(uint32_t(c)); keysym != XKB_KEY_NoSymbol) return keysym;
    return static_cast<uint32_t>(0x01000000 + c);
}

void TextKeysyms::interrupt() {
    pendingHighSurrogate_.reset();
    afterCarriageReturn_ = false;
}

std::vector<uint32_t> TextKeysyms::take(std::u16string_view units) {
    std::u32string text;
    for (char16_t unit : units) {
        if (unit >= 0xd800 && unit <= 0xdbff) {
            pendingHighSurrogate_ = unit;
            continue;
        }
        if (unit >= 0xdc00 && unit <= 0xdfff) {
            if (pendingHighSurrogate_) {
                text.push_back(0x10000 + ((char32_t(*pendingHighSurrogate_) - 0xd800) << 10) +
                               (char32_t(unit) - 0xdc00));
            }
            pendingHighSurrogate_.reset();
            continue;
        }
        pendingHighSurrogate_.reset();
        text.push_back(unit);
    }
    std::vector<uint32_t> keysyms;
    char32_t previous = 0;
    for (char32_t c : text) {
        // A line break written CR LF is one Return.
        bool lineFeedAfterReturn =
            c == U'\n' && (previous == U'\r' || (previous == 0 && afterCarriageReturn_));
        previous = c;
        if (lineFeedAfterReturn) continue;
        if (auto keysym = keysymOf(c)) keysyms.push_back(*keysym);
    }
    if (previous != 0) afterCarriageReturn_ = previous == U'\r';
    return keysyms;
}

} // namespace platform
