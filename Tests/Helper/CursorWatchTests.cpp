/*
 * Tests a cursor watcher that polls a fake system cursor and writes cursor-position and
 * cursor-shape records to captured output. Each test sets the fake's pointer or cursor image,
 * calls poll, and then decodes the captured records with the local helpers to check which records
 * went out and what they hold. No record is written until setDisplay has been called. Each later
 * setDisplay, even with the same display, makes the next poll send both records again. The static
 * shape function is also tested directly for scaling, clamping and undoing premultiplied alpha.
 */
#include "CapturedOutput.hpp"
#include "CursorWatch.hpp"

#include "Platform/fake/FakeSystemCursor.hpp"

#include <gtest/gtest.h>

#include <cmath>

using helper::CursorWatch;

namespace ScreenWire = screenkit::ScreenWire;
using screenkit::MacDisplay;

namespace {

using helpertest::CapturedOutput;
using helpertest::Record;
using platform::FakeCursorImage;
using platform::Point;

// A decoded cursor-shape payload: four 16-bit sizes and hot-spot coordinates, then the RGBA bytes;
// the defaulted equality compares the pixels too.
struct Shape {
    uint16_t width = 0, height = 0, hotX = 0, hotY = 0;
    std::vector<uint8_t> rgba;
    bool operator==(const Shape&) const = default;
};

// Reads `size` bytes starting at `at` as a little-endian number, so the bytes 0x34, 0x12 with size
// 2 give 0x1234; at + size must not exceed bytes.size().
uint32_t le(const std::string& bytes, size_t at, size_t size) {
    uint32_t value = 0;
    for (size_t i = 0; i < size; ++i)
        value |= uint32_t(uint8_t(bytes[at + i])) << (8 * i);
    return value;
}

// Width, height, hotX and hotY sit at offsets 0, 2, 4 and 6, and the pixels follow from offset 8.
// A failed size check still returns the shape, so the caller's own comparison also reports.
Shape parseShape(const std::string& payload) {
    Shape shape{uint16_t(le(payload, 0, 2)), uint16_t(le(payload, 2, 2)), uint16_t(le(payload, 4, 2)),
                uint16_t(le(payload, 6, 2)), std::vector<uint8_t>(payload.begin() + 8, payload.end())};
    EXPECT_EQ(shape.rgba.size(), size_t(shape.width) * shape.height * 4);
    return shape;
}

// Turns the wire bytes into a string so that both payload types share one parser.
Shape parseShape(const ScreenWire::Bytes& payload) {
    return parseShape(std::string(payload.begin(), payload.end()));
}

// A position record as (x, y, visible), or nothing for any other record.
std::optional<CursorWatch::Position> position(const Record& record) {
    // A position payload is 8 bytes: x then y, each 4 bytes read as signed; the position counts as
    // visible only when the flags equal `visible` exactly.
    if (record.kind != ScreenWire::Kind::cursorPosition) return std::nullopt;
    EXPECT_EQ(record.payload.size(), 8u);
    return CursorWatch::Position{int32_t(le(record.payload, 0, 4)), int32_t(le(record.payload, 4, 4)),
                                 record.flags == ScreenWire::Flag::visible};
}

// Keeps only the position records, in the order they were written, and drops shape records.
std::vector<CursorWatch::Position> positions(const std::vector<Record>& records) {
    std::vector<CursorWatch::Position> result;
    for (const auto& record : records)
        if (auto p = position(record)) result.push_back(*p);
    return result;
}

// Counts shape records, so a test can tell whether a poll sent a new shape.
size_t shapes(const std::vector<Record>& records) {
    size_t count = 0;
    for (const auto& record : records)
        count += record.kind == ScreenWire::Kind::cursorShape ? 1 : 0;
    return count;
}

TEST(CursorWatch, SendsThePointerOnlyWhenItsPixelOrVisibilityChanges) {
    CapturedOutput captured;
    auto cursor = std::make_shared<platform::FakeSystemCursor>();
    CursorWatch watch(captured.output, cursor);
    // The pointer is readable here, but with no display set the poll must still write nothing.
    cursor->setPointer(Point{100.25, 200.25});
    watch.poll();
    EXPECT_TRUE(captured.records().empty()) << "nothing is polled before a display is set";

    // With 2 pixels per point the steps below show truncation: 100.25 and 100.4 give 200.5 and
    // 200.8, both pixel 200, and 100.5 gives 201. The right edge at 640 is outside, so it sends
    // (0, 0, hidden) once. The later off-screen points send nothing because the hidden state has
    // not changed.
    watch.setDisplay(MacDisplay::test()); // 640 x 360 points at (0, 0), 1280 x 720 pixels
    const struct {
        std::optional<Point> pointer;
        std::optional<CursorWatch::Position> sent;
    } steps[] = {
        {Point{100.25, 200.25}, CursorWatch::Position{200, 400, true}},
        {Point{100.4, 200.4}, std::nullopt}, // same pixel
        {Point{100.5, 200.25}, CursorWatch::Position{201, 400, true}},
        {std::nullopt, std::nullopt},                         // pointer unreadable: position step skipped
        {Point{640, 10}, CursorWatch::Position{0, 0, false}}, // right edge is off the display
        {Point{800, 10}, std::nullopt},
        {Point{-0.1, 0}, std::nullopt},
        {Point{0, 0}, CursorWatch::Position{0, 0, true}},
        {Point{639.75, 359.75}, CursorWatch::Position{1279, 719, true}},
    };
    std::vector<CursorWatch::Position> expected;
    for (const auto& step : steps) {
        // A nullopt pointer makes the fake unreadable, and the watcher must then send nothing.
        cursor->setPointer(step.pointer);
        watch.poll();
        if (step.sent) expected.push_back(*step.sent);
        const auto records = captured.records();
        // The trace prints the step's x, or -1 for an unreadable pointer.
        EXPECT_EQ(positions(records), expected) << (step.pointer ? step.pointer->x : -1);
        // No cursor image is set in this test, so every record must be a position record.
        EXPECT_EQ(records.size(), expected.size()) << "no cursor, so no shape";
    }

    // A stream begins on another display, right of the first: the same pointer is now off
    // screen there, and even the same display again re-sends the position.
    watch.setDisplay(MacDisplay{1, 7, "second", 640, 0, 1920, 1080, 1920, 1080, false, 0});
    // The second display starts at 640 points, so the last pointer (639.75) lies left of it and is
    // reported as hidden.
    watch.poll();
    expected.push_back({0, 0, false});
    // Setting the display the watcher already has still starts a new stream, so the same hidden
    // position is sent again.
    watch.setDisplay(*watch.display());
    watch.poll();
    expected.push_back({0, 0, false});
    EXPECT_EQ(positions(captured.records()), expected);
}

// Change is judged by which image object is set and by its hot spot, not by its pixels: sameLooks
// has arrow's pixels but still causes a send. A broken image sends nothing, and its failure is
// remembered, so it is not drawn again while it stays the current cursor.
TEST(CursorWatch, SendsTheShapeOnlyWhenImageOrHotSpotChanges) {
    CapturedOutput captured;
    auto cursor = std::make_shared<platform::FakeSystemCursor>();
    cursor->setPointer(Point{10, 10});
    CursorWatch watch(captured.output, cursor);
    watch.setDisplay(MacDisplay::test());

    auto arrow =
        std::make_shared<FakeCursorImage>(platform::Size{16, 16}, FakeCursorImage::Pixel{0, 0, 0, 255});
    auto sameLooks =
        std::make_shared<FakeCursorImage>(platform::Size{16, 16}, FakeCursorImage::Pixel{0, 0, 0, 255});
    auto broken = std::make_shared<FakeCursorImage>(platform::Size{16, 16}, FakeCursorImage::Pixel{}, false);

    const struct {
        std::shared_ptr<FakeCursorImage> image;
        Point hotSpot;
        size_t shapesSoFar;
    } steps[] = {
        {arrow, {1, 1}, 1},     {arrow, {1, 1}, 1},  {arrow, {2, 1}, 2},  {arrow, {2, 1}, 2},
        {sameLooks, {2, 1}, 3}, {broken, {2, 1}, 3}, {broken, {2, 1}, 3}, {sameLooks, {2, 1}, 4},
    };
    for (size_t i = 0; i < std::size(steps); ++i) {
        cursor->setCursor(platform::Cursor{steps[i].image, steps[i].hotSpot});
        watch.poll();
        EXPECT_EQ(shapes(captured.records()), steps[i].shapesSoFar) << "step " << i;
    }
    // Arrow is drawn only for the two steps that sent a shape, so an unchanged cursor is never
    // redrawn.
    EXPECT_EQ(arrow->drawings(), 2);
    EXPECT_EQ(broken->drawings(), 1)
        << "an image that cannot be drawn is not retried until the cursor changes";

    // With no cursor at all, no shape record is sent.
    cursor->setCursor(std::nullopt);
    watch.poll();
    EXPECT_EQ(shapes(captured.records()), 4u);

    // A new stream re-sends both records at the next poll although nothing changed.
    cursor->setCursor(platform::Cursor{sameLooks, {2, 1}});
    // The new stream makes the next poll send the position first and then the shape. The pointer
    // at (10, 10) becomes (20, 20), and the 16-point image becomes 32 pixels wide.
    watch.setDisplay(MacDisplay::test());
    const size_t before = captured.records().size();
    watch.poll();
    const auto records = captured.records();
    ASSERT_EQ(records.size(), before + 2);
    EXPECT_EQ(positions({records[before]}), (std::vector<CursorWatch::Position>{{20, 20, true}}));
    EXPECT_EQ(records[before + 1].kind, ScreenWire::Kind::cursorShape);
    EXPECT_EQ(records[before + 1].flags, 0);
    EXPECT_EQ(parseShape(records[before + 1].payload).width, 32) << "scaled by the display's 200 percent";
}

// Traces from the table: 32 at scale 2 gives 64, and a hot spot of 80 is clamped to the last
// pixel, 63. A width of 300 is clamped to 256. Zero size becomes 1. 17 × 1.78 = 30.26 gives 30,
// while the hot spot 5 × 1.78 = 8.9 is truncated to 8. NaN gives 1 for a size and 0 for a hot
// spot. A negative hot spot becomes 0.
TEST(CursorWatch, ShapeScalesAndClampsSizeAndHotSpot) {
    const struct {
        platform::Size size;
        Point hotSpot;
        double scale;
        uint16_t width, height, hotX, hotY;
    } cases[] = {
        {{32, 32}, {4, 4}, 2.0, 64, 64, 8, 8},
        {{32, 32}, {40, 100}, 2.0, 64, 64, 63, 63}, // beyond the image: last pixel
        {{150, 10}, {0, 0}, 2.0, 256, 20, 0, 0},    // 300 clamped
        {{0, 0}, {3, 3}, 2.0, 1, 1, 0, 0},
        {{2.5, 1.49}, {1.9, 0.99}, 1.0, 3, 1, 1, 0}, // halves away from zero; hot spot truncated
        {{8, 8}, {-3, 7.5}, 1.0, 8, 8, 0, 7},
        {{NAN, 300}, {NAN, 1000}, 1.0, 1, 256, 0, 255},
        {{17, 17}, {5, 5}, 1.78, 30, 30, 8, 8},
    };
    for (const auto& c : cases) {
        FakeCursorImage image(c.size, FakeCursorImage::Pixel{0, 0, 0, 255});
        // shape is static and returns an optional payload, which is empty when the image cannot be
        // drawn.
        auto payload = CursorWatch::shape(image, c.hotSpot, c.scale);
        ASSERT_TRUE(payload) << c.size.width;
        const Shape shape = parseShape(*payload);
        EXPECT_EQ(std::vector<uint16_t>({shape.width, shape.height, shape.hotX, shape.hotY}),
                  std::vector<uint16_t>({c.width, c.height, c.hotX, c.hotY}))
            << c.size.width << " x " << c.size.height << " at " << c.scale;
    }
}

// Each colour is divided back by alpha: 64 at alpha 128 gives 127. A colour above its alpha is
// clamped, so 200 at alpha 100 would be 510 and comes out as 255. Zero alpha gives all zeros.
TEST(CursorWatch, ShapeUndoesPremultipliedAlpha) {
    using Pixel = FakeCursorImage::Pixel;
    // Drawn (premultiplied) pixel -> sent pixel.
    const std::pair<Pixel, Pixel> cases[] = {
        {{64, 0, 0, 128}, {127, 0, 0, 128}},
        {{0, 0, 0, 0}, {0, 0, 0, 0}},
        {{10, 20, 30, 0}, {0, 0, 0, 0}},
        {{255, 128, 1, 255}, {255, 128, 1, 255}},
        {{200, 100, 50, 100}, {255, 255, 127, 100}}, // not truly premultiplied: clamped
        {{1, 1, 1, 1}, {255, 255, 255, 1}},
    };
    const int count = int(std::size(cases));
    // The image is one row with one pixel per case, and the generator returns case x's drawn pixel
    // for column x.
    FakeCursorImage image(platform::Size{double(count), 1},
                          [&](int x, int, int, int) { return cases[x % count].first; });
    auto payload = CursorWatch::shape(image, {0, 0}, 1.0);
    ASSERT_TRUE(payload);
    const Shape shape = parseShape(*payload);
    ASSERT_EQ(shape.width, count);
    for (int i = 0; i < count; ++i) {
        // Pixel i starts at byte 4 × i of the RGBA data.
        const Pixel sent{shape.rgba[4 * i], shape.rgba[4 * i + 1], shape.rgba[4 * i + 2],
                         shape.rgba[4 * i + 3]};
        EXPECT_EQ(sent, cases[i].second) << "pixel " << i;
    }

    // An image created with false cannot be drawn, so shape must return nothing.
    FakeCursorImage broken(platform::Size{8, 8}, Pixel{}, false);
    EXPECT_FALSE(CursorWatch::shape(broken, {0, 0}, 1.0));
}

} // namespace
