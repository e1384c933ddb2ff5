/*
 * Builds one of each fake, bundles them for a program, and through setScreens keeps the window
 * server's displays, the screen names and the capture content in step.
 */
#include "Platform/fake/FakePlatform.hpp"

#include <cmath>

namespace platform {

FakePlatform::FakePlatform()
    : access(std::make_shared<FakeAccess>()), session(std::make_shared<FakeSessionInfo>()),
      displays(std::make_shared<FakeDisplayServices>()), pixelBuffers(makeMemoryPixelBuffers()),
      capture(std::make_shared<FakeScreenCapture>(pixelBuffers)),
      compression(std::make_shared<FakeCompressionSessions>()), events(std::make_shared<FakeEventPoster>()),
      cursor(std::make_shared<FakeSystemCursor>()), pasteboards(std::make_shared<FakePasteboards>()),
      power(std::make_shared<FakePowerAssertions>()), inputSources(std::make_shared<FakeTextInputSources>()) {
    // Capture starts with empty content, matching the empty display layout.
    capture->setContent(ShareableContent{});
}

Platform FakePlatform::bundle() const {
    return Platform{access, session, displays,    capture, pixelBuffers, compression,
                    events, cursor,  pasteboards, power,   inputSources, nullptr};
}

void FakePlatform::setScreens(const std::vector<FakeScreen>& screens, DisplayID mainDisplay) {
    std::vector<FakeDisplay> laidOut;
    std::vector<Screen> named;
    ShareableContent content;
    for (const auto& s : screens) {
        // The mode holds the pixel size and rotation starts at 0, while capture sees the point
        // size rounded half away from zero: a width of 1439.5 points becomes 1440.
        laidOut.push_back({s.id, s.bounds, DisplayMode{s.pixelWidth, s.pixelHeight}, 0});
        named.push_back({s.id, s.name});
        content.displays.push_back(
            {s.id, int64_t(std::lround(s.bounds.size.width)), int64_t(std::lround(s.bounds.size.height))});
    }
    displays->setDisplays(std::move(laidOut), mainDisplay);
    displays->setScreens(std::move(named));
    capture->setContent(std::move(content));
}

} // namespace platform
