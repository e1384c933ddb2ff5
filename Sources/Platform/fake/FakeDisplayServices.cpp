/*
 * Answers display questions from a layout the test sets, all under one mutex. activeDisplayList
 * uses up one scripted answer per call; the per-display queries look up the layout by identifier,
 * so an identifier listed only by a script gets empty bounds, no mode and rotation 0.
 */
#include "Platform/fake/FakeDisplayServices.hpp"

#include <algorithm>

namespace platform {

void FakeDisplayServices::setDisplays(std::vector<FakeDisplay> displays, DisplayID mainDisplay) {
    std::lock_guard guard(lock_);
    displays_ = std::move(displays);
    main_ = mainDisplay;
}

void FakeDisplayServices::setScreens(std::vector<Screen> screens) {
    std::lock_guard guard(lock_);
    screens_ = std::move(screens);
}

void FakeDisplayServices::scriptList(std::vector<ListAnswer> answers) {
    std::lock_guard guard(lock_);
    script_.assign(answers.begin(), answers.end());
}

int FakeDisplayServices::listCalls() const {
    std::lock_guard guard(lock_);
    return listCalls_;
}

int32_t FakeDisplayServices::activeDisplayList(uint32_t maxDisplays, DisplayID* displays,
                                               uint32_t* displayCount) {
    std::lock_guard guard(lock_);
    ++listCalls_;
    std::vector<DisplayID> ids;
    for (const auto& d : displays_)
        ids.push_back(d.id);
    if (!script_.empty()) {
        ListAnswer answer = script_.front();
        script_.pop_front();
        // A scripted failure returns its status and leaves both outputs untouched; the call still
        // counts.
        if (answer.status != 0) return answer.status;
        if (answer.ids) ids = *answer.ids;
    }
    // With no array this is a count-only query: it reports the whole list length and ignores
    // maxDisplays.
    if (!displays) {
        if (displayCount) *displayCount = static_cast<uint32_t>(ids.size());
        return 0;
    }
    // The list is cut to the room given: three displays with room for two copies the first two and
    // reports 2.
    uint32_t filled = std::min<uint32_t>(maxDisplays, static_cast<uint32_t>(ids.size()));
    std::copy_n(ids.begin(), filled, displays);
    if (displayCount) *displayCount = filled;
    return 0;
}

DisplayID FakeDisplayServices::mainDisplayID() {
    std::lock_guard guard(lock_);
    return main_;
}

// Callers hold lock_; the first display with the identifier wins.
const FakeDisplay* FakeDisplayServices::find(DisplayID id) const {
    for (const auto& d : displays_)
        if (d.id == id) return &d;
    return nullptr;
}

DisplayRect FakeDisplayServices::displayBounds(DisplayID display) {
    std::lock_guard guard(lock_);
    auto d = find(display);
    return d ? d->bounds : DisplayRect{};
}

std::optional<DisplayMode> FakeDisplayServices::copyDisplayMode(DisplayID display) {
    std::lock_guard guard(lock_);
    auto d = find(display);
    return d ? d->mode : std::nullopt;
}

double FakeDisplayServices::displayRotation(DisplayID display) {
    std::lock_guard guard(lock_);
    auto d = find(display);
    return d ? d->rotation : 0;
}

std::vector<Screen> FakeDisplayServices::screens() {
    std::lock_guard guard(lock_);
    return screens_;
}

} // namespace platform
