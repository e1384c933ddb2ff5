#pragma once
// The viewer's command line: where the helper is, where the results go, what the start
// request asks for, how long the session lasts and whether typed requests are passed on.

#include "ScreenKit/ScreenRequest.hpp"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <variant>

namespace viewer {

struct ViewerOptions {
    std::optional<std::filesystem::path> helper; // absent: the helper that ships with the viewer
    std::filesystem::path out = "out/view";
    bool test = false;              // run the helper on its test pattern even when a display is reachable
    screenkit::ScreenStart start;   // only the fields given on the command line
    std::optional<double> duration; // seconds; absent: until the input or the helper ends
    bool forward = false;           // pass request lines typed on standard input to the helper
    bool help = false;
    bool version = false;

    // The start request line that opens the session.
    nlohmann::json startRequest() const;
};

struct UsageError {
    std::string message;
};

std::variant<ViewerOptions, UsageError> parseViewerOptions(std::span<const std::string> args);

std::string usageText();

} // namespace viewer
