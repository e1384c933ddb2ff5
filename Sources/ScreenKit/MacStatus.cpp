/*
 * Builds status bodies: "ok" states, with a lock flag when lockScreen is used, and a "lost" state
 * whose permission object tells which of the two grants are present.
 */
#include "ScreenKit/MacStatus.hpp"

#include <string>

namespace screenkit {

namespace MacStatus {

nlohmann::json ok() { return {{"t", "status"}, {"state", MacTexts::stateOk}}; }

nlohmann::json lockScreen(bool locked) {
    return {{"t", "status"}, {"state", MacTexts::stateOk}, {"locked", locked}};
}

nlohmann::json permission(bool screenRecording, bool accessibility) {
    return {
        {"t", "status"},
        {"state", MacTexts::stateLost},
        {"message", std::string(permissionMessage)},
        {"permission", {{"screenRecording", screenRecording}, {"accessibility", accessibility}}},
    };
}

} // namespace MacStatus

} // namespace screenkit
