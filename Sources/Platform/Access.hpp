#pragma once
// Screen-recording access and accessibility trust, as the helper asks for them.

#include <memory>
#include <optional>
#include <string>

namespace platform {

class Access {
  public:
    virtual ~Access() = default;
    // May the process read the screen? Asks nobody.
    virtual bool preflightScreenCapture() = 0;
    // Asks the user for screen-recording access where the platform can prompt.
    virtual void requestScreenCapture() = 0;
    // May the process post input events?
    virtual bool isProcessTrusted() = 0;
    // Asks the user to trust the process where the platform can prompt.
    virtual void promptForTrust() = 0;
};

// X11: screen recording is allowed when the display opens and its root window can be
// read; trust means the XTest extension is there. Nothing to prompt.
std::shared_ptr<Access> makeLinuxAccess(std::optional<std::string> displayName = std::nullopt);

} // namespace platform
