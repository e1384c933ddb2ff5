#pragma once
// Power assertions in memory: records every creation and release, and can refuse to create
// an assertion type with a status code of the test's choosing.

#include "Platform/PowerAssertions.hpp"

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace platform {

class FakePowerAssertions : public PowerAssertions {
  public:
    struct Created {
        std::string type;
        uint32_t level = 0;
        std::string name;
        AssertionID id = 0;
    };

    AssertionResult createWithName(std::string_view type, uint32_t level, std::string_view name) override;
    int32_t release(AssertionID id) override;

    // Creating `type` fails with `status` (0 lets it succeed again).
    void failCreating(std::string_view type, int32_t status);

    std::vector<Created> created();
    std::vector<AssertionID> released();
    // Assertions created and not yet released, by type.
    size_t held(std::string_view type);

  private:
    std::mutex lock_;
    AssertionID next_ = 1;
    std::vector<Created> created_;
    std::vector<AssertionID> released_;
    std::map<AssertionID, std::string> active_;
    std::map<std::string, int32_t, std::less<>> failures_;
};

} // namespace platform
