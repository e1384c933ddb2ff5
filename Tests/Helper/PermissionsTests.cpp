/*
 * Checks how Permissions::isLocked reads the screen-lock flag from a fake session. A boolean is
 * taken as it is, and a number counts as locked whenever it is non-zero, so 0.25 and -1 both lock.
 * No dictionary, a missing key or a value of another kind reads as unlocked.
 */
#include "Permissions.hpp"

#include "Platform/fake/FakeSessionInfo.hpp"

#include <gtest/gtest.h>

namespace Permissions = helper::Permissions;

namespace {

using platform::OtherSessionValue;
using platform::SessionDictionary;
using platform::SessionValue;

struct LockCase {
    const char* name;
    std::optional<SessionDictionary> dictionary;
    bool locked;
};

TEST(Permissions, ReadsTheLockFromBooleansAndNumbersOnly) {
    const std::string key = platform::sessionScreenIsLockedKey;
    const LockCase cases[] = {
        {"no dictionary", std::nullopt, false},
        {"missing key", SessionDictionary{{"kCGSSessionOnConsoleKey", true}}, false},
        {"true", SessionDictionary{{key, true}}, true},
        {"false", SessionDictionary{{key, false}}, false},
        {"number 1", SessionDictionary{{key, 1.0}}, true},
        {"number 0", SessionDictionary{{key, 0.0}}, false},
        {"fraction", SessionDictionary{{key, 0.25}}, true},
        {"negative", SessionDictionary{{key, -1.0}}, true},
        {"text", SessionDictionary{{key, OtherSessionValue{}}}, false},
    };
    // One fake session serves every case, and each case sets its own dictionary, or none, before
    // the check.
    auto session = std::make_shared<platform::FakeSessionInfo>();
    for (const auto& c : cases) {
        session->setDictionary(c.dictionary);
        EXPECT_EQ(Permissions::isLocked(session), c.locked) << c.name;
    }
    // A null session pointer also reads as unlocked.
    EXPECT_FALSE(Permissions::isLocked(nullptr));
}

} // namespace
