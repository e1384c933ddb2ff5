#pragma once
// A plain Xlib application with a focused window covering the screen: it keeps its keymap up
// to date the usual way (XRefreshKeyboardMapping on every mapping notice) and logs the
// characters its key presses type, read as they arrive, as any toolkit would. The witness of
// typed text for the X11 tests and the input benchmark. No Xlib type here: its macros would
// break the headers of whoever includes this.

#include <chrono>
#include <memory>
#include <string>

namespace testsupport {

class KeyWitness {
  public:
    KeyWitness(const std::string& display, int width, int height);
    ~KeyWitness();
    KeyWitness(const KeyWitness&) = delete;
    KeyWitness& operator=(const KeyWitness&) = delete;

    bool ok() const;
    void clear();
    // What was typed so far, and when its last character arrived.
    std::u32string text() const;
    std::chrono::steady_clock::time_point lastTyped() const;

  private:
    struct State;
    std::unique_ptr<State> state_;
};

// Code points of UTF-8 text (valid text only).
std::u32string utf32(const std::string& utf8);

} // namespace testsupport
