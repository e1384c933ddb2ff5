#pragma once
// A token that survives restarts: a page left open, or a bookmark, still opens after
// vivodo-web comes back. It is as good as a password to this desktop, so the file must be
// the user's alone.

#include <filesystem>
#include <string>
#include <variant>

namespace web {

struct TokenFileError {
    std::string message;
};

// The token in `path`, or a fresh one written there (mode 0600) when the file does not
// exist. Refused: a file that is not a regular file of ours, one that others may read or
// write, one that holds anything but 32 to 128 lower-case hexadecimal digits (and a line
// break).
std::variant<std::string, TokenFileError> tokenFromFile(const std::filesystem::path& path);

} // namespace web
