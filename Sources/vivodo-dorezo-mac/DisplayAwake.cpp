#include "DisplayAwake.hpp"

#include "Platform/Dispatch.hpp"

#include <string>

namespace helper {

double DisplayAwake::systemUptime() { return double(platform::uptimeNanoseconds()) / 1e9; }

DisplayAwake::DisplayAwake(std::shared_ptr<platform::PowerAssertions> power, std::shared_ptr<Output> output,
                           Clock uptime)
    : power_(std::move(power)), output_(std::move(output)),
      uptime_(uptime ? std::move(uptime) : Clock(systemUptime)) {}

DisplayAwake::~DisplayAwake() { release(); }

void DisplayAwake::keep() {
    if (held_ == 0 && power_) {
        auto result = power_->createWithName(platform::AssertionType::preventUserIdleDisplaySleep,
                                             platform::assertionLevelOn, assertionName);
        if (result.status == 0) {
            held_ = result.id;
        } else if (output_) {
            // Streaming goes on without it; the next start from idle tries again.
            output_->diagnostic("화면을 켜 두지 못했어요 (" + std::to_string(result.status) + ")");
        }
    }
    wake(true);
}

void DisplayAwake::wake(bool now) {
    // A forced wake-up does not count as the last one, so it never holds back the next
    // ordinary one.
    if (!throttle_.due(uptime_()) && !now) return;
    if (!power_) return;
    auto result = power_->createWithName(platform::AssertionType::userIsActive, platform::assertionLevelOn,
                                         assertionName);
    if (result.status == 0) power_->release(result.id);
}

void DisplayAwake::release() {
    if (held_ == 0) return;
    if (power_) power_->release(held_);
    held_ = 0;
}

} // namespace helper
