#pragma once
// Reads lines from a file descriptor without ever holding more than a bounded amount of
// one line in memory: a line longer than the limit is skipped whole (it cannot be a valid
// request anyway), so a runaway writer cannot exhaust memory.

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace helper {

class LineReader {
  public:
    // 16 MiB: far above the longest valid request (1 MiB of clipboard text, escaped).
    static constexpr size_t defaultLimit = 16u << 20;

    // With a `wake` descriptor, a reader waiting for input also wakes when that one becomes
    // readable, and then reads nothing more: how the reader's owner stops it.
    explicit LineReader(int fd, size_t limit = defaultLimit, int wake = -1)
        : fd_(fd), wake_(wake), limit_(limit) {}

    // The next line without its terminator ("\n" or "\r\n"); nothing at end of input or once
    // woken. A last line without a terminator is still returned.
    std::optional<std::string> next();
    // True once the wake descriptor ended the reading.
    bool woken() const { return woken_; }

  private:
    bool fill();
    bool waitForInput();

    int fd_;
    int wake_;
    size_t limit_;
    std::vector<char> buffer_ = std::vector<char>(64 * 1024);
    size_t begin_ = 0, end_ = 0;
    bool eof_ = false;
    bool woken_ = false;
};

} // namespace helper
