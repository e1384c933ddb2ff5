// vivodo-view: a stand-in for the parent application, so people can see and measure what
// the screen helper does.

#include "DisplayProbe.hpp"
#include "HelperLocation.hpp"
#include "ViewerOptions.hpp"
#include "ViewerSession.hpp"

extern "C" {
#include <libavutil/log.h>
}

#include <cstdlib>
#include <iostream>
#include <string>
#include <unistd.h>
#include <vector>

// The exit status is 2 for a usage error, 1 when no helper is found or the test mode cannot be
// settled, and otherwise the session's own status.
int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    auto parsed = viewer::parseViewerOptions(args);
    if (auto* error = std::get_if<viewer::UsageError>(&parsed)) {
        std::cerr << "vivodo-view: " << error->message << "\n"
                  << "Try 'vivodo-view --help'.\n";
        return 2;
    }
    auto& options = std::get<viewer::ViewerOptions>(parsed);
    // --version is checked before --help, so when both are given only the version is printed.
    if (options.version) {
        std::cout << "vivodo-view " VIVODO_VERSION "\n";
        return 0;
    }
    if (options.help) {
        std::cout << viewer::usageText();
        return 0;
    }

    viewer::SessionPlan plan;
    plan.options = options;
    if (options.helper) {
        // Only a path given with --helper is checked here; access with X_OK tests that it exists
        // and may be run.
        if (::access(options.helper->c_str(), X_OK) != 0) {
            std::cerr << "vivodo-view: option --helper: " << options.helper->string()
                      << " is not an executable program\n"
                      << "Try 'vivodo-view --help'.\n";
            return 2;
        }
        plan.helper = *options.helper;
    } else if (auto found = viewer::defaultHelper()) {
        plan.helper = *found;
    } else {
        std::cerr << "vivodo-view: no vivodo-dorezo-mac next to this program; give its path with --helper\n";
        return 1;
    }

    // An absent result ends the program with status 1 before any session starts.
    const auto testMode = viewer::helperTestMode("vivodo-view", options.test, std::cerr);
    if (!testMode) return 1;
    plan.testMode = *testMode;
    plan.liveStatus = ::isatty(STDERR_FILENO) == 1;
    // The decoder's own complaints would tear the status line; the viewer reports what
    // matters itself.
    av_log_set_level(AV_LOG_QUIET);

    return viewer::runSession(plan, std::cout, std::cerr);
}
