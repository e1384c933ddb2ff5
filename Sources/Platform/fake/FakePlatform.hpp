#pragma once
// A whole fake desktop: one of each fake facility, kept with its own type so a test can
// script and inspect it, and the bundle a program is built with. The bundle shares the
// fakes; a test may swap one facility (say, the x264 compression sessions) in the bundle
// it hands over.

#include "Platform/Platform.hpp"

#include "Platform/fake/FakeAccess.hpp"
#include "Platform/fake/FakeCompressionSessions.hpp"
#include "Platform/fake/FakeDisplayServices.hpp"
#include "Platform/fake/FakeEventPoster.hpp"
#include "Platform/fake/FakePasteboards.hpp"
#include "Platform/fake/FakePowerAssertions.hpp"
#include "Platform/fake/FakeScreenCapture.hpp"
#include "Platform/fake/FakeSessionInfo.hpp"
#include "Platform/fake/FakeSystemCursor.hpp"
#include "Platform/fake/FakeTextInputSources.hpp"

#include <memory>
#include <string>
#include <vector>

namespace platform {

// One display as both the window server and the capture service see it.
struct FakeScreen {
    DisplayID id = 0;
    DisplayRect bounds;     // global points
    int64_t pixelWidth = 0; // current mode
    int64_t pixelHeight = 0;
    std::string name; // the screen's localized name
};

class FakePlatform {
  public:
    // Screen recording allowed and the process trusted; no display, no lock, no cursor.
    FakePlatform();

    const std::shared_ptr<FakeAccess> access;
    const std::shared_ptr<FakeSessionInfo> session;
    const std::shared_ptr<FakeDisplayServices> displays;
    const std::shared_ptr<PixelBuffers> pixelBuffers;
    const std::shared_ptr<FakeScreenCapture> capture;
    const std::shared_ptr<FakeCompressionSessions> compression;
    const std::shared_ptr<FakeEventPoster> events;
    const std::shared_ptr<FakeSystemCursor> cursor;
    const std::shared_ptr<FakePasteboards> pasteboards;
    const std::shared_ptr<FakePowerAssertions> power;
    const std::shared_ptr<FakeTextInputSources> inputSources;

    Platform bundle() const;

    // Lays out the displays (in the window server's order) with `mainDisplay` as the main
    // one (an identifier no display has: none is main), names their screens, and offers
    // the same displays for capture.
    void setScreens(const std::vector<FakeScreen>& screens, DisplayID mainDisplay);
};

} // namespace platform
