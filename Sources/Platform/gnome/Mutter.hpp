#pragma once
// The GNOME compositor as the helper talks to it: one session-bus connection, served by a
// thread of its own, and on it one remote-desktop session with a linked screen-cast session
// that records every monitor (the capture streams read the PipeWire node of their monitor;
// pointer motion is placed through the monitor's stream). The facilities of this backend
// all share one `Mutter`.
//
// Nothing here blocks its caller for long: questions wait a bounded time for the bus
// thread, input is sent without waiting for Mutter's answer. When Mutter goes away (it
// crashed, restarted, the session ended) every listener hears of it and the next request
// builds a new session against whoever owns the names then.

#include "Platform/Geometry.hpp"
#include "Platform/SystemCursor.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace platform::gnome {

// One monitor as DisplayConfig describes it. Positions and sizes are in the compositor's
// layout space (logical pixels); the pixel size is the current mode's.
struct Monitor {
    std::string connector; // "Meta-0", "DP-1"
    std::string displayName;
    uint32_t id = 0; // stable for as long as the connector is
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    int pixelWidth = 0;
    int pixelHeight = 0;
    double scale = 1;
    uint32_t transform = 0;
    bool primary = false;
};

// VIVODO_GNOME_TRACE=1: what the backend does, on standard error.
void trace(const std::string& text);

// A monitor's identifier: a hash of its connector name, never 0.
uint32_t monitorID(const std::string& connector);

// The cursor as the capture streams last saw it.
struct CursorState {
    std::optional<Cursor> cursor;
    std::optional<Point> position; // global points; absent when no stream saw the pointer
    bool visible = false;
    double scale = 1; // pixels per point of the monitor the position was read on
};

class Mutter {
  public:
    virtual ~Mutter() = default;

    // The one instance of the process; its thread starts on first use.
    static std::shared_ptr<Mutter> shared();

    // Is there a session bus with Mutter's screen cast on it? Waits at most `deadline`.
    virtual bool screenCastAvailable(std::chrono::milliseconds deadline) = 0;
    virtual bool remoteDesktopAvailable(std::chrono::milliseconds deadline) = 0;

    // The monitors, the primary one first in Mutter's order otherwise; absent when Mutter
    // cannot be asked.
    virtual std::optional<std::vector<Monitor>> monitors() = 0;

    // The PipeWire node of a monitor's stream in the running session (one is built when
    // there is none). `done` runs on the bus thread with the node or with an error text.
    struct StreamNode {
        uint32_t node = 0;
        Monitor monitor;
        Point origin; // the monitor's top-left corner in global points
    };
    using NodeCompletion = std::function<void(std::optional<StreamNode>, std::string error)>;
    virtual void streamNode(uint32_t monitorID, NodeCompletion done) = 0;

    // Called (on the bus thread) when the session that handed out nodes has ended, or the
    // monitors changed: every node is gone. Returns a token for removeListener.
    virtual uint64_t addSessionListener(std::function<void(const std::string& reason)> listener) = 0;
    virtual void removeSessionListener(uint64_t token) = 0;
    // Ends the session for everyone (its streams misbehave); the next request builds anew.
    virtual void resetSession(const std::string& reason) = 0;

    // Input. Sent in order, answered by nobody; dropped when there is no session to take it.
    virtual void pointerMotion(Point global) = 0;
    virtual void pointerButton(int32_t evdevButton, bool down) = 0;
    virtual void pointerAxisDiscrete(uint32_t axis, int32_t steps) = 0;
    virtual void pointerAxis(double dx, double dy) = 0;
    virtual void keycode(uint32_t evdevCode, bool down) = 0;
    virtual void keysym(uint32_t keysym, bool down) = 0;

    // The cursor, fed by the capture streams' metadata.
    virtual void updateCursor(const CursorState& state) = 0;
    virtual CursorState cursor() = 0;

    // The clipboard of the session: how often someone else took it, our own text, and a
    // read of the current text (absent when it holds none or cannot be read in time).
    virtual int64_t clipboardChanges() = 0;
    virtual void offerClipboard(std::string text) = 0;
    virtual std::optional<std::string> readClipboard() = 0;

    // Session-manager idle inhibition; 0 when refused.
    virtual uint32_t inhibitIdle(const std::string& reason) = 0;
    virtual bool uninhibit(uint32_t cookie) = 0;
    // The screen saver's lock state; absent when no screen saver answers.
    virtual std::optional<bool> screenSaverActive() = 0;
    virtual bool wakeScreen() = 0;
};

} // namespace platform::gnome
