/*
 * Builds the screen record object: pixel size and rotation come from the streamed display, video
 * size and rates from the plan, and every display's wire form goes under "monitors". "quality" and
 * "fallback" are included only when set.
 */
#include "ScreenKit/MacScreenInfo.hpp"

namespace screenkit {

nlohmann::json MacScreenInfo::json() const {
    nlohmann::json monitors = nlohmann::json::array();
    for (const auto& each : displays)
        monitors.push_back(each.wire());
    nlohmann::json body{
        {"width", display.pixelWidth},
        {"height", display.pixelHeight},
        {"videoWidth", plan.width},
        {"videoHeight", plan.height},
        {"rotation", display.rotation},
        {"monitor", display.index},
        {"monitors", std::move(monitors)},
        {"encoder", encoder},
        {"hardware", hardware},
        {"fps", plan.fps},
        {"kbps", plan.kbps},
        {"minQp", plan.minQP},
        {"ime", true},
        {"platform", "macOS"},
    };
    // Unset fields are left out rather than written as null.
    if (quality) body["quality"] = std::string(rawValue(*quality));
    if (fallback) body["fallback"] = *fallback;
    return body;
}

} // namespace screenkit
