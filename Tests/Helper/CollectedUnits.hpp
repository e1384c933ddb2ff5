#pragma once
// The units an Encoder hands out on its session's thread, collected for a test to wait on.

#include "Encoder.hpp"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

struct CollectedUnits {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<helper::Encoder::Unit> units;

    helper::Encoder::UnitHandler handler() {
        return [this](helper::Encoder::Unit unit) {
            std::lock_guard guard(mutex);
            units.push_back(std::move(unit));
            changed.notify_all();
        };
    }
    // Generous: real encoding under a sanitizer on a loaded machine is slow.
    bool waitFor(size_t count) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(60), [&] { return units.size() >= count; });
    }
    std::vector<helper::Encoder::Unit> snapshot() {
        std::lock_guard guard(mutex);
        return units;
    }
};
