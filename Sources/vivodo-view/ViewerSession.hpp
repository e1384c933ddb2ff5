#pragma once
// One viewing session: start the helper, ask for a stream, take in and check every record
// until the session ends, and leave the results in the output folder.

#include "ViewerOptions.hpp"

#include <filesystem>
#include <ostream>

namespace viewer {

struct SessionPlan {
    ViewerOptions options;
    std::filesystem::path helper;
    bool testMode = false;
    bool liveStatus = false; // draw the one-line status (standard error is a terminal)
};

// The summary goes to `out`, notes and failures to `err`. Returns the exit status: 0 for
// a clean session, 1 when the helper failed, sent a broken record or a file could not be
// written.
int runSession(const SessionPlan& plan, std::ostream& out, std::ostream& err);

} // namespace viewer
