#pragma once
// Points and sizes in global screen points (origin at the top-left of the main display,
// y growing downward), as the event, cursor and display facilities hand them out.

namespace platform {

struct Point {
    double x = 0;
    double y = 0;
    bool operator==(const Point&) const = default;
};

struct Size {
    double width = 0;
    double height = 0;
    bool operator==(const Size&) const = default;
};

} // namespace platform
