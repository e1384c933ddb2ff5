#pragma once
// The helper's test mode as a desktop of its own, with nothing of the machine's in it: one
// display (the test picture's, 640 x 360 points of 1280 x 720 pixels), screen recording
// allowed and the process trusted, no lock, no cursor, no display sleep to hold off,
// pasteboards that live in the process, and input that becomes one trace line per event
// instead of being posted. There is no screen capture: a helper on this bundle streams its
// test pattern.

#include "Platform/Platform.hpp"

#include <functional>
#include <memory>
#include <string>

namespace platform::testmode {

// Where trace lines go, one whole line (without its line feed) a call.
using TraceLine = std::function<void(std::string line)>;

// Everything but the compression sessions, which the program adds.
Platform bundle(TraceLine trace);

std::shared_ptr<Access> makeAccess();
std::shared_ptr<DisplayServices> makeDisplayServices();
std::shared_ptr<InputSink> makeTraceInput(TraceLine trace);

} // namespace platform::testmode
