/*
 * Keeps the viewer's copy of the session's wish and compares it with the plan a screen record
 * reports. mergeAsk folds each start request into the wish field by field. planShortfall reads the
 * record's integer figures and builds one sentence setting what was asked beside what was given,
 * for frame rate, width and bit rate.
 */
#include "PlanShortfall.hpp"

#include <optional>
#include <vector>

using screenkit::ScreenStart;

namespace web {

namespace {

std::optional<int64_t> integer(const nlohmann::json& body, const char* key) {
    auto found = body.find(key);
    // A missing or non-integer field counts as absent, and that figure is then not compared.
    if (found == body.end() || !found->is_number_integer()) return std::nullopt;
    return found->get<int64_t>();
}

} // namespace

void mergeAsk(ScreenStart& into, const ScreenStart& from) {
    // Only the fields a request sets replace earlier ones; an absent field keeps the value from
    // before.
    if (from.monitor) into.monitor = from.monitor;
    if (from.quality) into.quality = from.quality;
    if (from.maxWidth) into.maxWidth = from.maxWidth;
    if (from.kbps) into.kbps = from.kbps;
    if (from.fps) into.fps = from.fps;
}

std::string planShortfall(const ScreenStart& asked, const nlohmann::json& screen) {
    if (!screen.is_object()) return {};
    std::vector<std::string> wanted, given;
    auto fps = integer(screen, "fps");
    if (asked.fps && fps && *fps < *asked.fps) {
        wanted.push_back(std::to_string(*asked.fps) + " fps");
        given.push_back(std::to_string(*fps) + " fps");
    }
    auto width = integer(screen, "width"), videoWidth = integer(screen, "videoWidth");
    if (asked.maxWidth && width && videoWidth) {
        // No limit, or one past the screen, asks for the screen's own width; the plan
        // evens every size, which takes a pixel off an odd one.
        bool unlimited = *asked.maxWidth == 0 || *asked.maxWidth >= *width;
        int64_t target = unlimited ? *width : *asked.maxWidth;
        // One pixel short is allowed for the evening: with no limit and a screen 1921 wide, a
        // 1920-wide video is no shortfall, but 1918 is.
        if (*videoWidth + 1 < target) {
            wanted.push_back(unlimited ? "the full " + std::to_string(*width) + " px width"
                                       : std::to_string(target) + " px wide");
            given.push_back(std::to_string(*videoWidth) + " px wide");
        }
    }
    auto kbps = integer(screen, "kbps");
    // A bit rate of zero or less asks for no particular figure, so none is checked.
    if (asked.kbps && *asked.kbps > 0 && kbps && *kbps < *asked.kbps) {
        wanted.push_back(std::to_string(*asked.kbps) + " kbit/s");
        given.push_back(std::to_string(*kbps) + " kbit/s");
    }
    if (wanted.empty()) return {};
    auto list = [](const std::vector<std::string>& parts) {
        std::string text;
        for (size_t i = 0; i < parts.size(); ++i)
            text += (i == 0 ? "" : i + 1 == parts.size() ? " and " : ", ") + parts[i];
        return text;
    };
    // Both lists grow together, so their parts line up: asking 60 fps and 4000 kbit/s against 30
    // and 2500 gives "asked 60 fps and 4000 kbit/s; the plan gives 30 fps and 2500 kbit/s".
    return "asked " + list(wanted) + "; the plan gives " + list(given);
}

} // namespace web
