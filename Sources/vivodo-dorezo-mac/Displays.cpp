#include "Displays.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <string>

namespace helper {

using screenkit::MacDisplay;

namespace Displays {

namespace {

// Truncation toward zero for values that fit; the platform never reports the others, so
// anything non-finite or beyond 64 bits becomes 0 rather than undefined behaviour.
int64_t truncated(double value) {
    if (!std::isfinite(value) || value >= 9.2e18 || value <= -9.2e18) return 0;
    return static_cast<int64_t>(value);
}

} // namespace

std::vector<MacDisplay> list(platform::DisplayServices& services) {
    uint32_t count = 0;
    if (services.activeDisplayList(0, nullptr, &count) != 0 || count == 0) return {};
    std::vector<platform::DisplayID> ids(count, 0);
    uint32_t filled = 0;
    if (services.activeDisplayList(count, ids.data(), &filled) != 0) return {};
    // The list may have shrunk between the two calls.
    ids.resize(std::min(filled, count));

    const platform::DisplayID mainDisplay = services.mainDisplayID();

    std::map<platform::DisplayID, std::string> names;
    for (const auto& screen : services.screens())
        if (screen.screenNumber) names[*screen.screenNumber] = screen.localizedName;

    // The main display first, then by left edge only; equal edges keep the platform's
    // order. A left edge that is not a number sorts last instead of breaking the order.
    std::vector<std::pair<platform::DisplayID, double>> keyed;
    keyed.reserve(ids.size());
    for (auto id : ids) {
        double left = services.displayBounds(id).origin.x;
        keyed.emplace_back(id, std::isnan(left) ? std::numeric_limits<double>::infinity() : left);
    }
    std::stable_sort(keyed.begin(), keyed.end(), [&](const auto& a, const auto& b) {
        bool aMain = a.first == mainDisplay, bMain = b.first == mainDisplay;
        if (aMain != bMain) return aMain;
        if (aMain) return false;
        return a.second < b.second;
    });

    std::vector<MacDisplay> displays;
    displays.reserve(keyed.size());
    for (size_t i = 0; i < keyed.size(); ++i) {
        platform::DisplayID id = keyed[i].first;
        MacDisplay display;
        display.index = static_cast<int64_t>(i);
        display.id = id;
        auto named = names.find(id);
        display.name = named != names.end() ? named->second : "디스플레이 " + std::to_string(i + 1);
        auto bounds = services.displayBounds(id);
        display.x = bounds.origin.x;
        display.y = bounds.origin.y;
        display.pointWidth = bounds.size.width;
        display.pointHeight = bounds.size.height;
        if (auto mode = services.copyDisplayMode(id)) {
            display.pixelWidth = mode->pixelWidth;
            display.pixelHeight = mode->pixelHeight;
        } else {
            display.pixelWidth = truncated(bounds.size.width);
            display.pixelHeight = truncated(bounds.size.height);
        }
        display.primary = id == mainDisplay;
        display.rotation = truncated(services.displayRotation(id));
        displays.push_back(std::move(display));
    }
    return displays;
}

} // namespace Displays

} // namespace helper
