// Length-prefixed NAL units to Annex B. Every unit the input holds up to the first bad
// length comes out behind a start code, unchanged and in order, and nothing else does.
#include "ScreenKit/AnnexB.hpp"

#include <cstdlib>
#include <cstring>

namespace AnnexB = screenkit::AnnexB;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const int64_t lengthSize = int64_t(data[0] % 5); // 0 converts nothing
    const std::span<const uint8_t> avcc(data + 1, size - 1);
    const AnnexB::Bytes out = AnnexB::fromAVCC(avcc, lengthSize);

    AnnexB::Bytes expected;
    if (lengthSize > 0) {
        size_t at = 0;
        while (at + size_t(lengthSize) <= avcc.size()) {
            uint64_t length = 0;
            for (int64_t i = 0; i < lengthSize; ++i)
                length = (length << 8) | avcc[at + size_t(i)];
            at += size_t(lengthSize);
            if (length == 0 || length > avcc.size() - at) break;
            expected.insert(expected.end(), AnnexB::startCode.begin(), AnnexB::startCode.end());
            expected.insert(expected.end(), avcc.begin() + std::ptrdiff_t(at),
                            avcc.begin() + std::ptrdiff_t(at + length));
            at += length;
        }
    }
    if (out != expected) std::abort();
    (void)AnnexB::nalTypes(out);
    return 0;
}
