#pragma once
// Whether the X display the helper shows is still there. When the X server ends, the helper
// has nothing to show until one comes back; we end instead, with a line that says why,
// rather than serve a page that waits for a picture forever.

#include <string>

struct xcb_connection_t;

namespace web {

class DisplayWatch {
  public:
    // Connects to `display` (with the cookie XAUTHORITY names); check `connected()`.
    explicit DisplayWatch(const std::string& display);
    ~DisplayWatch();
    DisplayWatch(const DisplayWatch&) = delete;
    DisplayWatch& operator=(const DisplayWatch&) = delete;

    bool connected() const;
    // The connection's descriptor, to wait on until it is readable.
    int descriptor() const;
    // After it was readable: reads what the server sent (and drops it); false once the
    // connection is gone.
    bool stillThere();

  private:
    xcb_connection_t* connection_ = nullptr;
};

} // namespace web
