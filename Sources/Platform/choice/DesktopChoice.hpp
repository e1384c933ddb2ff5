#pragma once
// Which desktop a program works with. One rule for the helper and the viewers that start
// it, so a viewer never decides differently from the helper it runs: VIVODO_BACKEND names
// one, otherwise GNOME on Wayland where Mutter offers its screen cast, otherwise a wlroots
// compositor offering screen copy and the virtual devices, otherwise the X server when one
// answers.

#include <functional>
#include <string>
#include <string_view>

namespace platform {

enum class Desktop { none, x11, gnome, wlroots };

// The value VIVODO_BACKEND takes for it; "" for none.
const char* desktopName(Desktop desktop);

// What the rule asks of the session. An empty probe is a backend this build lacks.
struct DesktopProbes {
    std::function<bool()> gnomeSession;
    std::function<bool()> wlrootsCompositor;
    std::function<bool()> xDisplay;
};

struct DesktopChoice {
    Desktop desktop = Desktop::none;
    std::string notice; // a line for standard error, when the override could not be followed
};

// `forced` is VIVODO_BACKEND ("" when unset).
DesktopChoice chooseDesktop(std::string_view forced, const DesktopProbes& probes);

// The rule with this session's environment and this build's backends.
DesktopChoice sessionDesktop();

} // namespace platform
