#pragma once
// A session dictionary set by the test; absent means the session has none.

#include "Platform/SessionInfo.hpp"

#include <mutex>

namespace platform {

class FakeSessionInfo : public SessionInfo {
  public:
    std::optional<SessionDictionary> currentDictionary() override;

    void setDictionary(std::optional<SessionDictionary> dictionary);
    // Sets (or, with absent, removes) the lock key, creating the dictionary when needed.
    void setLocked(std::optional<SessionValue> value);

  private:
    std::mutex lock_;
    std::optional<SessionDictionary> dictionary_ = SessionDictionary{};
};

} // namespace platform
