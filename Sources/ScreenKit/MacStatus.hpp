#pragma once
// Bodies of the "status" messages: whether a picture can be produced ("ok") or not
// ("lost"), and why. The controller decides when to send them.

#include <nlohmann/json.hpp>

#include <string_view>

namespace MacStatus {

// Addressed to the remote viewer: access must be granted on the Mac being viewed.
inline constexpr std::string_view permissionMessage =
    "그 Mac에서 화면 기록·손쉬운 사용 권한을 허락해야 볼 수 있어요";

nlohmann::json ok();
nlohmann::json lockScreen(bool locked);
nlohmann::json permission(bool screenRecording, bool accessibility);

} // namespace MacStatus
