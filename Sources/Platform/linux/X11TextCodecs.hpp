#pragma once
// The text forms of X selections: UTF8_STRING (which another client may send malformed)
// and STRING, which is ISO Latin-1.

#include <string>
#include <string_view>

namespace platform::x11 {

// UTF-8 with every malformed sequence replaced by U+FFFD, so that what comes from another
// client is always well-formed text.
std::string wellFormedUtf8(std::string_view bytes);
std::string latin1ToUtf8(std::string_view bytes);
// Characters beyond Latin-1 have no STRING form and become "?".
std::string utf8ToLatin1(std::string_view text);

} // namespace platform::x11
