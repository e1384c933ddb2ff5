#pragma once
// Where the helper program is when the command line does not say.

#include <filesystem>
#include <optional>

namespace viewer {

// The vivodo-dorezo-mac next to this program, else the one built with it; absent when
// neither is an executable file.
std::optional<std::filesystem::path> defaultHelper();

} // namespace viewer
