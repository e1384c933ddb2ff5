#pragma once
// What the helper's plan gives below what the person asked for: a frame rate capped for a
// software encoder, a width capped by the quality, a bit rate past the ceiling. Said
// rather than silently taken, so nobody hunts for a setting that cannot take effect.

#include "ScreenKit/ScreenRequest.hpp"

#include <nlohmann/json.hpp>

#include <string>

namespace web {

// The helper keeps one wish for the session and updates it field by field from each start
// request; this keeps the same wish on our side.
void mergeAsk(screenkit::ScreenStart& into, const screenkit::ScreenStart& from);

// One English sentence naming every asked figure the screen record's plan falls short of,
// e.g. "asked 60 fps; the plan gives 30 fps"; empty when the plan gives all that was asked
// (or the record is not a screen body).
std::string planShortfall(const screenkit::ScreenStart& asked, const nlohmann::json& screen);

} // namespace web
