#include "ScreenKit/MacStatus.hpp"

#include <string>

namespace MacStatus {

nlohmann::json ok() { return {{"t", "status"}, {"state", "ok"}}; }

nlohmann::json lockScreen(bool locked) { return {{"t", "status"}, {"state", "ok"}, {"locked", locked}}; }

nlohmann::json permission(bool screenRecording, bool accessibility) {
    return {
        {"t", "status"},
        {"state", "lost"},
        {"message", std::string(permissionMessage)},
        {"permission", {{"screenRecording", screenRecording}, {"accessibility", accessibility}}},
    };
}

} // namespace MacStatus
