/*
 * Chooses the desktop backend for the session. sessionDesktop fills DesktopProbes with the
 * backends compiled into this build and an X connection test, and hands them to chooseDesktop
 * together with the VIVODO_BACKEND value. chooseDesktop honours a forced name first, then tries
 * the Wayland probes in order, then X. A choice whose desktop stays none means nothing usable was
 * found.
 */
#include "Platform/choice/DesktopChoice.hpp"

#ifdef VIVODO_WITH_GNOME
#include "Platform/gnome/GnomePlatform.hpp"
#endif
#ifdef VIVODO_WITH_WLROOTS
#include "Platform/wlroots/WlrootsPlatform.hpp"
#endif

#include <xcb/xcb.h>

#include <chrono>
#include <cstdlib>

namespace platform {

const char* desktopName(Desktop desktop) {
    switch (desktop) {
    case Desktop::x11:
        return "x11";
    case Desktop::gnome:
        return "gnome";
    case Desktop::wlroots:
        return "wlroots";
    case Desktop::none:
        break;
    }
    // Desktop::none, and any value outside the enum, gives an empty name.
    return "";
}

DesktopChoice chooseDesktop(std::string_view forced, const DesktopProbes& probes) {
    DesktopChoice choice;
    // Forced x11 never falls back: when X does not answer, the choice stays none and carries no
    // notice.
    if (forced == "x11") {
        if (probes.xDisplay && probes.xDisplay()) choice.desktop = Desktop::x11;
        return choice;
    }
    // A named Wayland desktop is taken on trust: its own backend says what is missing.
    const struct {
        std::string_view name;
        Desktop desktop;
        const std::function<bool()>& probe;
        const char* absent;
    } wayland[] = {
        {"gnome", Desktop::gnome, probes.gnomeSession, "이 빌드에는 GNOME 백엔드가 없어서 X11을 씁니다"},
        {"wlroots", Desktop::wlroots, probes.wlrootsCompositor,
         "이 빌드에는 wlroots 백엔드가 없어서 X11을 씁니다"},
    };
    bool named = false;
    for (const auto& w : wayland) {
        if (forced != w.name) continue;
        named = true;
        // This checks only that the probe exists, meaning the backend was compiled in; a named
        // Wayland desktop is chosen without calling its probe.
        if (w.probe) {
            choice.desktop = w.desktop;
            return choice;
        }
        // The backend is not built in, so a notice is recorded and detection goes on below,
        // skipping this name.
        choice.notice = w.absent;
    }
    if (!named && !forced.empty())
        choice.notice = "VIVODO_BACKEND=" + std::string(forced) +
                        " 는 알 수 없는 값이라 무시합니다 (x11, gnome 또는 wlroots)";
    // Mutter's services win where a session offers both.
    for (const auto& w : wayland) {
        // Array order sets the priority. For example, a forced "wlroots" in a build without it
        // records its notice, then the gnome probe is tried.
        if (forced == w.name || !w.probe || !w.probe()) continue;
        choice.desktop = w.desktop;
        return choice;
    }
    if (probes.xDisplay && probes.xDisplay()) choice.desktop = Desktop::x11;
    return choice;
}

namespace {

bool xDisplayAnswers() {
    const char* name = std::getenv("DISPLAY");
    // An unset or empty DISPLAY answers false without trying to connect.
    if (!name || !*name) return false;
    // A connection that failed still has to be let go of.
    xcb_connection_t* connection = xcb_connect(name, nullptr);
    bool answers = xcb_connection_has_error(connection) == 0;
    xcb_disconnect(connection);
    return answers;
}

} // namespace

DesktopChoice sessionDesktop() {
    DesktopProbes probes;
#ifdef VIVODO_WITH_GNOME
    probes.gnomeSession = [] { return gnome::isGnomeWaylandSession(std::chrono::seconds(2)); };
#endif
#ifdef VIVODO_WITH_WLROOTS
    probes.wlrootsCompositor = [] { return wlroots::wlrootsOffered(std::chrono::seconds(2)); };
#endif
    probes.xDisplay = xDisplayAnswers;
    // An unset variable is treated as empty, which means plain detection.
    const char* forced = std::getenv("VIVODO_BACKEND");
    return chooseDesktop(forced ? forced : "", probes);
}

} // namespace platform
