/*
 * Keeps power assertions in memory under one mutex. createWithName either returns a status
 * scripted by failCreating, or hands out the next identifier, logs the creation and marks it
 * active. release logs every identifier it is given and removes it from the active map, so held
 * counts, per type, what was created and not yet released.
 */
#include "Platform/fake/FakePowerAssertions.hpp"

namespace platform {

namespace {
// What the power manager answers for an identifier it does not know.
constexpr int32_t badArgument = static_cast<int32_t>(0xE00002C2);
} // namespace

AssertionResult FakePowerAssertions::createWithName(std::string_view type, uint32_t level,
                                                    std::string_view name) {
    std::lock_guard guard(lock_);
    auto failure = failures_.find(type);
    // A stored status of 0 counts as no entry, so creation succeeds again. A refused creation
    // records nothing and uses up no identifier.
    if (failure != failures_.end() && failure->second != 0) return {failure->second, 0};
    AssertionID id = next_++;
    created_.push_back({std::string(type), level, std::string(name), id});
    active_.emplace(id, std::string(type));
    return {0, id};
}

int32_t FakePowerAssertions::release(AssertionID id) {
    std::lock_guard guard(lock_);
    released_.push_back(id);
    // The release is logged even when the identifier is unknown or already released. In that case
    // erase returns 0, so a second release of the same identifier answers badArgument.
    return active_.erase(id) == 1 ? 0 : badArgument;
}

void FakePowerAssertions::failCreating(std::string_view type, int32_t status) {
    std::lock_guard guard(lock_);
    failures_[std::string(type)] = status;
}

std::vector<FakePowerAssertions::Created> FakePowerAssertions::created() {
    std::lock_guard guard(lock_);
    return created_;
}

std::vector<AssertionID> FakePowerAssertions::released() {
    std::lock_guard guard(lock_);
    return released_;
}

size_t FakePowerAssertions::held(std::string_view type) {
    std::lock_guard guard(lock_);
    size_t count = 0;
    for (const auto& [id, held] : active_)
        count += held == type ? 1 : 0;
    return count;
}

} // namespace platform
