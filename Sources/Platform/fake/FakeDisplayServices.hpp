#pragma once
// Scriptable displays: the test lays out the active displays (in the order the window
// server lists them), names the main one and the screens, and may script the answers of
// single activeDisplayList calls (a failure, or a list that shrank between two calls).

#include "Platform/DisplayServices.hpp"

#include <deque>
#include <mutex>

namespace platform {

struct FakeDisplay {
    DisplayID id = 0;
    DisplayRect bounds;
    std::optional<DisplayMode> mode; // absent: the display has no current mode
    double rotation = 0;
};

class FakeDisplayServices : public DisplayServices {
  public:
    // One scripted answer: a status, and (when given) the identifiers to report instead of
    // the laid-out displays.
    struct ListAnswer {
        int32_t status = 0;
        std::optional<std::vector<DisplayID>> ids;
    };

    void setDisplays(std::vector<FakeDisplay> displays, DisplayID mainDisplay);
    void setScreens(std::vector<Screen> screens);
    // Answers for the next calls of activeDisplayList, one per call, in order; calls after
    // the script answer from the laid-out displays.
    void scriptList(std::vector<ListAnswer> answers);
    int listCalls() const;

    int32_t activeDisplayList(uint32_t maxDisplays, DisplayID* displays, uint32_t* displayCount) override;
    DisplayID mainDisplayID() override;
    DisplayRect displayBounds(DisplayID display) override;
    std::optional<DisplayMode> copyDisplayMode(DisplayID display) override;
    double displayRotation(DisplayID display) override;
    std::vector<Screen> screens() override;

  private:
    const FakeDisplay* find(DisplayID id) const;

    mutable std::mutex lock_;
    std::vector<FakeDisplay> displays_;
    DisplayID main_ = 0;
    std::vector<Screen> screens_;
    std::deque<ListAnswer> script_;
    int listCalls_ = 0;
};

} // namespace platform
