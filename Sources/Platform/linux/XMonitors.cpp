/*
 * Lists the monitors of the X screen. After the RandR version handshake, it asks RandR 1.5 for its
 * active monitors, names each by its name atom and takes its rotation from the CRTC of its first
 * output. When that yields nothing, it falls back to one monitor covering the root window's
 * current geometry, and then marks exactly one monitor primary. GlobalOrigin keeps the primary's
 * top-left corner and lists monitors again only when its reading is older than `refresh`.
 */
#include "Platform/linux/XMonitors.hpp"

#include "Platform/linux/XConnection.hpp"

#include <xcb/randr.h>

#include <algorithm>

namespace platform::x11 {

namespace {

// RandR counts rotations counter-clockwise; the displays facility reports them clockwise.
int clockwiseDegrees(uint16_t rotation) {
    // Only the four rotation bits are compared, so reflection bits above them do not matter; a
    // mask with more than one rotation bit falls to 0. Example: RandR ROTATE_90
    // (counter-clockwise) comes back as 270 clockwise.
    switch (rotation & 0xf) {
    case XCB_RANDR_ROTATION_ROTATE_90:
        return 270;
    case XCB_RANDR_ROTATION_ROTATE_180:
        return 180;
    case XCB_RANDR_ROTATION_ROTATE_270:
        return 90;
    default:
        return 0;
    }
}

// The version handshake RandR expects before anything else on a connection; it also tells
// whether the server lists monitors (1.5 on).
bool hasMonitors(XConnection& connection) {
    xcb_connection_t* c = connection.xcb();
    // A zero from firstEvent is taken as RandR being absent, and then no RandR request is sent at
    // all.
    if (!connection.firstEvent(xcb_randr_id)) return false;
    auto version = connection.reply<xcb_randr_query_version_reply>(
        xcb_randr_query_version(c, XCB_RANDR_MAJOR_VERSION, XCB_RANDR_MINOR_VERSION));
    if (!version) return false;
    // Example: 1.4 gives false, 1.5 and 2.0 give true.
    return version->major_version > 1 || (version->major_version == 1 && version->minor_version >= 5);
}

// Both lookups use the resources' config timestamp. It returns 0 when a reply is missing or the
// output has no CRTC, as a disabled output has.
int rotationOf(XConnection& connection, const xcb_randr_get_screen_resources_current_reply_t* resources,
               xcb_randr_output_t output) {
    if (!resources) return 0;
    xcb_connection_t* c = connection.xcb();
    const xcb_timestamp_t at = resources->config_timestamp;
    auto info = connection.reply<xcb_randr_get_output_info_reply>(xcb_randr_get_output_info(c, output, at));
    if (!info || !info->crtc) return 0;
    auto crtc = connection.reply<xcb_randr_get_crtc_info_reply>(xcb_randr_get_crtc_info(c, info->crtc, at));
    return crtc ? clockwiseDegrees(crtc->rotation) : 0;
}

std::string atomName(XConnection& connection, xcb_atom_t atom) {
    if (atom == XCB_ATOM_NONE) return {};
    auto name = connection.reply<xcb_get_atom_name_reply>(xcb_get_atom_name(connection.xcb(), atom));
    if (!name) return {};
    return {xcb_get_atom_name_name(name.get()),
            static_cast<size_t>(xcb_get_atom_name_name_length(name.get()))};
}

std::vector<XMonitor> randrMonitors(XConnection& connection, xcb_window_t root) {
    xcb_connection_t* c = connection.xcb();
    std::vector<XMonitor> monitors;
    // The 1 asks for active monitors only.
    auto info = connection.reply<xcb_randr_get_monitors_reply>(xcb_randr_get_monitors(c, root, 1));
    if (!info) return monitors;
    // This is fetched on demand once per listing, at the first monitor that has outputs, and
    // shared by the rest.
    XcbPtr<xcb_randr_get_screen_resources_current_reply_t> resources;
    for (auto it = xcb_randr_get_monitors_monitors_iterator(info.get()); it.rem > 0;
         xcb_randr_monitor_info_next(&it)) {
        const xcb_randr_monitor_info_t& m = *it.data;
        // Zero-sized monitors are left out, which can leave the list empty and bring in the
        // whole-screen fallback.
        if (m.width == 0 || m.height == 0) continue;
        XMonitor monitor;
        monitor.id = static_cast<uint32_t>(m.name);
        monitor.name = atomName(connection, m.name);
        monitor.x = m.x;
        monitor.y = m.y;
        monitor.width = m.width;
        monitor.height = m.height;
        monitor.primary = m.primary != 0;
        if (m.nOutput > 0) {
            if (!resources)
                resources = connection.reply<xcb_randr_get_screen_resources_current_reply>(
                    xcb_randr_get_screen_resources_current(c, root));
            // Only the first output's CRTC decides the rotation of a monitor that spans several
            // outputs.
            monitor.rotation =
                rotationOf(connection, resources.get(), xcb_randr_monitor_info_outputs(it.data)[0]);
        }
        monitors.push_back(std::move(monitor));
    }
    return monitors;
}

} // namespace

std::vector<XMonitor> listMonitors(XConnection& connection) {
    const xcb_window_t root = connection.root();
    std::vector<XMonitor> monitors;
    if (hasMonitors(connection)) monitors = randrMonitors(connection, root);
    // This is reached both without RandR 1.5 and when RandR listed nothing usable.
    if (monitors.empty()) {
        // Asked afresh: the screen's size in the connection's setup is the one it had then.
        auto geometry = connection.reply<xcb_get_geometry_reply>(xcb_get_geometry(connection.xcb(), root));
        if (!geometry) return {};
        XMonitor whole;
        whole.id = static_cast<uint32_t>(root);
        whole.name = "Screen";
        whole.width = geometry->width;
        whole.height = geometry->height;
        monitors.push_back(std::move(whole));
    }
    // Several monitors may claim to be primary after a careless configuration; the first wins.
    auto primary =
        std::find_if(monitors.begin(), monitors.end(), [](const XMonitor& m) { return m.primary; });
    // Example: with no primary the first monitor becomes primary; with two primaries only the
    // earlier keeps the mark.
    if (primary == monitors.end()) primary = monitors.begin();
    for (auto it = monitors.begin(); it != monitors.end(); ++it)
        it->primary = it == primary;
    return monitors;
}

Point GlobalOrigin::onRoot(XConnection& connection) {
    auto now = std::chrono::steady_clock::now();
    // The cache is empty at first and after forget(), so the first call always lists.
    if (read_ && now - *read_ < refresh) return origin_;
    auto monitors = listMonitors(connection);
    auto main = std::find_if(monitors.begin(), monitors.end(), [](const XMonitor& m) { return m.primary; });
    // A failed listing also stores (0, 0) and its time, so it is not retried until `refresh` has
    // passed.
    origin_ = main == monitors.end() ? Point{} : Point{double(main->x), double(main->y)};
    read_ = now;
    return origin_;
}

} // namespace platform::x11
