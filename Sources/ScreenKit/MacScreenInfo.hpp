#pragma once
// The body of the screen record sent at every stream start: what is streamed, from which
// display, and with which settings.

#include "ScreenKit/MacDisplay.hpp"
#include "ScreenKit/ScreenPlan.hpp"
#include "ScreenKit/ScreenRequest.hpp"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

namespace screenkit {

struct MacScreenInfo {
    MacDisplay display;                                  // the display being streamed
    std::vector<MacDisplay> displays;                    // all of them, in enumeration order
    ScreenPlan plan;                                     // what the encoder actually runs with
    std::optional<ScreenQuality> quality = std::nullopt; // as the viewer asked, if at all
    std::string encoder;
    bool hardware = false;
    std::optional<std::string> fallback = std::nullopt; // notice about a degraded setup

    // The record's JSON object; every number in it is an integer. Serialise it with
    // ScreenWire::json.
    nlohmann::json json() const;
};

} // namespace screenkit
