#include "DisplayProbe.hpp"

#include "Platform/choice/DesktopChoice.hpp"

#include <cstdlib>

namespace viewer {

std::optional<bool> helperTestMode(std::string_view program, bool test, std::ostream& err) {
    const char* testSource = std::getenv("VANTLE_SCREEN_TEST_SOURCE");
    if (test || (testSource && *testSource)) return true;
    const auto choice = platform::sessionDesktop();
    if (!choice.notice.empty()) err << program << ": " << choice.notice << "\n";
    if (choice.desktop == platform::Desktop::none) {
        err << program
            << ": no desktop to show: no GNOME Wayland session with Mutter's screen cast and no X display "
               "answers (DISPLAY); --test shows the helper's test pattern\n";
        return std::nullopt;
    }
    // The helper decides by the same rule; naming the choice keeps a slow probe from
    // deciding differently the second time.
    ::setenv("VIVODO_BACKEND", platform::desktopName(choice.desktop), 1);
    return false;
}

} // namespace viewer
