#pragma once
// What a page may say to the helper. A page shares the desktop with other viewers, so it may
// only do what a viewer does (input, clipboard, letting go of what it holds, asking for a key
// frame, the secure attention sequence); stream settings are the command line's, and a ping
// is answered by the server to the page that sent it.

#include "ScreenKit/ScreenRequest.hpp"

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace web {

struct PageAsk {
    enum class Kind {
        input,      // `line` goes to the helper unless the page only watches
        clipboard,  // likewise
        sas,        // likewise
        releaseAll, // let go of what this page holds
        keyframe,   // a key frame, at the page's rate
        ping,       // answered to the page itself
    };
    Kind kind = Kind::input;
    screenkit::ScreenRequest request;
    std::string line; // compact JSON, no line break inside
};

// The page's text as a request it may make, or absent when it is none.
std::optional<PageAsk> readPageAsk(std::string_view text);

// The request line for a request the helper knows (compact JSON, no line break inside), or
// absent. Kept for the relay's own tests of the line form.
std::optional<std::string> pageRequestLine(std::string_view text);

// Whether a page that only watches may make this ask.
bool allowedWhenViewOnly(PageAsk::Kind kind);

// The keys and buttons one page holds down, from the requests it sent, so that they can be
// let go of when that page goes, whoever else is connected.
class HeldInput {
  public:
    void note(const screenkit::ScreenRequest& request);
    bool holdsKey(const std::string& code) const { return keys_.contains(code); }
    bool holdsButton(int64_t button) const { return buttons_.contains(button); }
    bool empty() const { return keys_.empty() && buttons_.empty(); }

    // The request lines that let go of everything held, each key and button for which
    // `stillHeld` (another page holding it too) is false; forgets all of it.
    template <class KeyHeld, class ButtonHeld>
    std::vector<std::string> release(KeyHeld keyHeldElsewhere, ButtonHeld buttonHeldElsewhere) {
        std::vector<std::string> lines;
        for (const auto& code : keys_)
            if (!keyHeldElsewhere(code)) lines.push_back(keyUpLine(code));
        for (int64_t button : buttons_)
            if (!buttonHeldElsewhere(button)) lines.push_back(buttonUpLine(button));
        keys_.clear();
        buttons_.clear();
        return lines;
    }

    static std::string keyUpLine(const std::string& code);
    static std::string buttonUpLine(int64_t button);

  private:
    std::set<std::string> keys_;
    std::set<int64_t> buttons_;
};

// The server's own answer to a ping: a pong message body with the correlation, if any, and
// the host's wall-clock time in microseconds.
std::string pongBody(const std::optional<std::string>& correlation, uint64_t hostMicroseconds);

} // namespace web
