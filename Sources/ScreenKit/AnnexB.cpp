#include "ScreenKit/AnnexB.hpp"

#include <limits>

namespace screenkit {

namespace AnnexB {

namespace {

void append(Bytes& out, const uint8_t* bytes, size_t count) {
    // The buffer is reserved up front, so this is one copy and no reallocation.
    out.insert(out.end(), bytes, bytes + count);
}

void appendStartCode(Bytes& out) { append(out, startCode.data(), startCode.size()); }

// Big-endian length at `at`; false when it cannot be a usable length (it would not fit the
// signed 64-bit accumulator, which also means it runs past any buffer).
bool readLength(const uint8_t* at, size_t lengthSize, uint64_t& length) {
    constexpr uint64_t limit = uint64_t(std::numeric_limits<int64_t>::max());
    uint64_t value = 0;
    for (size_t i = 0; i < lengthSize; ++i) {
        if (value > (limit >> 8)) return false;
        value = (value << 8) | at[i];
    }
    length = value;
    return true;
}

template <class Sets>
Bytes convert(std::span<const uint8_t> data, int64_t lengthSize, const Sets& parameterSets) {
    size_t capacity = data.size() + 16;
    for (const auto& set : parameterSets)
        capacity += set.size() + startCode.size();

    Bytes out;
    out.reserve(capacity);
    for (const auto& set : parameterSets) {
        appendStartCode(out);
        append(out, set.data(), set.size());
    }

    if (lengthSize <= 0 || uint64_t(lengthSize) > data.size()) return out;
    const size_t fieldSize = size_t(lengthSize);
    const uint8_t* bytes = data.data();
    const size_t size = data.size();

    size_t p = 0;
    for (;;) {
        uint64_t length = 0;
        if (!readLength(bytes + p, fieldSize, length) || length == 0) break;
        // p + fieldSize <= size holds here, so the remaining count cannot wrap.
        const size_t unit = p + fieldSize;
        if (length > size - unit) break;
        appendStartCode(out);
        append(out, bytes + unit, size_t(length));
        p = unit + size_t(length);
        if (size - p < fieldSize) break;
    }
    return out;
}

} // namespace

Bytes fromAVCC(std::span<const uint8_t> data, int64_t lengthSize,
               std::span<const std::span<const uint8_t>> parameterSets) {
    return convert(data, lengthSize, parameterSets);
}

Bytes fromAVCC(std::span<const uint8_t> data, int64_t lengthSize, const std::vector<Bytes>& parameterSets) {
    return convert(data, lengthSize, parameterSets);
}

std::vector<uint8_t> nalTypes(std::span<const uint8_t> data) {
    std::vector<uint8_t> types;
    if (data.size() < 4) return types;
    size_t i = 0;
    while (i + 3 < data.size()) {
        if (data[i] == 0x00 && data[i + 1] == 0x00 && data[i + 2] == 0x01) {
            types.push_back(data[i + 3] & 0x1F);
            i += 3;
        } else {
            ++i;
        }
    }
    return types;
}

} // namespace AnnexB

} // namespace screenkit
