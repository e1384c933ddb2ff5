#pragma once
// What a page says, about once a second, about its end of the link: the bytes it took in,
// what its decoder made of them and its round trip. The server decides the stream's rate on
// these figures, so they are read strictly: a message that is not exactly such a report is
// none.

#include <cstdint>
#include <optional>
#include <string_view>

namespace web {

struct PageReport {
    uint64_t received = 0; // bytes of records taken in on this connection
    uint64_t decoded = 0;  // pictures decoded on this connection
    uint64_t painted = 0;  // pictures painted
    uint32_t backlog = 0;  // units waiting in its decoder now
    uint64_t behind = 0;   // times its decoder fell so far behind that it started again from a key frame
    std::optional<uint32_t> rttMs; // its last timed ping's round trip, when it has one
    bool operator==(const PageReport&) const = default;
};

// Longer than any report: a longer text is not parsed at all.
inline constexpr size_t pageReportLimit = 512;

// The report in `text`, or absent when it is not one (another message, or a report with a
// field missing, of the wrong type or out of range).
std::optional<PageReport> readPageReport(std::string_view text);

} // namespace web
