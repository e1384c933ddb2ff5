#pragma once
// Whether the login session reports its screen locked. Stateless; callable from any thread.

#include "Platform/SessionInfo.hpp"

#include <memory>

namespace helper {

namespace Permissions {

// True only when the session dictionary holds a true boolean, or a non-zero number, under
// the lock key. No session facility, no dictionary or no usable value reads as unlocked.
bool isLocked(const std::shared_ptr<platform::SessionInfo>& session);

} // namespace Permissions

} // namespace helper
