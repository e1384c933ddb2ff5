// The cursor the X server shows, through XFixes. The server numbers every cursor image it
// shows (the cursor serial); one image object is handed out per serial, so a watcher that
// compares objects sees a change exactly when the picture changed. The server also tells
// when the shown cursor changes, so between changes nothing is fetched.

#include "Platform/SystemCursor.hpp"
#include "Platform/linux/XConnection.hpp"
#include "Platform/linux/XMonitors.hpp"

#include <xcb/xfixes.h>

#include <algorithm>
#include <cmath>
#include <mutex>

namespace platform {

namespace {

// Larger drawings are refused rather than allocated; a cursor is drawn at a few hundred
// pixels at most.
constexpr int maxDrawnSide = 4096;

// How much of each source pixel along one axis falls into each destination pixel, when
// `from` pixels are stretched over `to`.
struct Share {
    int source;
    double weight; // of the destination pixel covered, 0 to 1
};

std::vector<std::vector<Share>> shares(int from, int to) {
    std::vector<std::vector<Share>> all(to);
    double step = double(from) / to;
    for (int d = 0; d < to; ++d) {
        double begin = d * step, end = (d + 1) * step;
        for (int s = int(std::floor(begin)); s < from && s < end; ++s) {
            double covered = std::min(end, s + 1.0) - std::max(begin, double(s));
            if (covered > 0) all[d].push_back({s, covered / step});
        }
    }
    return all;
}

class ServerCursorImage final : public CursorImage {
  public:
    // `rgba`: premultiplied pixels, R, G, B, A.
    ServerCursorImage(int width, int height, std::vector<uint8_t> rgba)
        : width_(width), height_(height), rgba_(std::move(rgba)) {}

    // One X pixel is one point on this desktop.
    Size size() const override { return {double(width_), double(height_)}; }

    // Each drawn pixel is the average of the source area it covers: an enlargement by a
    // whole factor repeats pixels and stays sharp, a reduction averages them, and a flat
    // area keeps its exact value (filters that round at every step leave an opaque cursor
    // slightly transparent). Averaging premultiplied pixels blends colour by coverage.
    std::optional<std::vector<uint8_t>> draw(int width, int height) const override {
        if (width <= 0 || height <= 0 || width > maxDrawnSide || height > maxDrawnSide) return std::nullopt;
        std::vector<uint8_t> out(size_t(width) * size_t(height) * 4, 0);
        // An empty cursor (the pointer hidden) draws as transparent pixels.
        if (width_ <= 0 || height_ <= 0) return out;
        auto columns = shares(width_, width), rows = shares(height_, height);
        for (int y = 0; y < height; ++y) {
            for (int x = 0; x < width; ++x) {
                double sum[4] = {};
                for (const auto& row : rows[y]) {
                    for (const auto& column : columns[x]) {
                        const uint8_t* pixel = &rgba_[(size_t(row.source) * width_ + column.source) * 4];
                        double weight = row.weight * column.weight;
                        for (int c = 0; c < 4; ++c)
                            sum[c] += pixel[c] * weight;
                    }
                }
                uint8_t* target = &out[(size_t(y) * width + x) * 4];
                for (int c = 0; c < 4; ++c)
                    target[c] = static_cast<uint8_t>(std::clamp(std::lround(sum[c]), 0L, 255L));
            }
        }
        return out;
    }

  private:
    int width_;
    int height_;
    std::vector<uint8_t> rgba_;
};

class XFixesSystemCursor final : public SystemCursor {
  public:
    explicit XFixesSystemCursor(std::optional<std::string> displayName)
        : connection_(std::move(displayName)) {}
    XFixesSystemCursor(const XFixesSystemCursor&) = delete;
    XFixesSystemCursor& operator=(const XFixesSystemCursor&) = delete;

    std::optional<Cursor> current() override {
        std::lock_guard lock(mutex_);
        x11::XConnection* connection = connect();
        if (!connection || !xfixes_) return std::nullopt;
        // A poll cut short by a server grab is answered at the next one, on a replacement.
        x11::XConnection::Watch watch(*connection);
        readNotices(*connection);
        if (image_ && !changed_) return Cursor{image_, hotSpot_};

        auto cursor = connection->reply<xcb_xfixes_get_cursor_image_reply>(
            xcb_xfixes_get_cursor_image(connection->xcb()));
        connection->takeError();
        if (!cursor) return std::nullopt;
        const int width = cursor->width, height = cursor->height;
        const size_t count = size_t(width) * size_t(height);
        if (size_t(xcb_xfixes_get_cursor_image_cursor_image_length(cursor.get())) < count)
            return std::nullopt;
        changed_ = false;
        if (!image_ || cursor->cursor_serial != serial_) {
            const uint32_t* pixels = xcb_xfixes_get_cursor_image_cursor_image(cursor.get());
            std::vector<uint8_t> rgba(count * 4);
            for (size_t i = 0; i < count; ++i) {
                // One 32-bit word per pixel, alpha highest.
                const uint32_t pixel = pixels[i];
                rgba[i * 4 + 0] = uint8_t(pixel >> 16);
                rgba[i * 4 + 1] = uint8_t(pixel >> 8);
                rgba[i * 4 + 2] = uint8_t(pixel);
                rgba[i * 4 + 3] = uint8_t(pixel >> 24);
            }
            image_ = std::make_shared<ServerCursorImage>(width, height, std::move(rgba));
            serial_ = cursor->cursor_serial;
            hotSpot_ = {double(cursor->xhot), double(cursor->yhot)};
        }
        return Cursor{image_, hotSpot_};
    }

    std::optional<Point> pointerLocation() override {
        std::lock_guard lock(mutex_);
        x11::XConnection* connection = connect();
        if (!connection) return std::nullopt;
        x11::XConnection::Watch watch(*connection);
        auto root = x11::queryPointer(*connection);
        if (!root) return std::nullopt;
        return origin_.fromRoot(*connection, *root);
    }

  private:
    x11::XConnection* connect() {
        auto attempt = connection_.connect();
        if (attempt.dropped) image_.reset();
        if (attempt.opened) {
            x11::XConnection& connection = *attempt.connection;
            origin_.forget();
            xcb_connection_t* c = connection.xcb();
            xfixesEvent_ = connection.firstEvent(xcb_xfixes_id);
            xfixes_ = xfixesEvent_ != 0;
            if (xfixes_) {
                // The version handshake comes before any other XFixes request.
                connection.reply<xcb_xfixes_query_version_reply>(
                    xcb_xfixes_query_version(c, XCB_XFIXES_MAJOR_VERSION, XCB_XFIXES_MINOR_VERSION));
                xcb_xfixes_select_cursor_input(c, connection.root(),
                                               XCB_XFIXES_CURSOR_NOTIFY_MASK_DISPLAY_CURSOR);
            }
            changed_ = true;
        }
        return attempt.connection;
    }

    void readNotices(x11::XConnection& connection) {
        while (x11::XcbEvent event = connection.nextEvent())
            if ((event->response_type & ~0x80) == xfixesEvent_ + XCB_XFIXES_CURSOR_NOTIFY) changed_ = true;
    }

    std::mutex mutex_;
    x11::ReconnectingConnection connection_;
    bool xfixes_ = false;
    int xfixesEvent_ = 0;
    bool changed_ = true; // the shown cursor may differ from image_
    std::shared_ptr<const CursorImage> image_;
    uint32_t serial_ = 0;
    Point hotSpot_;
    x11::GlobalOrigin origin_; // where global points start on the root window
};

} // namespace

std::shared_ptr<SystemCursor> makeLinuxSystemCursor(std::optional<std::string> displayName) {
    return std::make_shared<XFixesSystemCursor>(std::move(displayName));
}

} // namespace platform
