/*
 * Converts selection text between UTF-8 and Latin-1, repairing malformed UTF-8 first; utf8ToLatin1
 * runs its input through wellFormedUtf8 so its decoder can trust every lead byte.
 */
#include "Platform/linux/X11TextCodecs.hpp"

namespace platform::x11 {

std::string wellFormedUtf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    size_t i = 0;
    while (i < bytes.size()) {
        auto c = static_cast<unsigned char>(bytes[i]);
        // A stray continuation byte or a byte of 0xF8 and up gets length 0, which makes it
        // invalid.
        size_t length = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xe ? 3 : (c >> 3) == 0x1e ? 4 : 0;
        bool valid = length > 0 && i + length <= bytes.size();
        char32_t point = length == 1 ? c : length == 2 ? c & 0x1f : length == 3 ? c & 0x0f : c & 0x07;
        for (size_t k = 1; valid && k < length; ++k) {
            auto next = static_cast<unsigned char>(bytes[i + k]);
            valid = (next & 0xc0) == 0x80;
            point = (point << 6) | (next & 0x3f);
        }
        if (valid) {
            static constexpr char32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
            // Rejects overlong forms (C0 80 decodes to 0, below the two-byte minimum 0x80), values
            // past U+10FFFF and surrogates.
            valid = point >= smallest[length] && point <= 0x10ffff && !(point >= 0xd800 && point <= 0xdfff);
        }
        if (valid) {
            out.append(bytes.substr(i, length));
            i += length;
        } else {
            // Advancing one byte gives each bad byte of a broken sequence its own U+FFFD.
            out.append("\xef\xbf\xbd");
            ++i;
        }
    }
    return out;
}

std::string latin1ToUtf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (char byte : bytes) {
        auto c = static_cast<unsigned char>(byte);
        if (c < 0x80) {
            out.push_back(char(c));
        } else {
            // 0xE9 becomes 0xC3 0xA9.
            out.push_back(char(0xc0 | (c >> 6)));
            out.push_back(char(0x80 | (c & 0x3f)));
        }
    }
    return out;
}

std::string utf8ToLatin1(std::string_view text) {
    std::string clean = wellFormedUtf8(text);
    std::string out;
    out.reserve(clean.size());
    for (size_t i = 0; i < clean.size();) {
        auto c = static_cast<unsigned char>(clean[i]);
        if (c < 0x80) {
            out.push_back(char(c));
            ++i;
        } else if ((c >> 5) == 0x6) {
            // The input is well-formed, so a two-byte lead always has its continuation at i + 1.
            char32_t point = ((c & 0x1f) << 6) | (static_cast<unsigned char>(clean[i + 1]) & 0x3f);
            out.push_back(point < 0x100 ? char(point) : '?');
            i += 2;
        } else {
            out.push_back('?');
            i += (c >> 4) == 0xe ? 3 : 4;
        }
    }
    return out;
}

} // namespace platform::x11
