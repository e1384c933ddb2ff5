// The XFixes system cursor against a private Xvfb server: the image the server shows, its
// identity across polls, its drawing at other sizes, and the pointer position.

#include "Platform/SystemCursor.hpp"
#include "Support/Eventually.hpp"
#include "Support/Xvfb.hpp"

#include <gtest/gtest.h>

// After GoogleTest: X11 defines macros (None, Bool, Status) that its headers must not see.
#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>

#include <array>
#include <chrono>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using platform::Point;

using testsupport::eventually;
class X11SystemCursorTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!testsupport::Xvfb::available()) GTEST_SKIP() << "Xvfb is not installed";
        server_ = testsupport::Xvfb::start();
        ASSERT_TRUE(server_) << "Xvfb did not start";
        display_ = XOpenDisplay(server_->display().c_str());
        ASSERT_NE(display_, nullptr);
        cursor_ = platform::makeLinuxSystemCursor(server_->display());
    }
    void TearDown() override {
        cursor_.reset();
        if (display_) XCloseDisplay(display_);
    }

    static constexpr int side = 16;

    // Shows a 16 x 16 cursor on the root window (where the pointer is): the left half red,
    // the right half blue, the bottom `clearRows` rows transparent. A bitmap cursor, so no
    // cursor theme of the machine can replace it.
    void showCursor(int hotX, int hotY, int clearRows) {
        unsigned char source[side * side / 8] = {}, mask[side * side / 8] = {};
        for (int y = 0; y < side; ++y) {
            for (int x = 0; x < side; ++x) {
                int bit = y * side + x; // rows of two bytes, least significant bit first
                if (x < side / 2) source[bit / 8] |= 1 << (bit % 8);
                if (y < side - clearRows) mask[bit / 8] |= 1 << (bit % 8);
            }
        }
        Window root = DefaultRootWindow(display_);
        Pixmap sourceMap = XCreateBitmapFromData(display_, root, reinterpret_cast<char*>(source), side, side);
        Pixmap maskMap = XCreateBitmapFromData(display_, root, reinterpret_cast<char*>(mask), side, side);
        XColor red{}, blue{};
        red.red = 0xffff;
        blue.blue = 0xffff;
        Cursor cursor = XCreatePixmapCursor(display_, sourceMap, maskMap, &red, &blue, hotX, hotY);
        XDefineCursor(display_, root, cursor);
        XFreeCursor(display_, cursor);
        XFreePixmap(display_, sourceMap);
        XFreePixmap(display_, maskMap);
        XSync(display_, False);
    }

    // The server's cursor image straight from XFixes, as RGBA bytes.
    std::vector<uint8_t> serverImage(int& width, int& height) {
        XFixesCursorImage* image = XFixesGetCursorImage(display_);
        if (!image) return {};
        width = image->width;
        height = image->height;
        std::vector<uint8_t> rgba;
        for (int i = 0; i < width * height; ++i) {
            auto pixel = static_cast<uint32_t>(image->pixels[i]);
            rgba.insert(rgba.end(),
                        {uint8_t(pixel >> 16), uint8_t(pixel >> 8), uint8_t(pixel), uint8_t(pixel >> 24)});
        }
        XFree(image);
        return rgba;
    }

    std::optional<testsupport::Xvfb> server_;
    Display* display_ = nullptr;
    std::shared_ptr<platform::SystemCursor> cursor_;
};

TEST_F(X11SystemCursorTest, OneImageObjectPerShownCursor) {
    showCursor(3, 4, 0);
    std::optional<platform::Cursor> first;
    ASSERT_TRUE(eventually([&] {
        first = cursor_->current();
        return first && first->hotSpot == Point{3, 4};
    }));
    EXPECT_EQ(first->image->size(), (platform::Size{side, side}));
    auto again = cursor_->current();
    ASSERT_TRUE(again);
    EXPECT_EQ(again->image, first->image) << "unchanged cursor, same object";

    // Another cursor with the same picture size but another hot spot, then one with another
    // picture: each a new object.
    showCursor(9, 1, 0);
    std::optional<platform::Cursor> second;
    ASSERT_TRUE(eventually([&] {
        second = cursor_->current();
        return second && second->hotSpot == Point{9, 1};
    }));
    EXPECT_NE(second->image, first->image);
    showCursor(9, 1, 4);
    std::optional<platform::Cursor> third;
    ASSERT_TRUE(eventually([&] {
        third = cursor_->current();
        return third && third->image != second->image;
    }));
    EXPECT_EQ(cursor_->current()->image, third->image);
}

TEST_F(X11SystemCursorTest, DrawsTheImageInRgbaAtAnySize) {
    showCursor(0, 0, 4);
    std::optional<platform::Cursor> now;
    ASSERT_TRUE(eventually([&] {
        now = cursor_->current();
        return now && now->hotSpot == Point{0, 0};
    }));
    int width = 0, height = 0;
    auto expected = serverImage(width, height);
    ASSERT_EQ(width, side);
    ASSERT_EQ(height, side);

    using Pixel = std::array<uint8_t, 4>;
    auto pixel = [](const std::vector<uint8_t>& rgba, int width, int x, int y) {
        size_t at = (size_t(y) * width + x) * 4;
        return Pixel{rgba[at], rgba[at + 1], rgba[at + 2], rgba[at + 3]};
    };
    const Pixel red{255, 0, 0, 255}, blue{0, 0, 255, 255}, clear{0, 0, 0, 0};

    // At its own size the drawing is the server's picture, byte for byte.
    auto same = now->image->draw(side, side);
    ASSERT_TRUE(same);
    EXPECT_EQ(*same, expected);
    EXPECT_EQ(pixel(*same, side, 0, 0), red);
    EXPECT_EQ(pixel(*same, side, side - 1, 0), blue);
    EXPECT_EQ(pixel(*same, side, 0, side - 1), clear);

    // At twice the size every part is where it was, scaled.
    const int big = side * 2;
    auto twice = now->image->draw(big, big);
    ASSERT_TRUE(twice);
    ASSERT_EQ(twice->size(), size_t(big * big * 4));
    EXPECT_EQ(pixel(*twice, big, 0, 0), red);
    EXPECT_EQ(pixel(*twice, big, big / 4, big / 2), red);
    EXPECT_EQ(pixel(*twice, big, big - 1, 0), blue);
    EXPECT_EQ(pixel(*twice, big, big * 3 / 4, big / 2), blue);
    EXPECT_EQ(pixel(*twice, big, big / 2, big - 1), clear);
    // Where colours meet the filter blends them, premultiplied: no channel above alpha.
    for (size_t i = 0; i < twice->size(); i += 4) {
        uint8_t alpha = (*twice)[i + 3];
        ASSERT_TRUE((*twice)[i] <= alpha && (*twice)[i + 1] <= alpha && (*twice)[i + 2] <= alpha) << i;
    }
    // Odd sizes work, zero and negative ones do not.
    auto odd = now->image->draw(7, 3);
    ASSERT_TRUE(odd);
    EXPECT_EQ(odd->size(), size_t(7 * 3 * 4));
    EXPECT_FALSE(now->image->draw(0, 10));
    EXPECT_FALSE(now->image->draw(10, -1));
}

TEST_F(X11SystemCursorTest, PointerLocationIsWhereTheServerHasThePointer) {
    for (Point at : {Point{10, 20}, Point{1279, 719}, Point{640, 0}}) {
        XWarpPointer(display_, None, DefaultRootWindow(display_), 0, 0, 0, 0, int(at.x), int(at.y));
        XSync(display_, False);
        EXPECT_TRUE(eventually([&] { return cursor_->pointerLocation() == at; })) << at.x << "," << at.y;
    }
}

TEST(X11SystemCursor, WithoutADisplayThereIsNothingToRead) {
    auto cursor = platform::makeLinuxSystemCursor("no-such-display");
    EXPECT_FALSE(cursor->current());
    EXPECT_FALSE(cursor->pointerLocation());
}

} // namespace
