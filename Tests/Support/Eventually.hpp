#pragma once
// Waiting for a condition in a test: polled until it holds or the deadline passes, so a
// test never depends on a fixed sleep being long enough.

#include <chrono>
#include <thread>

namespace testsupport {

template <class Condition>
bool eventually(Condition condition, std::chrono::milliseconds deadline = std::chrono::seconds(10)) {
    auto until = std::chrono::steady_clock::now() + deadline;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

} // namespace testsupport
