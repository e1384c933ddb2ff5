#pragma once
// Watches an X display's configuration on a thread of its own and calls back when the
// monitors change: a RandR screen change or a root window resize is looked at at once, and
// the monitor list is read again every second besides, since `xrandr --setmonitor` and
// `--delmonitor` send no event. A server that goes away is waited for; the monitors of the
// next one count as a change.

#include "Platform/linux/XMonitors.hpp"

#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace platform::x11 {

class XConfigurationWatch {
  public:
    XConfigurationWatch(std::optional<std::string> displayName, std::function<void()> changed);
    ~XConfigurationWatch();
    XConfigurationWatch(const XConfigurationWatch&) = delete;
    XConfigurationWatch& operator=(const XConfigurationWatch&) = delete;

  private:
    void run();

    const std::optional<std::string> displayName_;
    const std::function<void()> changed_;
    int wakeFd_ = -1;
    std::thread thread_;
};

} // namespace platform::x11
