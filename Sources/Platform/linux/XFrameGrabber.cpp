#include "Platform/linux/XFrameGrabber.hpp"

#include <algorithm>
#include <cstring>
#include <sys/ipc.h>
#include <sys/shm.h>

namespace platform::x11 {

namespace {

const xcb_visualtype_t* rootVisual(const xcb_screen_t& screen) {
    for (auto depths = xcb_screen_allowed_depths_iterator(&screen); depths.rem > 0; xcb_depth_next(&depths)) {
        if (depths.data->depth != screen.root_depth) continue;
        for (auto visuals = xcb_depth_visuals_iterator(depths.data); visuals.rem > 0;
             xcb_visualtype_next(&visuals))
            if (visuals.data->visual_id == screen.root_visual) return visuals.data;
    }
    return nullptr;
}

int bitsPerPixel(const xcb_setup_t* setup, uint8_t depth) {
    for (auto formats = xcb_setup_pixmap_formats_iterator(setup); formats.rem > 0; xcb_format_next(&formats))
        if (formats.data->depth == depth) return formats.data->bits_per_pixel;
    return 0;
}

} // namespace

// The root window's images come in the server's byte order, at the bits per pixel of its
// depth, with the channels where its visual puts them; at 32 bits a row needs no padding.
bool XFrameGrabber::bgrx() const {
    const xcb_setup_t* setup = xcb_get_setup(connection_.xcb());
    const xcb_screen_t& screen = connection_.screen();
    const xcb_visualtype_t* visual = rootVisual(screen);
    return setup->image_byte_order == XCB_IMAGE_ORDER_LSB_FIRST &&
           bitsPerPixel(setup, screen.root_depth) == 32 && visual && visual->red_mask == 0xff0000 &&
           visual->green_mask == 0xff00 && visual->blue_mask == 0xff;
}

bool XFrameGrabber::attach(Slot& slot) {
    xcb_connection_t* c = connection_.xcb();
    const size_t size = static_cast<size_t>(width_) * 4 * static_cast<size_t>(height_);
    slot.shmid = shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
    if (slot.shmid < 0) return false;
    void* at = shmat(slot.shmid, nullptr, 0);
    // Marked for removal at once: the segment goes away with its last user, even if we
    // crash or the server never lets go.
    shmctl(slot.shmid, IPC_RMID, nullptr);
    if (at == reinterpret_cast<void*>(-1)) return false;
    slot.shmaddr = static_cast<uint8_t*>(at);
    slot.pixels = slot.shmaddr;
    connection_.takeError();
    const xcb_shm_seg_t segment = xcb_generate_id(c);
    // The server cannot map the segment when it runs elsewhere; that shows only as an
    // error on the attach.
    if (connection_.check(xcb_shm_attach_checked(c, segment, static_cast<uint32_t>(slot.shmid), 0)) == 0 &&
        !connection_.lost())
        slot.segment = segment;
    connection_.takeError();
    return slot.segment != 0 && bgrx_;
}

bool XFrameGrabber::setArea(int x, int y, int width, int height) {
    release();
    if (width <= 0 || height <= 0) return false;
    x_ = x;
    y_ = y;
    width_ = width;
    height_ = height;
    bgrx_ = bgrx();
    xcb_connection_t* c = connection_.xcb();
    if (connection_.has(xcb_shm_id) &&
        connection_.reply<xcb_shm_query_version_reply>(xcb_shm_query_version(c))) {
        shared_ = attach(slots_[0]) && attach(slots_[1]);
        if (shared_) return true;
        release();
        x_ = x;
        y_ = y;
        width_ = width;
        height_ = height;
        bgrx_ = bgrx();
    }
    // Without shared memory the images come from each grab; the format is checked there.
    return !connection_.lost();
}

bool XFrameGrabber::grab() {
    if (width_ <= 0 || connection_.lost()) return false;
    xcb_connection_t* c = connection_.xcb();
    const auto x = static_cast<int16_t>(x_), y = static_cast<int16_t>(y_);
    const auto width = static_cast<uint16_t>(width_), height = static_cast<uint16_t>(height_);
    constexpr uint32_t allPlanes = ~0U;
    const int next = 1 - current_;
    Slot& slot = slots_[next];
    if (shared_) {
        if (!connection_.reply<xcb_shm_get_image_reply>(
                xcb_shm_get_image(c, connection_.root(), x, y, width, height, allPlanes,
                                  XCB_IMAGE_FORMAT_Z_PIXMAP, slot.segment, 0))) {
            connection_.takeError();
            return false;
        }
    } else {
        auto image = connection_.reply<xcb_get_image_reply>(
            xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, connection_.root(), x, y, width, height, allPlanes));
        connection_.takeError();
        if (!image || !bgrx_) return false;
        if (static_cast<size_t>(xcb_get_image_data_length(image.get())) <
            static_cast<size_t>(width_) * 4 * static_cast<size_t>(height_))
            return false;
        slot.pixels = xcb_get_image_data(image.get());
        slot.image = std::move(image);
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
    const uint8_t* a = slots_[current_].pixels;
    const uint8_t* b = slots_[before].pixels;
    const ptrdiff_t rowBytes = static_cast<ptrdiff_t>(width_) * 4;
    auto differs = [&](int x, int y, int width, int height) {
        x = std::max(x, 0);
        y = std::max(y, 0);
        width = std::min(width, width_ - x);
        height = std::min(height, height_ - y);
        for (int row = y; row < y + height; ++row) {
            const ptrdiff_t offset = static_cast<ptrdiff_t>(row) * rowBytes + static_cast<ptrdiff_t>(x) * 4;
            if (width > 0 && std::memcmp(a + offset, b + offset, static_cast<size_t>(width) * 4) != 0)
                return true;
        }
        return false;
    };
    if (!within) return differs(0, 0, width_, height_);
    return std::any_of(within->begin(), within->end(),
                       [&](const PictureChanges::Rect& r) { return differs(r.x, r.y, r.width, r.height); });
}

const uint8_t* XFrameGrabber::pixels() const { return filled_[current_] ? slots_[current_].pixels : nullptr; }

int XFrameGrabber::stride() const { return pixels() ? width_ * 4 : 0; }

void XFrameGrabber::release() {
    for (Slot& slot : slots_) {
        if (slot.segment) xcb_shm_detach(connection_.xcb(), slot.segment);
        if (slot.shmaddr) shmdt(slot.shmaddr);
        slot = Slot{};
    }
    filled_[0] = filled_[1] = false;
    current_ = 0;
    shared_ = false;
    bgrx_ = false;
    x_ = y_ = width_ = height_ = 0;
}

} // namespace platform::x11
