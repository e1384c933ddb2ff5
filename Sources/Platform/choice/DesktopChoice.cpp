#include "Platform/choice/DesktopChoice.hpp"

#ifdef VIVODO_WITH_GNOME
#include "Platform/gnome/GnomePlatform.hpp"
#endif

#include <X11/Xlib.h>

#include <chrono>
#include <cstdlib>

namespace platform {

const char* desktopName(Desktop desktop) {
    switch (desktop) {
    case Desktop::x11:
        return "x11";
    case Desktop::gnome:
        return "gnome";
    case Desktop::none:
        break;
    }
    return "";
}

DesktopChoice chooseDesktop(std::string_view forced, const DesktopProbes& probes) {
    DesktopChoice choice;
    if (forced == "x11") {
        if (probes.xDisplay && probes.xDisplay()) choice.desktop = Desktop::x11;
        return choice;
    }
    if (forced == "gnome") {
        if (probes.gnomeSession) {
            choice.desktop = Desktop::gnome;
            return choice;
        }
        choice.notice = "이 빌드에는 GNOME 백엔드가 없어서 X11을 씁니다";
    } else if (!forced.empty()) {
        choice.notice =
            "VIVODO_BACKEND=" + std::string(forced) + " 는 알 수 없는 값이라 무시합니다 (x11 또는 gnome)";
    }
    if (forced != "gnome" && probes.gnomeSession && probes.gnomeSession())
        choice.desktop = Desktop::gnome;
    else if (probes.xDisplay && probes.xDisplay())
        choice.desktop = Desktop::x11;
    return choice;
}

namespace {

bool xDisplayAnswers() {
    const char* name = std::getenv("DISPLAY");
    if (!name || !*name) return false;
    Display* display = XOpenDisplay(name);
    if (!display) return false;
    XCloseDisplay(display);
    return true;
}

} // namespace

DesktopChoice sessionDesktop() {
    DesktopProbes probes;
#ifdef VIVODO_WITH_GNOME
    probes.gnomeSession = [] { return gnome::isGnomeWaylandSession(std::chrono::seconds(2)); };
#endif
    probes.xDisplay = xDisplayAnswers;
    const char* forced = std::getenv("VIVODO_BACKEND");
    return chooseDesktop(forced ? forced : "", probes);
}

} // namespace platform
