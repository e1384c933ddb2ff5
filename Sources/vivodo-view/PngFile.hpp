#pragma once
// Pictures to and from PNG files.

#include "Picture.hpp"

#include <filesystem>
#include <optional>
#include <string>

namespace viewer {

// Writes next to the target and renames, so a reader never sees half a file. Absent on
// success, otherwise why it failed.
std::optional<std::string> writePng(const std::filesystem::path& path, const Picture& picture);

// Any PNG, converted to RGBA; absent when the file cannot be read as one.
std::optional<Picture> readPng(const std::filesystem::path& path);

} // namespace viewer
