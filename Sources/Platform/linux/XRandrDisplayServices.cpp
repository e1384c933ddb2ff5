#include "Platform/DisplayServices.hpp"
#include "Platform/linux/XConfigurationWatch.hpp"
#include "Platform/linux/XConnection.hpp"
#include "Platform/linux/XMonitors.hpp"

#include <algorithm>
#include <mutex>

namespace platform {

namespace {

// The answers a display query gives when the window server cannot be asked.
constexpr int32_t success = 0;
constexpr int32_t failure = 1000;
constexpr int32_t illegalArgument = 1001;

// Each RandR monitor of the X screen is one display; its identifier is the atom of its
// name (see XMonitor). Global points are X pixels at one point per pixel, moved so that
// the main display's top-left corner is the origin.
class XRandrDisplayServices final : public DisplayServices {
  public:
    explicit XRandrDisplayServices(std::optional<std::string> displayName)
        : displayName_(std::move(displayName)) {}

    int32_t activeDisplayList(uint32_t maxDisplays, DisplayID* displays, uint32_t* displayCount) override {
        if (!displayCount) return illegalArgument;
        auto monitors = current();
        if (monitors.empty()) {
            *displayCount = 0;
            return failure;
        }
        if (!displays) {
            *displayCount = static_cast<uint32_t>(monitors.size());
            return success;
        }
        uint32_t filled = std::min<uint32_t>(maxDisplays, static_cast<uint32_t>(monitors.size()));
        for (uint32_t i = 0; i < filled; ++i)
            displays[i] = monitors[i].id;
        *displayCount = filled;
        return success;
    }

    DisplayID mainDisplayID() override {
        auto monitors = current();
        auto main = mainOf(monitors);
        return main ? main->id : 0;
    }

    DisplayRect displayBounds(DisplayID display) override {
        auto monitors = current();
        auto main = mainOf(monitors);
        auto monitor = find(monitors, display);
        if (!main || !monitor) return {};
        return DisplayRect{
            Point{static_cast<double>(monitor->x - main->x), static_cast<double>(monitor->y - main->y)},
            Size{static_cast<double>(monitor->width), static_cast<double>(monitor->height)}};
    }

    std::optional<DisplayMode> copyDisplayMode(DisplayID display) override {
        auto monitors = current();
        auto monitor = find(monitors, display);
        if (!monitor) return std::nullopt;
        return DisplayMode{monitor->width, monitor->height};
    }

    double displayRotation(DisplayID display) override {
        auto monitors = current();
        auto monitor = find(monitors, display);
        return monitor ? monitor->rotation : 0;
    }

    std::vector<Screen> screens() override {
        std::vector<Screen> screens;
        for (const auto& monitor : current())
            screens.push_back(Screen{monitor.id, monitor.name});
        return screens;
    }

    // The watch thread starts with the first callback and stays until the services go.
    void setReconfigurationCallback(std::function<void()> changed) override {
        {
            std::lock_guard lock(callbackMutex_);
            changed_ = std::move(changed);
        }
        std::lock_guard lock(mutex_);
        if (!watch_) {
            watch_ = std::make_unique<x11::XConfigurationWatch>(displayName_, [this] {
                std::lock_guard lock(callbackMutex_);
                if (changed_) changed_();
            });
        }
    }

  private:
    // Every question reads the server afresh: displays come and go, and the listing above
    // this layer asks each question once per stream start.
    std::vector<x11::XMonitor> current() {
        std::lock_guard lock(mutex_);
        // Asked again once on a replacement when a server grab held the question back.
        for (int attempt = 0; attempt < 2; ++attempt) {
            const bool stalled = connection_ && connection_->stalled();
            if (connection_ && connection_->checkServer()) connection_.reset();
            if (!connection_)
                connection_ = stalled ? x11::XConnection::replacement(displayName_)
                                      : x11::XConnection::open(displayName_);
            if (!connection_) return {};
            std::vector<x11::XMonitor> monitors;
            {
                x11::XConnection::Watch watch(*connection_);
                monitors = x11::listMonitors(*connection_);
                connection_->takeError();
            }
            if (!connection_->lost()) return monitors;
            if (!connection_->stalled()) {
                connection_.reset();
                return {};
            }
        }
        return {};
    }

    static const x11::XMonitor* mainOf(const std::vector<x11::XMonitor>& monitors) {
        auto it = std::find_if(monitors.begin(), monitors.end(), [](const auto& m) { return m.primary; });
        return it == monitors.end() ? nullptr : &*it;
    }

    static const x11::XMonitor* find(const std::vector<x11::XMonitor>& monitors, DisplayID display) {
        auto it = std::find_if(monitors.begin(), monitors.end(),
                               [display](const auto& m) { return m.id == display; });
        return it == monitors.end() ? nullptr : &*it;
    }

    std::optional<std::string> displayName_;
    std::mutex mutex_;
    std::unique_ptr<x11::XConnection> connection_;
    std::mutex callbackMutex_;
    std::function<void()> changed_;
    std::unique_ptr<x11::XConfigurationWatch> watch_; // last: stopped before the rest goes
};

} // namespace

std::shared_ptr<DisplayServices> makeLinuxDisplayServices(std::optional<std::string> displayName) {
    return std::make_shared<XRandrDisplayServices>(std::move(displayName));
}

} // namespace platform
