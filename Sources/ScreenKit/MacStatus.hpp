#pragma once
// Bodies of the "status" messages: whether a picture can be produced ("ok") or not
// ("lost"), and why. The controller decides when to send them.

#include "ScreenKit/MacTexts.hpp"

#include <nlohmann/json.hpp>

#include <string_view>

namespace screenkit {

namespace MacStatus {

// Addressed to the remote viewer: access must be granted on the Mac being viewed.
inline constexpr std::string_view permissionMessage = MacTexts::permissionNeeded;

nlohmann::json ok();
nlohmann::json lockScreen(bool locked);
nlohmann::json permission(bool screenRecording, bool accessibility);

} // namespace MacStatus

} // namespace screenkit
