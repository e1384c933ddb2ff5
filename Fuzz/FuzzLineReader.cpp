// The line reader on any input, with a small limit so long lines happen: it gives exactly
// the lines a plain split gives (terminators "\n" and "\r\n" removed, lines over the limit
// left out, a last line without terminator kept).
#include "LineReader.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

using helper::LineReader;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const size_t limit = data[0] % 32;
    const std::string input(reinterpret_cast<const char*>(data + 1), size - 1);

    std::vector<std::string> expected;
    size_t start = 0;
    while (start < input.size()) {
        size_t end = input.find('\n', start);
        const bool terminated = end != std::string::npos;
        if (!terminated) end = input.size();
        std::string line = input.substr(start, end - start);
        start = end + 1;
        if (line.size() > limit) continue;
        if (terminated && !line.empty() && line.back() == '\r') line.pop_back();
        expected.push_back(line);
    }

    const int fd = memfd_create("lines", MFD_CLOEXEC);
    if (fd < 0) return 0;
    if (!input.empty() && ::write(fd, input.data(), input.size()) != ssize_t(input.size())) std::abort();
    ::lseek(fd, 0, SEEK_SET);
    LineReader reader(fd, limit);
    std::vector<std::string> got;
    while (auto line = reader.next())
        got.push_back(*line);
    ::close(fd);
    if (got != expected) std::abort();
    return 0;
}
