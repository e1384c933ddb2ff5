/*
 * Finds the helper program by trying two candidate paths in turn and accepting the first that is a
 * regular file this process may execute.
 */
#include "HelperLocation.hpp"

#include <system_error>
#include <unistd.h>

namespace viewer {

namespace {

bool executable(const std::filesystem::path& path) {
    std::error_code error;
    return std::filesystem::is_regular_file(path, error) && ::access(path.c_str(), X_OK) == 0;
}

} // namespace

std::optional<std::filesystem::path> defaultHelper() {
    std::error_code error;
    // /proc/self/exe names this program's own file; when it cannot be read, only the built-in path
    // is tried.
    auto self = std::filesystem::read_symlink("/proc/self/exe", error);
    if (!error) {
        auto beside = self.parent_path() / "vivodo-dorezo-mac";
        if (executable(beside)) return beside;
    }
#ifdef VIVODO_BUILT_HELPER
    if (executable(VIVODO_BUILT_HELPER)) return std::filesystem::path(VIVODO_BUILT_HELPER);
#endif
    return std::nullopt;
}

} // namespace viewer
