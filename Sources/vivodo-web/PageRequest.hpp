#pragma once
// What a page may say to the helper: only the requests the helper knows, each on one line.

#include <optional>
#include <string>
#include <string_view>

namespace web {

// The request line to write to the helper (compact JSON, no line break inside), or absent
// when the text is no request the helper knows.
std::optional<std::string> pageRequestLine(std::string_view text);

} // namespace web
