#pragma once
// Shapes and paints the screen of a test's private X server: RandR monitors laid out by
// hand (Xvfb has a single output), and solid rectangles drawn on the root window the way
// any client's drawing reaches it. No X11 header here: its macros clash with GoogleTest.

#include <cstdint>
#include <string>

namespace testsupport {

class XvfbScreen {
  public:
    explicit XvfbScreen(const std::string& display);
    ~XvfbScreen();
    XvfbScreen(const XvfbScreen&) = delete;
    XvfbScreen& operator=(const XvfbScreen&) = delete;

    bool connected() const { return display_ != nullptr; }

    // Colours as 0xRRGGBB on the 24-bit TrueColor visual Xvfb starts with.
    void fill(int x, int y, int width, int height, uint32_t rgb);
    // A monitor named `name`; with `withOutput` it takes over the server's one output
    // (replacing the automatic monitor), otherwise it has none, as a split display would.
    void setMonitor(const std::string& name, int x, int y, int width, int height, bool primary,
                    bool withOutput);
    uint32_t atom(const std::string& name);

  private:
    void* display_; // Display*
};

} // namespace testsupport
