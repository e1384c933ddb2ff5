#pragma once
// The page the server hands out, built into the program from Page/ (HTML with its style
// and script inlined), so nothing is fetched from anywhere else.

#include <string_view>

namespace web {

std::string_view pageDocument();

} // namespace web
