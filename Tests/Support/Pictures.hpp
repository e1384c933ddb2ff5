#pragma once
// What a helper streamed, as pictures: its video units gathered until the stream falls
// quiet, and decoded by ffmpeg. Shared by the desktop backends' end-to-end tests.

#include "Support/Child.hpp"

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace testsupport {

// Video units until none came for `quiet` (or `limit` passed).
std::vector<Record> unitsUntilQuiet(Child& helper, std::chrono::milliseconds quiet,
                                    std::chrono::milliseconds limit);

// The decoded pictures, RGB, 3 bytes a pixel; `label` names the scratch folder.
std::vector<std::vector<uint8_t>> decodeRgb(const std::vector<Record>& units, int width, int height,
                                            const std::string& label);

} // namespace testsupport
