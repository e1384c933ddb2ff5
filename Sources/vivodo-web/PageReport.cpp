#include "PageReport.hpp"

#include <nlohmann/json.hpp>

namespace web {

namespace {

// Counters past 2^53 cannot come from a browser's numbers; a backlog or a round trip past
// these is a page that is not telling the truth.
constexpr uint64_t counterLimit = uint64_t{1} << 53;
constexpr uint64_t backlogLimit = 100'000;
constexpr uint64_t rttLimit = 600'000; // ten minutes, in milliseconds

std::optional<uint64_t> count(const nlohmann::json& body, const char* key, uint64_t limit) {
    auto found = body.find(key);
    if (found == body.end() || !found->is_number_integer()) return std::nullopt;
    if (found->is_number_unsigned()) {
        auto value = found->get<uint64_t>();
        return value <= limit ? std::optional(value) : std::nullopt;
    }
    auto value = found->get<int64_t>();
    if (value < 0 || static_cast<uint64_t>(value) > limit) return std::nullopt;
    return static_cast<uint64_t>(value);
}

} // namespace

std::optional<PageReport> readPageReport(std::string_view text) {
    // A cheap look before the parse: most of a page's messages are input.
    if (text.size() > pageReportLimit || text.find("\"report\"") == std::string_view::npos)
        return std::nullopt;
    auto body = nlohmann::json::parse(text, nullptr, false);
    if (!body.is_object()) return std::nullopt;
    auto kind = body.find("t");
    if (kind == body.end() || !kind->is_string() || kind->get<std::string>() != "report") return std::nullopt;
    auto received = count(body, "received", counterLimit);
    auto decoded = count(body, "decoded", counterLimit);
    auto painted = count(body, "painted", counterLimit);
    auto backlog = count(body, "backlog", backlogLimit);
    auto behind = count(body, "behind", counterLimit);
    if (!received || !decoded || !painted || !backlog || !behind) return std::nullopt;
    PageReport report{*received, *decoded, *painted, static_cast<uint32_t>(*backlog), *behind, std::nullopt};
    if (body.contains("rtt")) {
        auto rtt = count(body, "rtt", rttLimit);
        if (!rtt) return std::nullopt;
        report.rttMs = static_cast<uint32_t>(*rtt);
    }
    return report;
}

} // namespace web
