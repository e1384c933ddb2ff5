#pragma once
// One connection to the wlroots compositor of this session ($WAYLAND_DISPLAY), on a thread
// of its own, shared by the displays, input and clipboard facilities: its outputs, a
// virtual pointer and keyboard made once per connection, and the clipboard through data
// control. Every Wayland call happens on that thread; the methods hand work over to it
// and wait (with a deadline) where they need an answer. A lost compositor is connected to
// again on the next use, at most twice a second, and the watchers hear of it.

#include "Platform/DisplayServices.hpp"
#include "Platform/Geometry.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace platform::wlroots {

struct Output {
    DisplayID id = 0; // from the name: the same output keeps it across compositor restarts
    std::string name; // "HEADLESS-1", "DP-2"
    std::string description;
    int32_t x = 0, y = 0, width = 0, height = 0; // logical, in the compositor's layout
    int32_t pixelWidth = 0, pixelHeight = 0;     // the current mode
    int32_t transform = 0;                       // wl_output's: 0..3 rotations, 4..7 flipped
    bool operator==(const Output&) const = default;
};

// The globals a helper needs, as the compositor offers them.
struct Offer {
    bool screenCopy = false;
    bool virtualPointer = false;
    bool virtualKeyboard = false;
    bool dataControl = false;
    bool outputLayout = false; // xdg-output
};

// A stable display number for an output name (never 0).
DisplayID displayIDOf(const std::string& outputName);

class Compositor {
  public:
    static std::shared_ptr<Compositor> shared();
    Compositor();
    ~Compositor();
    Compositor(const Compositor&) = delete;
    Compositor& operator=(const Compositor&) = delete;

    // Absent when no compositor answered within the deadline.
    std::optional<Offer> offer(std::chrono::milliseconds deadline);
    // The outputs in the compositor's order; absent without a compositor.
    std::optional<std::vector<Output>> outputs();

    // Input through the virtual devices. Positions are in the layout's logical pixels.
    void pointerMotion(Point layout);
    void pointerButton(uint32_t code, bool down);
    void pointerAxis(uint32_t axis, int32_t steps); // axis 0 vertical, 1 horizontal; steps down/right
    void key(uint32_t evdevCode, bool down);
    void type(std::vector<uint32_t> keysyms);
    // Releases every key and button we hold.
    void releaseAll();
    // Returns once everything asked of the connection so far has reached the compositor (or
    // a short deadline passed): the helper may end right after its last release.
    void settle();
    // Where we last moved the pointer, in layout pixels.
    std::optional<Point> lastPointer();

    // The clipboard. `foreignChanges` counts selections someone else made.
    int64_t foreignChanges();
    std::optional<std::string> readClipboard();
    void offerClipboard(std::string text);

    // Called on the connection's thread when the outputs changed, or the compositor went
    // away or came back.
    void setOutputsChanged(std::function<void()> changed);

    struct State; // the connection's, reached by its listeners too

  private:
    std::shared_ptr<State> state_;
};

} // namespace platform::wlroots
