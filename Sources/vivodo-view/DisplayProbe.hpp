#pragma once
// Whether the helper is to show a desktop or its test pattern. The desktop is chosen by the
// helper's own rule (Platform/choice), and the helper is told which one through
// VIVODO_BACKEND; the test pattern only when asked for.

#include <optional>
#include <ostream>
#include <string_view>

namespace viewer {

// True for the test pattern (`test`, or VANTLE_SCREEN_TEST_SOURCE set), false for a
// desktop; absent, after a line on `err` that says so, when there is no desktop.
std::optional<bool> helperTestMode(std::string_view program, bool test, std::ostream& err);

} // namespace viewer
