#include "Platform/testmode/TestModePlatform.hpp"

#include "Platform/Access.hpp"
#include "Platform/DisplayServices.hpp"
#include "Platform/InputSink.hpp"
#include "Platform/Pasteboards.hpp"
#include "Platform/PixelBuffers.hpp"

#include <cstdio>
#include <limits>

namespace platform::testmode {

namespace {

class AllowingAccess final : public Access {
  public:
    bool preflightScreenCapture() override { return true; }
    void requestScreenCapture() override {}
    bool isProcessTrusted() override { return true; }
    void promptForTrust() override {}
};

// The one display of test mode.
constexpr DisplayID testDisplay = 0;

class TestDisplayServices final : public DisplayServices {
  public:
    int32_t activeDisplayList(uint32_t maxDisplays, DisplayID* displays, uint32_t* displayCount) override {
        if (!displays) {
            *displayCount = 1;
            return 0;
        }
        *displayCount = maxDisplays > 0 ? 1 : 0;
        if (maxDisplays > 0) displays[0] = testDisplay;
        return 0;
    }
    DisplayID mainDisplayID() override { return testDisplay; }
    DisplayRect displayBounds(DisplayID display) override {
        if (display != testDisplay) return {};
        return {{0, 0}, {640, 360}};
    }
    std::optional<DisplayMode> copyDisplayMode(DisplayID display) override {
        if (display != testDisplay) return std::nullopt;
        return DisplayMode{1280, 720};
    }
    double displayRotation(DisplayID) override { return 0; }
    std::vector<Screen> screens() override { return {{testDisplay, "시험 그림"}}; }
};

// Truncated toward zero; what no display produces (huge, infinite, NaN) is pinned first.
int64_t whole(double value) {
    if (value != value) return 0;
    if (value >= 9223372036854775808.0) return std::numeric_limits<int64_t>::max();
    if (value <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(value);
}

std::string hex(uint64_t value) {
    char buffer[20];
    std::snprintf(buffer, sizeof buffer, "%llx", static_cast<unsigned long long>(value));
    return buffer;
}

// The trace a parent's test reads: decimal numbers, flags in lower-case hexadecimal.
class TraceInput final : public InputSink {
  public:
    explicit TraceInput(TraceLine trace) : trace_(std::move(trace)) {}

    std::optional<Point> pointerLocation() override { return std::nullopt; }
    void mouse(uint32_t type, Point location, MouseButton, std::optional<int64_t> clickCount,
               std::optional<int64_t>, uint64_t) override {
        line("input mouse " + std::to_string(type) + " " + std::to_string(whole(location.x)) + "," +
             std::to_string(whole(location.y)) + " count=" + std::to_string(clickCount.value_or(0)));
    }
    void scroll(int32_t horizontal, int32_t vertical, Point, uint64_t) override {
        line("input wheel " + std::to_string(horizontal) + "," + std::to_string(vertical));
    }
    void key(std::string_view name, uint16_t virtualKey, bool down, bool, uint64_t flags) override {
        line("input key " + std::string(name) + (down ? " down" : " up") +
             " vk=" + std::to_string(virtualKey) + " flags=" + hex(flags));
    }
    void text(std::string_view text) override { line("input text " + std::string(text)); }
    void release(std::string_view name, uint16_t, bool) override {
        line("input release " + std::string(name));
    }
    void pinASCII() override { line("input ime alpha"); }
    void nothingHeld() override {}

  private:
    void line(std::string text) {
        if (trace_) trace_(std::move(text));
    }
    const TraceLine trace_;
};

} // namespace

std::shared_ptr<Access> makeAccess() { return std::make_shared<AllowingAccess>(); }
std::shared_ptr<DisplayServices> makeDisplayServices() { return std::make_shared<TestDisplayServices>(); }
std::shared_ptr<InputSink> makeTraceInput(TraceLine trace) {
    return std::make_shared<TraceInput>(std::move(trace));
}

Platform bundle(TraceLine trace) {
    Platform p;
    p.access = makeAccess();
    p.displays = makeDisplayServices();
    p.pixelBuffers = makeMemoryPixelBuffers();
    p.pasteboards = makeProcessPasteboards();
    p.input = makeTraceInput(std::move(trace));
    return p;
}

} // namespace platform::testmode
