#pragma once
// Reads one rectangle of the root window into memory: through shared memory (MIT-SHM)
// when the server offers it, so the pixels cross only once, and through an ordinary image
// request otherwise (a remote server, or one in another IPC namespace). Two images take
// turns, so each grab can be compared with the one before it.

#include "Platform/PixelBuffers.hpp"
#include "Platform/linux/XConnection.hpp"

#include <xcb/shm.h>
#include <xcb/xproto.h>

#include <cstdint>
#include <vector>

namespace platform::x11 {

class XFrameGrabber {
  public:
    explicit XFrameGrabber(XConnection& connection) : connection_(connection) {}
    ~XFrameGrabber() { release(); }
    XFrameGrabber(const XFrameGrabber&) = delete;
    XFrameGrabber& operator=(const XFrameGrabber&) = delete;

    // Prepares for a rectangle in root window pixels. False when the server's pixels are
    // not 32-bit B, G, R, unused in memory, or the images cannot be had.
    bool setArea(int x, int y, int width, int height);
    // Reads the rectangle. False when the server refused (the rectangle no longer lies on
    // the screen) or the connection failed.
    bool grab();
    // Did the last grab differ from the one before it? True for the first grab after setArea.
    bool changed() const { return changed(nullptr); }
    // The same, looking only within `within` (in the rectangle's pixels) when the caller
    // knows nothing changed elsewhere.
    bool changed(const std::vector<PictureChanges::Rect>* within) const;

    const uint8_t* pixels() const;
    int stride() const;
    int width() const { return width_; }
    int height() const { return height_; }
    bool sharedMemory() const { return shared_; }

  private:
    struct Slot {
        const uint8_t* pixels = nullptr;     // in the segment, or in `image`
        XcbPtr<xcb_get_image_reply_t> image; // the last ordinary image request's answer
        int shmid = -1;
        uint8_t* shmaddr = nullptr;
        xcb_shm_seg_t segment = 0; // the server's name for it, once attached
    };
    bool attach(Slot& slot);
    void release();
    // Whether the server hands out the root window's pixels as 32-bit B, G, R, unused.
    bool bgrx() const;

    XConnection& connection_;
    Slot slots_[2];
    int current_ = 0; // the slot of the last grab
    bool filled_[2] = {false, false};
    bool shared_ = false;
    bool bgrx_ = false;
    int x_ = 0, y_ = 0, width_ = 0, height_ = 0;
};

} // namespace platform::x11
