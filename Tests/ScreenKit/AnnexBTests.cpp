/*
 * Tests fromAVCC, which turns length-prefixed units into start-code units with optional parameter
 * sets placed first, and nalTypes, which lists the header type of each unit after a start code.
 * The case table shows the rules for broken input: conversion stops at a zero length or a length
 * that runs past the end, and keeps what came before along with the parameter sets. A length size
 * of zero, a negative size or an impossible size gives only the parameter sets or nothing. A
 * seeded round trip and a random-byte loop check sizes and bounds.
 */
#include "ScreenKit/AnnexB.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace AnnexB = screenkit::AnnexB;

namespace {

using Bytes = AnnexB::Bytes;

// One conversion: input bytes, bytes per length field, parameter sets to put first, and the
// expected output.
struct ConversionCase {
    std::string name;
    Bytes data;
    int64_t lengthSize;
    std::vector<Bytes> parameterSets;
    Bytes expected;
};

// Their header bytes give types 7 and 8 in the listing tests, ahead of the slice's 5.
const Bytes sps{0x67, 0x42};
const Bytes pps{0x68, 0xCE};

// Each unit always gets a four-byte start code, whatever the length size. For example, two-byte
// lengths turn 0 2 65 88 into 0 0 0 1 65 88. One-byte lengths grow 12 input bytes into 30 output
// bytes. Empty data still yields the parameter sets, and an empty set still gets its start code.
TEST(AnnexB, ConvertsAccessUnits) {
    const std::vector<ConversionCase> cases = {
        {"one unit", {0, 0, 0, 2, 0x65, 0x88}, 4, {}, {0, 0, 0, 1, 0x65, 0x88}},
        {"parameter sets first",
         {0, 0, 0, 2, 0x65, 0x88},
         4,
         {sps, pps},
         {0, 0, 0, 1, 0x67, 0x42, 0, 0, 0, 1, 0x68, 0xCE, 0, 0, 0, 1, 0x65, 0x88}},
        {"two units",
         {0, 0, 0, 1, 0x41, 0, 0, 0, 2, 0x41, 0x9A},
         4,
         {},
         {0, 0, 0, 1, 0x41, 0, 0, 0, 1, 0x41, 0x9A}},
        {"two-byte lengths", {0, 2, 0x65, 0x88}, 2, {}, {0, 0, 0, 1, 0x65, 0x88}},
        {"one-byte lengths grow past the reserve",
         {1, 0x41, 1, 0x42, 1, 0x43, 1, 0x44, 1, 0x45, 1, 0x46},
         1,
         {},
         {0, 0, 0, 1, 0x41, 0, 0, 0, 1, 0x42, 0, 0, 0, 1, 0x43,
          0, 0, 0, 1, 0x44, 0, 0, 0, 1, 0x45, 0, 0, 0, 1, 0x46}},
        {"zero first length, no parameter sets", {0, 0, 0, 0, 0x65}, 4, {}, {}},
        {"zero first length keeps parameter sets",
         {0, 0, 0, 0, 0x65},
         4,
         {sps, pps},
         {0, 0, 0, 1, 0x67, 0x42, 0, 0, 0, 1, 0x68, 0xCE}},
        {"length past the end", {0, 0, 0, 5, 0x65, 0x88}, 4, {sps}, {0, 0, 0, 1, 0x67, 0x42}},
        {"short tail dropped", {0, 0, 0, 1, 0x65, 0, 0}, 4, {}, {0, 0, 0, 1, 0x65}},
        {"zero length after a unit stops there",
         {0, 0, 0, 1, 0x65, 0, 0, 0, 0, 0, 0, 0, 1, 0x41},
         4,
         {},
         {0, 0, 0, 1, 0x65}},
        {"second unit past the end keeps the first",
         {0, 0, 0, 1, 0x65, 0, 0, 0, 9, 0x41},
         4,
         {},
         {0, 0, 0, 1, 0x65}},
        {"empty data", {}, 4, {sps, pps}, {0, 0, 0, 1, 0x67, 0x42, 0, 0, 0, 1, 0x68, 0xCE}},
        {"data shorter than a length field", {0, 0, 1}, 4, {}, {}},
        {"length size zero", {0, 0, 0, 2, 0x65, 0x88}, 0, {sps}, {0, 0, 0, 1, 0x67, 0x42}},
        {"negative length size", {0, 0, 0, 2, 0x65, 0x88}, -4, {}, {}},
        {"empty parameter set still gets a start code", {}, 4, {{}}, {0, 0, 0, 1}},
        {"all-ones eight-byte length", {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x65}, 8, {}, {}},
        {"huge length field", Bytes(20, 0xFF), 16, {}, {}},
        {"eight-byte length", {0, 0, 0, 0, 0, 0, 0, 1, 0x65}, 8, {}, {0, 0, 0, 1, 0x65}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(AnnexB::fromAVCC(c.data, c.lengthSize, c.parameterSets), c.expected) << c.name;
    }
}

// Parameter sets may also be passed as spans over bytes owned elsewhere, or left out entirely.
TEST(AnnexB, AcceptsParameterSetsAsViews) {
    const Bytes data{0, 0, 0, 2, 0x65, 0x88};
    const std::vector<std::span<const uint8_t>> sets{sps, pps};
    EXPECT_EQ(AnnexB::fromAVCC(data, 4, sets),
              (Bytes{0, 0, 0, 1, 0x67, 0x42, 0, 0, 0, 1, 0x68, 0xCE, 0, 0, 0, 1, 0x65, 0x88}));
    EXPECT_EQ(AnnexB::fromAVCC(data, 4), (Bytes{0, 0, 0, 1, 0x65, 0x88}));
}

// Both 00 00 01 and 00 00 00 01 count as a start. The type is the low five bits of the next byte,
// so 0xFF lists 31 and 0x65 lists 5. A start code at the very end has no header byte and lists
// nothing.
TEST(AnnexB, ListsNalTypes) {
    const Bytes keyFrame{0, 0, 0, 1, 0x67, 0x42, 0, 0, 0, 1, 0x68, 0xCE, 0, 0, 0, 1, 0x65, 0x88};
    const std::vector<std::pair<Bytes, std::vector<uint8_t>>> cases = {
        {keyFrame, {7, 8, 5}},
        {{0, 0, 1}, {}},
        {{}, {}},
        {{0, 0, 1, 0x65}, {5}},
        {{0, 0, 1, 0xFF}, {31}},
        {{0x41, 0, 0, 1}, {}}, // start code with no header byte after it
        {{0, 0, 0, 0, 1, 0x41, 0, 0, 1, 0x01}, {1, 1}},
    };
    for (const auto& [data, types] : cases)
        EXPECT_EQ(AnnexB::nalTypes(data), types);
}

TEST(AnnexB, RoundTripsEncoderOutput) {
    // Units built as an encoder would, converted and listed again.
    std::mt19937 random(7);
    Bytes avcc;
    std::vector<uint8_t> types;
    for (uint8_t type : {5, 1, 1, 6}) {
        // Each unit is 1 to 300 bytes: a header byte first, then payload bytes from 1 to 255, so
        // no zero byte can form a false start code.
        Bytes unit(1 + random() % 300);
        unit[0] = uint8_t(0x60 | type);
        // Keep the payload free of 00 00 01 so the listing sees only real starts.
        for (size_t i = 1; i < unit.size(); ++i)
            unit[i] = uint8_t(1 + random() % 255);
        // Big-endian four-byte length, as in the cases with length size 4.
        for (int shift = 24; shift >= 0; shift -= 8)
            avcc.push_back(uint8_t(unit.size() >> shift));
        avcc.insert(avcc.end(), unit.begin(), unit.end());
        types.push_back(type);
    }
    const Bytes out = AnnexB::fromAVCC(avcc, 4, std::vector<Bytes>{sps, pps});
    // Each four-byte length becomes a four-byte start code, so only the two parameter sets and
    // their two start codes (8 bytes) are added.
    EXPECT_EQ(out.size(), avcc.size() + sps.size() + pps.size() + 8);
    std::vector<uint8_t> expected{7, 8};
    expected.insert(expected.end(), types.begin(), types.end());
    EXPECT_EQ(AnnexB::nalTypes(out), expected);
}

// Runs 2000 random inputs of up to 63 bytes; failures come from the sanitizer or from the size
// bound.
TEST(AnnexB, GarbageNeverReadsOutOfBounds) {
    // Random bytes at every length and field size: the sanitizer build catches any stray
    // read, and the output can never hold more than the input plus one start code per unit.
    std::mt19937 random(11);
    for (int round = 0; round < 2000; ++round) {
        Bytes data(random() % 64);
        for (auto& b : data)
            b = uint8_t(random() % 4 == 0 ? random() : random() % 3);
        // Length sizes from -1 to 8, including the invalid ones.
        const int64_t lengthSize = int64_t(random() % 10) - 1;
        const Bytes out = AnnexB::fromAVCC(data, lengthSize);
        // Every byte could be a one-byte unit that gains a start code, which gives the factor of 4
        // (plus 4 for the worst case).
        EXPECT_LE(out.size(), data.size() * 4 + 4);
        (void)AnnexB::nalTypes(data);
    }
}

} // namespace
