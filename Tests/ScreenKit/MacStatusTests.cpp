/*
 * Compares each body MacStatus builds with its exact serialised text, keys sorted and compact.
 */
#include "ScreenKit/MacStatus.hpp"

#include "ScreenKit/ScreenWire.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace MacStatus = screenkit::MacStatus;
namespace ScreenWire = screenkit::ScreenWire;

namespace {

std::string text(const nlohmann::json& body) {
    const auto bytes = ScreenWire::json(body);
    return std::string(bytes.begin(), bytes.end());
}

// lockScreen adds locked to the ok body. permission takes screen recording first and accessibility
// second, and it reports state lost with the same message even when both are granted.
TEST(MacStatus, BodiesAsWritten) {
    const std::vector<std::pair<nlohmann::json, std::string>> cases = {
        {MacStatus::ok(), R"({"state":"ok","t":"status"})"},
        {MacStatus::lockScreen(true), R"({"locked":true,"state":"ok","t":"status"})"},
        {MacStatus::lockScreen(false), R"({"locked":false,"state":"ok","t":"status"})"},
        {MacStatus::permission(false, true),
         R"({"message":"그 Mac에서 화면 기록·손쉬운 사용 권한을 허락해야 볼 수 있어요",)"
         R"("permission":{"accessibility":true,"screenRecording":false},"state":"lost","t":"status"})"},
        {MacStatus::permission(true, true),
         R"({"message":"그 Mac에서 화면 기록·손쉬운 사용 권한을 허락해야 볼 수 있어요",)"
         R"("permission":{"accessibility":true,"screenRecording":true},"state":"lost","t":"status"})"},
    };
    for (const auto& [body, expected] : cases)
        EXPECT_EQ(text(body), expected);
}

} // namespace
