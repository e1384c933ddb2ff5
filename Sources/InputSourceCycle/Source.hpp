#pragma once
// One enabled keyboard input source as the cycle sees it: a plain value, filled in from
// whatever the platform reports.

#include "InputSourceCycle/Kind.hpp"

#include <string>

namespace inputsource {

namespace InputSourceCycle {

struct Source {
    std::string id;   // the platform's identifier, reverse-DNS style
    std::string name; // the localized display name
    Kind kind = Kind::other;
    bool enabled = false;    // the user turned it on
    bool selectable = false; // it can be selected programmatically

    bool operator==(const Source&) const = default;
};

} // namespace InputSourceCycle

} // namespace inputsource
