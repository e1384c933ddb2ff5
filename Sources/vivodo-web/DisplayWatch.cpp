#include "DisplayWatch.hpp"

#include <cstdlib>
#include <xcb/xcb.h>

namespace web {

DisplayWatch::DisplayWatch(const std::string& display) {
    connection_ = xcb_connect(display.c_str(), nullptr);
}

DisplayWatch::~DisplayWatch() {
    if (connection_) xcb_disconnect(connection_);
}

bool DisplayWatch::connected() const { return connection_ && xcb_connection_has_error(connection_) == 0; }

int DisplayWatch::descriptor() const { return connection_ ? xcb_get_file_descriptor(connection_) : -1; }

bool DisplayWatch::stillThere() {
    if (!connection_) return false;
    // We ask for no events, but every client is told of keyboard mapping changes.
    while (xcb_generic_event_t* event = xcb_poll_for_event(connection_))
        std::free(event);
    return xcb_connection_has_error(connection_) == 0;
}

} // namespace web
