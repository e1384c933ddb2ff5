#include "LineReader.hpp"

#include <cerrno>
#include <cstring>
#include <poll.h>
#include <unistd.h>

namespace helper {

bool LineReader::waitForInput() {
    if (wake_ < 0) return true;
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
    for (;;) {
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return true; // the read says what is wrong
        }
        if (fds[1].revents != 0) {
            woken_ = true;
            return false;
        }
        return true;
    }
}

bool LineReader::fill() {
    if (eof_) return false;
    if (begin_ == end_) begin_ = end_ = 0;
    if (end_ == buffer_.size()) {
        if (begin_ > 0) {
            std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
            end_ -= begin_;
            begin_ = 0;
        } else {
            buffer_.resize(buffer_.size() * 2);
        }
    }
    if (!waitForInput()) {
        eof_ = true;
        return false;
    }
    for (;;) {
        ssize_t n = ::read(fd_, buffer_.data() + end_, buffer_.size() - end_);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            eof_ = true;
            return false;
        }
        end_ += static_cast<size_t>(n);
        return true;
    }
}

std::optional<std::string> LineReader::next() {
    bool skipping = false;
    size_t scanned = 0; // bytes after begin_ known to hold no newline; survives fill()'s moves
    for (;;) {
        void* found = std::memchr(buffer_.data() + begin_ + scanned, '\n', end_ - begin_ - scanned);
        if (found) {
            size_t at = static_cast<size_t>(static_cast<char*>(found) - buffer_.data());
            size_t start = begin_;
            begin_ = at + 1;
            scanned = 0;
            size_t length = at - start;
            if (skipping || length > limit_) {
                skipping = false;
                continue;
            }
            if (length > 0 && buffer_[start + length - 1] == '\r') --length;
            return std::string(buffer_.data() + start, length);
        }
        if (end_ - begin_ > limit_) {
            // Too long to be a request: drop what we have and skip to the next newline.
            skipping = true;
            begin_ = end_ = 0;
        }
        scanned = end_ - begin_;
        if (!fill()) {
            if (woken_ || skipping || begin_ == end_) return std::nullopt;
            std::string last(buffer_.data() + begin_, end_ - begin_);
            begin_ = end_;
            return last;
        }
    }
}

} // namespace helper
