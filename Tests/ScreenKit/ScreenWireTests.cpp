/*
 * Pins the byte layout of ScreenWire's writers: the 14-byte record header with little-endian
 * timestamp and length, the kind numbers 1 to 5, and JSON message payloads with sorted keys and
 * malformed UTF-8 replaced. It also checks the cursor payloads and that the clock reads in
 * microseconds.
 */
#include "ScreenKit/ScreenWire.hpp"

#include <gtest/gtest.h>

namespace ScreenWire = screenkit::ScreenWire;

namespace {

using ScreenWire::Bytes;

std::string text(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

TEST(ScreenWire, FrameBytes) {
    Bytes payload{'a', 'b', 'c', 'd', 'e'};
    // Kind video is 1, flags 3, timestamp 1 and length 5, each little-endian, followed by the
    // payload unchanged.
    Bytes expected{0x01, 0x03, 0x01, 0, 0, 0, 0, 0, 0, 0, 0x05, 0, 0, 0, 'a', 'b', 'c', 'd', 'e'};
    EXPECT_EQ(ScreenWire::frame(ScreenWire::Kind::video, 3, 1, payload), expected);

    Bytes empty = ScreenWire::frame(ScreenWire::Kind::screen, 0, 0x0102030405060708ULL, {});
    EXPECT_EQ(empty, (Bytes{0x03, 0, 0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01, 0, 0, 0, 0}));
    EXPECT_EQ(ScreenWire::headerSize, 14u);
}

TEST(ScreenWire, KindFromRaw) {
    EXPECT_FALSE(ScreenWire::kindFromRaw(0));
    EXPECT_FALSE(ScreenWire::kindFromRaw(6));
    for (uint8_t raw = 1; raw <= 5; ++raw)
        EXPECT_EQ(static_cast<uint8_t>(*ScreenWire::kindFromRaw(raw)), raw);
}

TEST(ScreenWire, JSONWriting) {
    EXPECT_EQ(text(ScreenWire::json(nlohmann::json::object())), "{}");
    EXPECT_EQ(
        text(ScreenWire::json({{"t", "error"}, {"message", "a/b 모니터"}, {"b", true}, {"n", 5}, {"u", 7u}})),
        R"({"b":true,"message":"a/b 모니터","n":5,"t":"error","u":7})");
    // Malformed UTF-8 from outside becomes U+FFFD, in values and keys alike.
    EXPECT_EQ(text(ScreenWire::json({{"name", std::string("BAD\xff\xfeNAME")}, {"k\xc3", 1}})),
              "{\"k\xef\xbf\xbd\":1,\"name\":\"BAD\xef\xbf\xbd\xef\xbf\xbdNAME\"}");
    Bytes record = ScreenWire::message(nlohmann::json::object(), 9);
    // An empty object is written as the two bytes "{}", so the record is 14 + 2 = 16 bytes, with
    // kind 5 and flags 0.
    EXPECT_EQ(record.size(), 16u);
    EXPECT_EQ(record[0], 5);
    EXPECT_EQ(record[1], 0);
}

TEST(ScreenWire, CursorPayloads) {
    // -1 is written in 32-bit two's complement as ff ff ff ff, then 2 as 02 00 00 00.
    EXPECT_EQ(ScreenWire::cursorPosition(-1, 2), (Bytes{0xff, 0xff, 0xff, 0xff, 0x02, 0, 0, 0}));
    Bytes pixels{1, 2, 3, 4, 5, 6, 7, 8};
    // The four leading arguments 2, 1, 0, 0 become 16-bit little-endian values, 8 bytes in all,
    // and the pixels follow as given.
    Bytes expected{0x02, 0, 0x01, 0, 0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8};
    EXPECT_EQ(ScreenWire::cursorShape(2, 1, 0, 0, pixels), expected);
}

TEST(ScreenWire, NowIsMicrosecondsSinceEpoch) {
    uint64_t now = ScreenWire::nowMicroseconds();
    EXPECT_GT(now, 1'600'000'000'000'000ULL); // after 2020
    EXPECT_LT(now, 4'000'000'000'000'000ULL);
}

} // namespace
