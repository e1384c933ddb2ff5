// The helper on a desktop whose window manager grabs the whole server while a window is
// placed or moved (twm draws the outline that way and waits for the button): the click that
// places the window, the button that ends the move and the pictures of the outline between
// must all get through the grab, or the desktop stays frozen for good.

#include "Support/Child.hpp"
#include "Support/Eventually.hpp"
#include "Support/Run.hpp"
#include "Support/Xvfb.hpp"

#include <gtest/gtest.h>

// After GoogleTest: X11 defines macros (None, Bool, Status) that its headers must not see.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

#include <cstdlib>
#include <fstream>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
using testsupport::Child;
using testsupport::eventually;
using testsupport::Xvfb;

constexpr uint8_t videoKind = 1;
constexpr uint8_t screenKind = 3;

// A window manager with only what the test needs: the title bar moves a window, nothing is
// bound on the root window (so a click that comes before the manager waits for one does
// nothing), and new windows are placed by hand. Its own fonts come from packages a
// server may lack, and twm gives up without them; every server has "fixed".
constexpr const char* twmConfig = "TitleFont \"fixed\"\nMenuFont \"fixed\"\nIconFont \"fixed\"\n"
                                  "IconManagerFont \"fixed\"\nButton1 = : title : f.move\n";

// Sees the desktop from the test's side. Its connection ignores server grabs, so it can
// look while the window manager holds the server.
class Witness {
  public:
    explicit Witness(const std::string& display) : display_(XOpenDisplay(display.c_str())) {
        if (display_) XTestGrabControl(display_, True);
    }
    ~Witness() {
        if (display_) XCloseDisplay(display_);
    }
    Witness(const Witness&) = delete;
    Witness& operator=(const Witness&) = delete;
    bool ok() const { return display_; }

    // twm makes its own windows only once it has taken over the root window. (Asking for
    // the take-over ourselves would race with it.) Before the test makes any.
    bool windowManagerRuns() {
        Window root = 0, parent = 0, *children = nullptr;
        unsigned count = 0;
        if (!XQueryTree(display_, DefaultRootWindow(display_), &root, &parent, &children, &count))
            return false;
        if (children) XFree(children);
        return count > 0;
    }

    // A window with no position of its own: the manager asks where to put it.
    Window map(int width, int height) {
        Window window = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 0, unsigned(width),
                                            unsigned(height), 0, 0, WhitePixel(display_, 0));
        XStoreName(display_, window, "grab witness");
        XMapWindow(display_, window);
        XSync(display_, False);
        return window;
    }

    bool viewable(Window window) {
        XWindowAttributes attributes{};
        return XGetWindowAttributes(display_, window, &attributes) && attributes.map_state == IsViewable;
    }

    // The window's top-left corner on the root window.
    std::pair<int, int> origin(Window window) {
        int x = 0, y = 0;
        Window child = 0;
        XTranslateCoordinates(display_, window, DefaultRootWindow(display_), 0, 0, &x, &y, &child);
        return {x, y};
    }

    std::pair<int, int> pointer() {
        Window root = 0, child = 0;
        int x = 0, y = 0, windowX = 0, windowY = 0;
        unsigned mask = 0;
        XQueryPointer(display_, DefaultRootWindow(display_), &root, &child, &x, &y, &windowX, &windowY,
                      &mask);
        return {x, y};
    }

    // The top of the manager's frame around the window: its title bar is between that and
    // the window.
    int frameTop(Window window) {
        Window root = 0, parent = 0, *children = nullptr;
        unsigned count = 0;
        if (!XQueryTree(display_, window, &root, &parent, &children, &count)) return origin(window).second;
        if (children) XFree(children);
        return origin(parent).second;
    }

  private:
    Display* display_;
};

class GrabbingWindowManager : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!Xvfb::available()) GTEST_SKIP() << "Xvfb is not installed";
        ASSERT_TRUE(testsupport::findExecutable("twm")) << "twm is not installed (scripts/setup)";
        server_ = Xvfb::start();
        ASSERT_TRUE(server_) << "Xvfb did not start";
        config_ = testing::TempDir() + "twmrc-" + std::to_string(::getpid()) + server_->display().substr(1);
        std::ofstream(config_) << twmConfig;
        twm_ = std::make_unique<Child>(std::vector<std::string>{"twm", "-f", config_},
                                       Child::Env{{"DISPLAY", server_->display()}},
                                       std::vector<std::string>{}, Child::Output::raw);
    }
    void TearDown() override {
        twm_.reset();
        if (!config_.empty()) std::remove(config_.c_str());
    }

    void send(const std::string& line) { helper_->send(line); }
    void move(int x, int y) {
        send(R"({"t":"move","x":)" + std::to_string(x) + R"(,"y":)" + std::to_string(y) + "}");
    }
    void button(bool down) {
        send(std::string(R"({"t":"button","button":0,"down":)") + (down ? "true" : "false") + "}");
    }

    std::pair<Window, std::pair<int, int>> placeWindow(Witness& witness);

    std::optional<Xvfb> server_;
    std::string config_;
    std::unique_ptr<Child> twm_;
    std::unique_ptr<Child> helper_;
};

// The stream runs and the desktop is in use, as when the user started the new window from
// a terminal (a connection cannot be opened while the server is grabbed); then a window
// is mapped and placed by a click through the helper. The window and its corner.
std::pair<Window, std::pair<int, int>> GrabbingWindowManager::placeWindow(Witness& witness) {
    helper_ = std::make_unique<Child>(std::vector<std::string>{VIVODO_HELPER_PATH},
                                      Child::Env{{"DISPLAY", server_->display()}});
    send(R"({"t":"start"})");
    EXPECT_TRUE(helper_->nextOfKind(screenKind, 20s));
    EXPECT_TRUE(helper_->nextOfKind(videoKind, 20s));
    move(400, 300);
    EXPECT_TRUE(eventually([&] { return witness.pointer() == std::make_pair(400, 300); }));

    // The manager holds the server until a click says where. A click that comes before it
    // waits lands on the bare root window, so click until the window shows.
    const Window window = witness.map(300, 200);
    EXPECT_TRUE(eventually(
        [&] {
            move(400, 300);
            button(true);
            button(false);
            return eventually([&] { return witness.viewable(window); }, 500ms);
        },
        20s))
        << "the click that places the window never arrived";
    return {window, witness.origin(window)};
}

TEST_F(GrabbingWindowManager, APlacingClickGetsThroughTheServerGrab) {
    Witness witness(server_->display());
    ASSERT_TRUE(witness.ok());
    ASSERT_TRUE(eventually([&] { return witness.windowManagerRuns(); }, 20s)) << twm_->errorText();
    const auto corner = placeWindow(witness).second;
    EXPECT_NEAR(corner.first, 400, 40) << "placed where clicked";
    EXPECT_NEAR(corner.second, 300, 40) << "placed where clicked";
    helper_->closeInput();
    EXPECT_EQ(helper_->wait(20s), 0);
}

// The server sets aside every client with requests waiting when a grab begins, those that
// ignore grabs too, until the grab ends: a motion of ours that arrives just as twm grabs for
// the press is held back with the rest, and so is the release after it, unless the helper
// notices and carries on without that connection.
TEST_F(GrabbingWindowManager, DraggingATitleBarGetsThroughTheServerGrab) {
    Witness witness(server_->display());
    ASSERT_TRUE(witness.ok());
    ASSERT_TRUE(eventually([&] { return witness.windowManagerRuns(); }, 20s)) << twm_->errorText();
    const auto placed = placeWindow(witness);
    // Plain names: clang does not let a lambda capture structured bindings.
    const Window window = placed.first;
    const int x = placed.second.first, y = placed.second.second;

    // Press on the title bar, drag, let go. The manager holds the server from the press to
    // the release and draws the outline as the pointer goes, whose pictures must arrive
    // meanwhile (not every step shows: the first motion only starts the move).
    const int grabX = x + 60, grabY = (witness.frameTop(window) + y) / 2;
    move(grabX, grabY);
    // What the stream had to say about the placement is said before the press.
    ASSERT_TRUE(eventually([&] { return !helper_->next(300ms); }, 20s)) << "the stream never fell quiet";
    button(true);
    int pictures = 0, step = 0;
    while (pictures < 3 && step < 12) {
        ++step;
        move(grabX - 20 * step, grabY - 15 * step);
        if (helper_->nextOfKind(videoKind, 2s)) ++pictures;
    }
    EXPECT_EQ(pictures, 3) << "the pictures stopped during the drag" << helper_->errorText();
    button(false);
    EXPECT_TRUE(eventually([&] {
        return witness.origin(window) == std::make_pair(x - 20 * step, y - 15 * step);
    })) << "the window ends where it was dragged";
    helper_->closeInput();
    EXPECT_EQ(helper_->wait(20s), 0);
}

} // namespace
