/*
 * Keeps an optional session dictionary under a mutex. It starts as an empty dictionary;
 * setDictionary replaces it whole, and setLocked edits only the lock key.
 */
#include "Platform/fake/FakeSessionInfo.hpp"

namespace platform {

std::optional<SessionDictionary> FakeSessionInfo::currentDictionary() {
    std::lock_guard guard(lock_);
    return dictionary_;
}

void FakeSessionInfo::setDictionary(std::optional<SessionDictionary> dictionary) {
    std::lock_guard guard(lock_);
    dictionary_ = std::move(dictionary);
}

void FakeSessionInfo::setLocked(std::optional<SessionValue> value) {
    std::lock_guard guard(lock_);
    if (!dictionary_) dictionary_.emplace();
    if (value)
        (*dictionary_)[sessionScreenIsLockedKey] = *value;
    else
        dictionary_->erase(sessionScreenIsLockedKey);
}

} // namespace platform
