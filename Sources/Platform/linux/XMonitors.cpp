#include "Platform/linux/XMonitors.hpp"
#include "Platform/linux/XConnection.hpp"

#include <X11/extensions/Xrandr.h>

#include <algorithm>

namespace platform::x11 {

namespace {

// RandR counts rotations counter-clockwise; the displays facility reports them clockwise.
int clockwiseDegrees(Rotation rotation) {
    switch (rotation & 0xf) {
    case RR_Rotate_90:
        return 270;
    case RR_Rotate_180:
        return 180;
    case RR_Rotate_270:
        return 90;
    default:
        return 0;
    }
}

bool hasMonitors(Display* display) {
    int event = 0, error = 0, major = 0, minor = 0;
    if (!XRRQueryExtension(display, &event, &error)) return false;
    if (!XRRQueryVersion(display, &major, &minor)) return false;
    return major > 1 || (major == 1 && minor >= 5);
}

int rotationOf(Display* display, XRRScreenResources* resources, RROutput output) {
    if (!resources) return 0;
    int degrees = 0;
    if (XRROutputInfo* info = XRRGetOutputInfo(display, resources, output)) {
        if (info->crtc) {
            if (XRRCrtcInfo* crtc = XRRGetCrtcInfo(display, resources, info->crtc)) {
                degrees = clockwiseDegrees(crtc->rotation);
                XRRFreeCrtcInfo(crtc);
            }
        }
        XRRFreeOutputInfo(info);
    }
    return degrees;
}

std::vector<XMonitor> randrMonitors(Display* display, Window root) {
    std::vector<XMonitor> monitors;
    int count = 0;
    XRRMonitorInfo* info = XRRGetMonitors(display, root, True, &count);
    if (!info) return monitors;
    XRRScreenResources* resources = nullptr;
    for (int i = 0; i < count; ++i) {
        const XRRMonitorInfo& m = info[i];
        if (m.width <= 0 || m.height <= 0) continue;
        XMonitor monitor;
        monitor.id = static_cast<uint32_t>(m.name);
        if (char* name = m.name ? XGetAtomName(display, m.name) : nullptr) {
            monitor.name = name;
            XFree(name);
        }
        monitor.x = m.x;
        monitor.y = m.y;
        monitor.width = m.width;
        monitor.height = m.height;
        monitor.primary = m.primary;
        if (m.noutput > 0) {
            if (!resources) resources = XRRGetScreenResourcesCurrent(display, root);
            monitor.rotation = rotationOf(display, resources, m.outputs[0]);
        }
        monitors.push_back(std::move(monitor));
    }
    if (resources) XRRFreeScreenResources(resources);
    XRRFreeMonitors(info);
    return monitors;
}

} // namespace

std::vector<XMonitor> listMonitors(Display* display) {
    if (!display) return {};
    const int screen = DefaultScreen(display);
    const Window root = RootWindow(display, screen);
    std::vector<XMonitor> monitors;
    if (hasMonitors(display)) monitors = randrMonitors(display, root);
    if (monitors.empty()) {
        XWindowAttributes attributes{};
        if (!XGetWindowAttributes(display, root, &attributes)) return {};
        XMonitor whole;
        whole.id = static_cast<uint32_t>(root);
        whole.name = "Screen";
        whole.width = attributes.width;
        whole.height = attributes.height;
        monitors.push_back(std::move(whole));
    }
    // Several monitors may claim to be primary after a careless configuration; the first wins.
    auto primary =
        std::find_if(monitors.begin(), monitors.end(), [](const XMonitor& m) { return m.primary; });
    if (primary == monitors.end()) primary = monitors.begin();
    for (auto it = monitors.begin(); it != monitors.end(); ++it)
        it->primary = it == primary;
    return monitors;
}

Point GlobalOrigin::onRoot(XConnection& connection) {
    auto now = std::chrono::steady_clock::now();
    if (read_ && now - *read_ < refresh) return origin_;
    auto monitors = listMonitors(connection.display());
    auto main = std::find_if(monitors.begin(), monitors.end(), [](const XMonitor& m) { return m.primary; });
    origin_ = main == monitors.end() ? Point{} : Point{double(main->x), double(main->y)};
    read_ = now;
    return origin_;
}

} // namespace platform::x11
