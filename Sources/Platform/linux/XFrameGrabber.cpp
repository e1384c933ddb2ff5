#include "Platform/linux/XFrameGrabber.hpp"

#include <X11/Xutil.h>

#include <algorithm>
#include <cstring>
#include <sys/ipc.h>
#include <sys/shm.h>

namespace platform::x11 {

bool XFrameGrabber::bgrx(const XImage* image) {
    return image && image->bits_per_pixel == 32 && image->byte_order == LSBFirst &&
           image->red_mask == 0xff0000 && image->green_mask == 0xff00 && image->blue_mask == 0xff;
}

bool XFrameGrabber::attach(Slot& slot, Visual* visual, int depth) {
    Display* display = connection_.display();
    slot.image =
        XShmCreateImage(display, visual, static_cast<unsigned>(depth), ZPixmap, nullptr, &slot.segment,
                        static_cast<unsigned>(width_), static_cast<unsigned>(height_));
    if (!slot.image) return false;
    const size_t size = static_cast<size_t>(slot.image->bytes_per_line) * static_cast<size_t>(height_);
    slot.segment.shmid = shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
    if (slot.segment.shmid < 0) return false;
    slot.segment.shmaddr = static_cast<char*>(shmat(slot.segment.shmid, nullptr, 0));
    // Marked for removal at once: the segment goes away with its last user, even if we
    // crash or the server never lets go.
    shmctl(slot.segment.shmid, IPC_RMID, nullptr);
    if (slot.segment.shmaddr == reinterpret_cast<char*>(-1)) {
        slot.segment.shmaddr = nullptr;
        return false;
    }
    slot.image->data = slot.segment.shmaddr;
    slot.segment.readOnly = False;
    connection_.takeError();
    XShmAttach(display, &slot.segment);
    // The server cannot map the segment when it runs elsewhere; that shows only as an
    // error on the attach.
    slot.attached = connection_.sync() == 0 && !connection_.lost();
    return slot.attached && bgrx(slot.image);
}

bool XFrameGrabber::setArea(int x, int y, int width, int height) {
    release();
    if (width <= 0 || height <= 0) return false;
    x_ = x;
    y_ = y;
    width_ = width;
    height_ = height;
    Display* display = connection_.display();
    const int screen = DefaultScreen(display);
    Visual* visual = DefaultVisual(display, screen);
    const int depth = DefaultDepth(display, screen);
    if (XShmQueryExtension(display)) {
        shared_ = attach(slots_[0], visual, depth) && attach(slots_[1], visual, depth);
        if (shared_) return true;
        release();
        x_ = x;
        y_ = y;
        width_ = width;
        height_ = height;
    }
    // Without shared memory the images come from each grab; the format is checked there.
    return !connection_.lost();
}

bool XFrameGrabber::grab() {
    if (width_ <= 0 || connection_.lost()) return false;
    Display* display = connection_.display();
    const Window root = DefaultRootWindow(display);
    const int next = 1 - current_;
    Slot& slot = slots_[next];
    if (shared_) {
        if (!XShmGetImage(display, root, slot.image, x_, y_, AllPlanes)) {
            connection_.takeError();
            return false;
        }
    } else {
        XImage* image = XGetImage(display, root, x_, y_, static_cast<unsigned>(width_),
                                  static_cast<unsigned>(height_), AllPlanes, ZPixmap);
        connection_.takeError();
        if (!image) return false;
        if (!bgrx(image)) {
            XDestroyImage(image);
            return false;
        }
        if (slot.image) XDestroyImage(slot.image);
        slot.image = image;
    }
    filled_[next] = true;
    current_ = next;
    return true;
}

// Pixels that match the last grab mean nothing on this display changed, whatever the
// damage reports said (a redraw of the same content, or another monitor).
bool XFrameGrabber::changed(const std::vector<PictureChanges::Rect>* within) const {
    const int before = 1 - current_;
    if (!filled_[current_] || !filled_[before]) return true;
    const XImage* a = slots_[current_].image;
    const XImage* b = slots_[before].image;
    auto differs = [&](int x, int y, int width, int height) {
        x = std::max(x, 0);
        y = std::max(y, 0);
        width = std::min(width, width_ - x);
        height = std::min(height, height_ - y);
        for (int row = y; row < y + height; ++row) {
            const ptrdiff_t offset = static_cast<ptrdiff_t>(x) * 4;
            if (width > 0 && std::memcmp(a->data + static_cast<ptrdiff_t>(row) * a->bytes_per_line + offset,
                                         b->data + static_cast<ptrdiff_t>(row) * b->bytes_per_line + offset,
                                         static_cast<size_t>(width) * 4) != 0)
                return true;
        }
        return false;
    };
    if (!within) return differs(0, 0, width_, height_);
    return std::any_of(within->begin(), within->end(),
                       [&](const PictureChanges::Rect& r) { return differs(r.x, r.y, r.width, r.height); });
}

const uint8_t* XFrameGrabber::pixels() const {
    const XImage* image = filled_[current_] ? slots_[current_].image : nullptr;
    return image ? reinterpret_cast<const uint8_t*>(image->data) : nullptr;
}

int XFrameGrabber::stride() const {
    const XImage* image = filled_[current_] ? slots_[current_].image : nullptr;
    return image ? image->bytes_per_line : 0;
}

void XFrameGrabber::release() {
    for (Slot& slot : slots_) {
        if (slot.attached) XShmDetach(connection_.display(), &slot.segment);
        if (slot.image) {
            if (slot.segment.shmaddr) slot.image->data = nullptr; // the segment is not Xlib's to free
            XDestroyImage(slot.image);
        }
        if (slot.segment.shmaddr) shmdt(slot.segment.shmaddr);
        slot = Slot{};
    }
    filled_[0] = filled_[1] = false;
    current_ = 0;
    shared_ = false;
    x_ = y_ = width_ = height_ = 0;
}

} // namespace platform::x11
