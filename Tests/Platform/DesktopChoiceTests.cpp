/*
 * Tests chooseDesktop, which takes an override name and a set of probe callbacks and returns a
 * Desktop together with a notice. A probe left unset stands for a backend the build lacks. The
 * rule: a known override whose backend is built wins without a notice. Otherwise the automatic
 * order is a GNOME session, then a wlroots compositor, then an X display, then none. An override
 * that cannot be honoured, because its backend is not built or the name is unknown, falls back to
 * that automatic order and sets a notice.
 */
#include "Platform/choice/DesktopChoice.hpp"

#include <gtest/gtest.h>

#include <optional>

namespace {

using platform::Desktop;

// Forcing a built backend works even when its probe says no: "gnome" with gnome false gives gnome,
// and "x11" without a display gives none, with no notice in either case. "wayland" is not a known
// name, so it gets the automatic choice and a notice.
TEST(DesktopChoice, TheOverrideThenGnomeThenWlrootsThenAnXDisplayThenNothing) {
    struct Case {
        const char* forced;
        std::optional<bool> gnome; // absent: a build without the GNOME backend
        bool x;
        Desktop desktop;
        bool notice;
    } cases[] = {
        {"", true, true, Desktop::gnome, false},
        {"", false, true, Desktop::x11, false},
        {"", false, false, Desktop::none, false},
        {"", std::nullopt, true, Desktop::x11, false},
        {"", std::nullopt, false, Desktop::none, false},
        // A Wayland session without an X display still has its desktop.
        {"gnome", false, false, Desktop::gnome, false},
        {"gnome", true, false, Desktop::gnome, false},
        {"gnome", std::nullopt, true, Desktop::x11, true},
        {"gnome", std::nullopt, false, Desktop::none, true},
        {"x11", true, true, Desktop::x11, false},
        {"x11", true, false, Desktop::none, false},
        {"wayland", true, true, Desktop::gnome, true},
        {"wayland", false, false, Desktop::none, true},
    };
    for (const auto& c : cases) {
        platform::DesktopProbes probes;
        // Only a build with the GNOME backend gets a GNOME probe.
        if (c.gnome) probes.gnomeSession = [g = *c.gnome] { return g; };
        probes.xDisplay = [x = c.x] { return x; };
        const auto choice = platform::chooseDesktop(c.forced, probes);
        // No compositor offers the wlroots protocols in these cases: the rule must not change.
        platform::DesktopProbes withQuietWlroots = probes;
        withQuietWlroots.wlrootsCompositor = [] { return false; };
        EXPECT_EQ(platform::chooseDesktop(c.forced, withQuietWlroots).desktop, c.desktop);
        SCOPED_TRACE(std::string(c.forced) + " gnome " + (c.gnome ? (*c.gnome ? "yes" : "no") : "not built") +
                     " x " + (c.x ? "yes" : "no"));
        EXPECT_EQ(choice.desktop, c.desktop);
        EXPECT_EQ(!choice.notice.empty(), c.notice) << choice.notice;
    }
}

// A wlroots compositor wins over an X display but loses to a GNOME session. Forcing "wlroots"
// works even when its probe is false, and forcing gnome or x11 overrides a wlroots compositor.
TEST(DesktopChoice, WlrootsAfterGnomeBeforeX) {
    struct Case {
        const char* forced;
        bool gnome, wlroots, x;
        Desktop desktop;
    } cases[] = {
        {"", false, true, true, Desktop::wlroots},    {"", true, true, true, Desktop::gnome},
        {"", false, false, true, Desktop::x11},       {"wlroots", true, false, false, Desktop::wlroots},
        {"gnome", false, true, true, Desktop::gnome}, {"x11", false, true, true, Desktop::x11},
    };
    for (const auto& c : cases) {
        platform::DesktopProbes probes;
        probes.gnomeSession = [g = c.gnome] { return g; };
        probes.wlrootsCompositor = [w = c.wlroots] { return w; };
        probes.xDisplay = [x = c.x] { return x; };
        SCOPED_TRACE(std::string(c.forced) + (c.gnome ? " gnome" : "") + (c.wlroots ? " wlroots" : "") +
                     (c.x ? " x" : ""));
        EXPECT_EQ(platform::chooseDesktop(c.forced, probes).desktop, c.desktop);
    }
    // With no wlroots probe set, forcing "wlroots" falls back to the X display and sets a notice.
    platform::DesktopProbes unbuilt;
    unbuilt.xDisplay = [] { return true; };
    const auto choice = platform::chooseDesktop("wlroots", unbuilt);
    EXPECT_EQ(choice.desktop, Desktop::x11);
    EXPECT_FALSE(choice.notice.empty());
}

} // namespace
