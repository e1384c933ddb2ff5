/*
 * Tests Displays::list, which turns the fake display services' displays and screen names into an
 * ordered list of display descriptions. The parameterised suite checks the order: the main display
 * first, then the rest by left edge, with ties kept in the platform's order. It also checks that
 * indexes run densely from 0 and that names come from screens with a matching number, with a
 * position-numbered fallback. Other tests cover pixel sizes from the current mode or from points,
 * rotation, and failed or shrinking listings.
 */
#include "Displays.hpp"

#include "Platform/fake/FakeDisplayServices.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace Displays = helper::Displays;

using platform::DisplayMode;
using platform::DisplayRect;
using platform::FakeDisplay;
using platform::FakeDisplayServices;
using platform::Screen;

namespace {

// Without a mode, the pixel mode is the point size truncated, so these displays have one pixel per
// point.
FakeDisplay display(uint32_t id, double x, double y, double width = 1920, double height = 1080,
                    std::optional<DisplayMode> mode = std::nullopt, double rotation = 0) {
    if (!mode) mode = DisplayMode{int64_t(width), int64_t(height)};
    return {id, DisplayRect{{x, y}, {width, height}}, mode, rotation};
}

// Only id, name and primary are compared. The printer makes a failed comparison show readable
// values.
struct Summary {
    uint32_t id;
    std::string name;
    bool primary;
    bool operator==(const Summary&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Summary& s) {
    return out << "{" << s.id << " " << s.name << (s.primary ? " primary" : "") << "}";
}

// One layout: the displays in the platform's order, the main display's id, the named screens, and
// the expected list.
struct OrderCase {
    std::string what;
    std::vector<FakeDisplay> displays; // in the platform's order
    uint32_t mainDisplay;
    std::vector<Screen> screens;
    std::vector<Summary> expected;
};

class DisplayOrder : public testing::TestWithParam<OrderCase> {};

TEST_P(DisplayOrder, MainFirstThenLeftToRightWithDenseIndexes) {
    const auto& c = GetParam();
    FakeDisplayServices services;
    services.setDisplays(c.displays, c.mainDisplay);
    services.setScreens(c.screens);
    auto list = Displays::list(services);
    std::vector<Summary> got;
    for (size_t i = 0; i < list.size(); ++i) {
        // Indexes must equal the position in the list, with no gaps.
        EXPECT_EQ(list[i].index, int64_t(i));
        got.push_back({list[i].id, list[i].name, list[i].primary});
    }
    EXPECT_EQ(got, c.expected);
}

// Screen numbers match display ids, so A, B and C name displays 1, 2 and 3.
const std::vector<Screen> named{{1, "A"}, {2, "B"}, {3, "C"}};

// Worked orders: in "three in a row", main 1 comes first, then 2 at -1920 and 3 at 1920. When
// vertical position never matters, 3 at x 50 comes before 2 at x 100. With no main display
// present, nothing is primary and 6 at -10 comes before 5 at 10. A NaN left edge sorts after every
// number.
INSTANTIATE_TEST_SUITE_P(
    Layouts, DisplayOrder,
    testing::Values(OrderCase{"single", {display(1, 0, 0)}, 1, named, {{1, "A", true}}},
                    OrderCase{"main right of the other",
                              {display(1, 0, 0), display(2, -1920, 0)},
                              1,
                              named,
                              {{1, "A", true}, {2, "B", false}}},
                    OrderCase{"main listed second, right of the other",
                              {display(2, -1920, 0), display(1, 0, 0)},
                              1,
                              named,
                              {{1, "A", true}, {2, "B", false}}},
                    OrderCase{"three in a row",
                              {display(3, 1920, 0), display(1, 0, 0), display(2, -1920, 0)},
                              1,
                              named,
                              {{1, "A", true}, {2, "B", false}, {3, "C", false}}},
                    OrderCase{"stacked with the same left edge keep the platform's order",
                              {display(1, 0, 0), display(3, 1920, 1080), display(2, 1920, -1080)},
                              1,
                              named,
                              {{1, "A", true}, {3, "C", false}, {2, "B", false}}},
                    OrderCase{"vertical position never matters",
                              {display(1, 0, 0), display(2, 100, 5000), display(3, 50, -5000)},
                              1,
                              named,
                              {{1, "A", true}, {3, "C", false}, {2, "B", false}}},
                    OrderCase{"unnamed displays are numbered by position, not by identifier",
                              {display(1, 0, 0), display(77, 1920, 0), display(2, -1920, 0)},
                              1,
                              {{1, "A"}, {2, "B"}},
                              {{1, "A", true}, {2, "B", false}, {77, "디스플레이 3", false}}},
                    OrderCase{"screens without a number are skipped; the later of two names wins",
                              {display(1, 0, 0), display(2, 1920, 0)},
                              1,
                              {{std::nullopt, "X"}, {2, "first"}, {2, "second"}},
                              {{1, "디스플레이 1", true}, {2, "second", false}}},
                    OrderCase{"no main display among them",
                              {display(5, 10, 0), display(6, -10, 0)},
                              1,
                              {},
                              {{6, "디스플레이 1", false}, {5, "디스플레이 2", false}}},
                    OrderCase{
                        "a left edge that is not a number goes last",
                        {display(1, 0, 0), display(2, NAN, 0), display(3, 5, 0)},
                        1,
                        {},
                        {{1, "디스플레이 1", true}, {3, "디스플레이 2", false}, {2, "디스플레이 3", false}}}),
    [](const auto& info) {
        // Test names may hold only letters, digits and underscores, so "main right of the other"
        // becomes main_right_of_the_other.
        std::string name;
        for (char ch : info.param.what)
            name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
        return name;
    });

TEST(Displays, GeometryModeFallbackAndRotation) {
    FakeDisplayServices services;
    // Display 1 has a 2x mode. Displays 2 and 3 have no mode, fractional or extreme geometry, and
    // odd rotations.
    services.setDisplays({display(1, 0, 0, 1440, 900, DisplayMode{2880, 1800}, 0),
                          {2, DisplayRect{{-1280.7, -200.5}, {1280.9, 1024.6}}, std::nullopt, 90.9},
                          {3, DisplayRect{{5000, 0}, {NAN, 1e300}}, std::nullopt, -1e300}},
                         1);
    auto list = Displays::list(services);
    ASSERT_EQ(list.size(), 3u);

    EXPECT_EQ(list[0].x, 0);
    EXPECT_EQ(list[0].pointWidth, 1440);
    // Pixels come from the current mode, 2880 × 1800, not from the 1440-point width.
    EXPECT_EQ(list[0].pixelWidth, 2880);
    EXPECT_EQ(list[0].pixelHeight, 1800);
    EXPECT_EQ(list[0].rotation, 0);

    // No current mode: one pixel per point, truncated toward zero.
    EXPECT_EQ(list[1].x, -1280.7);
    EXPECT_EQ(list[1].y, -200.5);
    EXPECT_EQ(list[1].pointHeight, 1024.6);
    // 1280.9 and 1024.6 points give 1280 and 1024 pixels, a rotation of 90.9 gives 90, and x and y
    // keep their fractions.
    EXPECT_EQ(list[1].pixelWidth, 1280);
    EXPECT_EQ(list[1].pixelHeight, 1024);
    EXPECT_EQ(list[1].rotation, 90);

    // Values no display has do not break anything.
    EXPECT_EQ(list[2].pixelWidth, 0);
    EXPECT_EQ(list[2].pixelHeight, 0);
    EXPECT_EQ(list[2].rotation, 0);
}

// Each scripted answer is a status and an optional id list. The first answer serves the count call
// and the second the listing call. An empty script answers from the layout.
TEST(Displays, FailuresGiveAnEmptyListAndAShrunkListIsTaken) {
    using Answer = FakeDisplayServices::ListAnswer;
    struct Case {
        std::string what;
        std::vector<Answer> script;
        size_t expected;
    } cases[] = {
        {"no displays", {{0, std::vector<uint32_t>{}}}, 0},
        {"counting fails", {{1001, std::nullopt}}, 0},
        {"listing fails", {{0, std::nullopt}, {1001, std::nullopt}}, 0},
        {"a display went between the calls", {{0, std::nullopt}, {0, std::vector<uint32_t>{2}}}, 1},
        {"as laid out", {}, 2},
    };
    for (const auto& c : cases) {
        FakeDisplayServices services;
        // Every case starts from the same two displays, with 1 as the main display.
        services.setDisplays({display(1, 0, 0), display(2, 1920, 0)}, 1);
        services.scriptList(c.script);
        auto list = Displays::list(services);
        EXPECT_EQ(list.size(), c.expected) << c.what;
        if (c.what == "a display went between the calls" && !list.empty()) {
            // Only display 2 survives, and it is not primary because main display 1 is gone.
            EXPECT_EQ(list[0].id, 2u);
            EXPECT_FALSE(list[0].primary);
        }
    }
}

} // namespace
