// The clipboard's text forms. Text from another client always becomes well-formed UTF-8,
// left alone when it already was; Latin-1 survives a round trip through UTF-8.
#include "linux/X11TextCodecs.hpp"

#include <cstdlib>
#include <string>

namespace {

// Well-formed UTF-8 by the standard's table: no overlong forms, no surrogates, nothing
// past U+10FFFF.
bool wellFormed(std::string_view s) {
    size_t i = 0;
    auto byte = [&](size_t k) { return uint8_t(s[k]); };
    while (i < s.size()) {
        const uint8_t b = byte(i);
        size_t n;
        uint8_t lo = 0x80, hi = 0xbf;
        if (b < 0x80)
            n = 0;
        else if (b >= 0xc2 && b <= 0xdf)
            n = 1;
        else if (b == 0xe0)
            n = 2, lo = 0xa0;
        else if (b == 0xed)
            n = 2, hi = 0x9f;
        else if (b >= 0xe1 && b <= 0xef)
            n = 2;
        else if (b == 0xf0)
            n = 3, lo = 0x90;
        else if (b == 0xf4)
            n = 3, hi = 0x8f;
        else if (b >= 0xf1 && b <= 0xf3)
            n = 3;
        else
            return false;
        if (i + n >= s.size()) return false;
        for (size_t k = 1; k <= n; ++k) {
            const uint8_t c = byte(i + k);
            if (c < (k == 1 ? lo : 0x80) || c > (k == 1 ? hi : 0xbf)) return false;
        }
        i += n + 1;
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    using namespace platform::x11;
    const std::string text = wellFormedUtf8(bytes);
    if (!wellFormed(text)) std::abort();
    if (wellFormedUtf8(text) != text) std::abort();
    if (wellFormed(bytes) && text != bytes) std::abort();
    const std::string latin = latin1ToUtf8(bytes);
    if (!wellFormed(latin) || utf8ToLatin1(latin) != bytes) std::abort();
    (void)utf8ToLatin1(text);
    return 0;
}
