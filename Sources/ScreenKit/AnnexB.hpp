#pragma once
// The encoder hands over each picture as length-prefixed NAL units (AVCC) with the parameter
// sets kept apart; the viewer wants a self-contained start-code byte stream (Annex B) with
// the parameter sets in front of every key frame.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace screenkit {

namespace AnnexB {

using Bytes = std::vector<uint8_t>;

// Written in front of every parameter set and NAL unit; never the three-byte form.
inline constexpr std::array<uint8_t, 4> startCode{0x00, 0x00, 0x00, 0x01};

// One access unit from AVCC to Annex B: each parameter set in the order given, then every
// NAL unit of `data`, each behind a start code. NAL contents are copied unchanged. The
// conversion stops silently at a zero length, a length running past the end, or a tail too
// short for a length field, keeping what came before; a `lengthSize` of 0 or below (or
// longer than `data`) converts no unit.
Bytes fromAVCC(std::span<const uint8_t> data, int64_t lengthSize,
               std::span<const std::span<const uint8_t>> parameterSets = {});
Bytes fromAVCC(std::span<const uint8_t> data, int64_t lengthSize, const std::vector<Bytes>& parameterSets);

// The NAL unit types (0-31) behind every three-byte start code 00 00 01, in order; a
// four-byte start code is found as its last three bytes.
std::vector<uint8_t> nalTypes(std::span<const uint8_t> data);

} // namespace AnnexB

} // namespace screenkit
