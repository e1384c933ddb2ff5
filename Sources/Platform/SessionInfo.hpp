#pragma once
// The login session's dictionary, where the screen-lock state is read.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>

namespace platform {

// A value of any type the helper does not read (text, data, a nested dictionary).
struct OtherSessionValue {
    bool operator==(const OtherSessionValue&) const = default;
};

using SessionValue = std::variant<bool, double, OtherSessionValue>;
using SessionDictionary = std::map<std::string, SessionValue>;

// The key under which the session reports a locked screen.
inline constexpr const char* sessionScreenIsLockedKey = "CGSSessionScreenIsLocked";

class SessionInfo {
  public:
    virtual ~SessionInfo() = default;
    // The current session's dictionary; absent when there is none. Callable from any thread.
    virtual std::optional<SessionDictionary> currentDictionary() = 0;
};

// logind's LockedHint for this session, or the screensaver's lock state on the X display
// `displayName` (absent: $DISPLAY), reported under the lock key as a boolean.
std::shared_ptr<SessionInfo> makeLinuxSessionInfo(std::optional<std::string> displayName = std::nullopt);

} // namespace platform
