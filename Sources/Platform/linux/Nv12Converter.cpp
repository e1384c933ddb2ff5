#include "Platform/linux/Nv12Converter.hpp"

#include <libyuv/scale_argb.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace platform::x11 {

namespace {

// libyuv converts to NV12 with the BT.601 matrix only, so the BT.709 conversion is ours.
// Fixed point: a term is (sample x coefficient) >> 8 with the coefficients in 1/65536,
// which is exactly what SSE2's unsigned high multiply gives for a sample shifted into the
// high byte; the sums are 8.8 fixed-point values in 16 bits. The scalar code below does
// the same arithmetic, so both paths give identical bytes.
constexpr uint16_t yR = 11966, yG = 40254, yB = 4064; // 219/255 x (0.2126, 0.7152, 0.0722)
constexpr uint16_t yOffset = 16 * 256 + 128;          // 16, plus a half for rounding
// 224/255 x the colour-difference rows; each row sums to zero so grey stays at 128.
constexpr uint16_t cbR = 6596, cbG = 22188, cbB = 28784;
constexpr uint16_t crR = 28784, crG = 26145, crB = 2639;
constexpr uint16_t cOffset = 128 * 256 + 128;

inline uint8_t lumaOf(unsigned b, unsigned g, unsigned r) {
    return static_cast<uint8_t>((((b * yB) >> 8) + ((g * yG) >> 8) + ((r * yR) >> 8) + yOffset) >> 8);
}

// From the sums of four samples of each colour (a block's mean times four).
inline uint8_t cbOf(unsigned sb, unsigned sg, unsigned sr) {
    unsigned v = cOffset + ((sb * cbB) >> 10) - ((sg * cbG) >> 10) - ((sr * cbR) >> 10);
    return static_cast<uint8_t>((v & 0xffff) >> 8);
}
inline uint8_t crOf(unsigned sb, unsigned sg, unsigned sr) {
    unsigned v = cOffset + ((sr * crR) >> 10) - ((sg * crG) >> 10) - ((sb * crB) >> 10);
    return static_cast<uint8_t>((v & 0xffff) >> 8);
}

// Columns [from, width) of one pair of rows (`below` may be the same row at an odd bottom
// edge).
void convertTail(const uint8_t* above, const uint8_t* below, int from, int width, uint8_t* lumaAbove,
                 uint8_t* lumaBelow, uint8_t* chroma) {
    for (int x = from; x < width; x += 2) {
        const int x1 = x + 1 < width ? x + 1 : x;
        const uint8_t* p[4] = {above + 4 * x, above + 4 * x1, below + 4 * x, below + 4 * x1};
        lumaAbove[x] = lumaOf(p[0][0], p[0][1], p[0][2]);
        if (x1 != x) lumaAbove[x1] = lumaOf(p[1][0], p[1][1], p[1][2]);
        if (lumaBelow) {
            lumaBelow[x] = lumaOf(p[2][0], p[2][1], p[2][2]);
            if (x1 != x) lumaBelow[x1] = lumaOf(p[3][0], p[3][1], p[3][2]);
        }
        unsigned sb = 0, sg = 0, sr = 0;
        for (const uint8_t* q : p) {
            sb += q[0];
            sg += q[1];
            sr += q[2];
        }
        chroma[x] = cbOf(sb, sg, sr);
        chroma[x + 1] = crOf(sb, sg, sr);
    }
}

#if defined(__SSE2__)
// Eight pixels into their blue, green and red samples, 16 bits each.
inline void split(const uint8_t* pixels, __m128i& b, __m128i& g, __m128i& r) {
    const __m128i low = _mm_set1_epi32(0xff);
    __m128i p0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pixels));
    __m128i p1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pixels + 16));
    b = _mm_packs_epi32(_mm_and_si128(p0, low), _mm_and_si128(p1, low));
    g = _mm_packs_epi32(_mm_and_si128(_mm_srli_epi32(p0, 8), low), _mm_and_si128(_mm_srli_epi32(p1, 8), low));
    r = _mm_packs_epi32(_mm_and_si128(_mm_srli_epi32(p0, 16), low),
                        _mm_and_si128(_mm_srli_epi32(p1, 16), low));
}

inline __m128i term(__m128i samples, uint16_t coefficient) {
    return _mm_mulhi_epu16(_mm_slli_epi16(samples, 8), _mm_set1_epi16(static_cast<short>(coefficient)));
}

inline __m128i luma8(__m128i b, __m128i g, __m128i r) {
    __m128i sum = _mm_add_epi16(_mm_add_epi16(term(b, yB), term(g, yG)),
                                _mm_add_epi16(term(r, yR), _mm_set1_epi16(static_cast<short>(yOffset))));
    return _mm_srli_epi16(sum, 8);
}

// Sums of horizontal pairs of two rows' samples: 8 samples per row in, 4 sums out (as
// 32-bit lanes).
inline __m128i pairSums(__m128i above, __m128i below) {
    __m128i both = _mm_add_epi16(above, below);
    return _mm_add_epi32(_mm_and_si128(both, _mm_set1_epi32(0xffff)), _mm_srli_epi32(both, 16));
}

// A sum of four samples (up to 1020) times a coefficient, >> 10, as (sum << 6) high-multiplied.
inline __m128i sumTerm(__m128i sums, uint16_t coefficient) {
    return _mm_mulhi_epu16(_mm_slli_epi16(sums, 6), _mm_set1_epi16(static_cast<short>(coefficient)));
}

// 16 pixels of two rows at a time: 16 luma bytes per row and 8 Cb/Cr pairs.
void convertRowPair(const uint8_t* above, const uint8_t* below, int width, uint8_t* lumaAbove,
                    uint8_t* lumaBelow, uint8_t* chroma) {
    int x = 0;
    for (; x + 16 <= width; x += 16) {
        __m128i b[2][2], g[2][2], r[2][2]; // [row][half]
        for (int half = 0; half < 2; ++half) {
            split(above + 4 * (x + 8 * half), b[0][half], g[0][half], r[0][half]);
            split(below + 4 * (x + 8 * half), b[1][half], g[1][half], r[1][half]);
        }
        _mm_storeu_si128(
            reinterpret_cast<__m128i*>(lumaAbove + x),
            _mm_packus_epi16(luma8(b[0][0], g[0][0], r[0][0]), luma8(b[0][1], g[0][1], r[0][1])));
        if (lumaBelow)
            _mm_storeu_si128(
                reinterpret_cast<__m128i*>(lumaBelow + x),
                _mm_packus_epi16(luma8(b[1][0], g[1][0], r[1][0]), luma8(b[1][1], g[1][1], r[1][1])));
        __m128i sb = _mm_packs_epi32(pairSums(b[0][0], b[1][0]), pairSums(b[0][1], b[1][1]));
        __m128i sg = _mm_packs_epi32(pairSums(g[0][0], g[1][0]), pairSums(g[0][1], g[1][1]));
        __m128i sr = _mm_packs_epi32(pairSums(r[0][0], r[1][0]), pairSums(r[0][1], r[1][1]));
        const __m128i offset = _mm_set1_epi16(static_cast<short>(cOffset));
        __m128i cb = _mm_sub_epi16(_mm_add_epi16(offset, sumTerm(sb, cbB)),
                                   _mm_add_epi16(sumTerm(sg, cbG), sumTerm(sr, cbR)));
        __m128i cr = _mm_sub_epi16(_mm_add_epi16(offset, sumTerm(sr, crR)),
                                   _mm_add_epi16(sumTerm(sg, crG), sumTerm(sb, crB)));
        // Cb in the low byte, Cr in the high byte of each pair: NV12's interleaving.
        __m128i pairs = _mm_or_si128(_mm_srli_epi16(cb, 8), _mm_and_si128(cr, _mm_set1_epi16(-256)));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(chroma + x), pairs);
    }
    convertTail(above, below, x, width, lumaAbove, lumaBelow, chroma);
}
#else
void convertRowPair(const uint8_t* above, const uint8_t* below, int width, uint8_t* lumaAbove,
                    uint8_t* lumaBelow, uint8_t* chroma) {
    convertTail(above, below, 0, width, lumaAbove, lumaBelow, chroma);
}
#endif

} // namespace

void bgraToNv12Bt709(const uint8_t* bgra, int bgraStride, int width, int height, uint8_t* luma,
                     int lumaStride, uint8_t* chroma, int chromaStride) {
    for (int y = 0; y < height; y += 2) {
        const uint8_t* above = bgra + static_cast<ptrdiff_t>(y) * bgraStride;
        const bool pair = y + 1 < height;
        const uint8_t* below = pair ? above + bgraStride : above;
        uint8_t* lumaAbove = luma + static_cast<ptrdiff_t>(y) * lumaStride;
        convertRowPair(above, below, width, lumaAbove, pair ? lumaAbove + lumaStride : nullptr,
                       chroma + static_cast<ptrdiff_t>(y / 2) * chromaStride);
    }
}

bool Nv12Converter::convert(const uint8_t* bgra, int bgraStride, int width, int height, PixelBuffer& buffer) {
    if (!bgra || width <= 0 || height <= 0) return false;
    if (buffer.pixelFormat() != pixelFormat420v || buffer.lockBaseAddress(LockFlags::readWrite) != 0)
        return false;
    const int outWidth = static_cast<int>(buffer.width());
    const int outHeight = static_cast<int>(buffer.height());
    uint8_t* luma = buffer.baseAddress(0);
    uint8_t* chroma = buffer.baseAddress(1);
    bool done = false;
    if (luma && chroma && outWidth > 0 && outHeight > 0) {
        const uint8_t* source = bgra;
        int sourceStride = bgraStride;
        if (outWidth != width || outHeight != height) {
            // Box filtering: libyuv averages whole blocks where the ratio allows it (a
            // halving, the common 4K-to-1080p case) and filters bilinearly otherwise.
            sourceStride = outWidth * 4;
            scaled_.resize(static_cast<size_t>(sourceStride) * outHeight);
            done = libyuv::ARGBScale(bgra, bgraStride, width, height, scaled_.data(), sourceStride, outWidth,
                                     outHeight, libyuv::kFilterBox) == 0;
            source = scaled_.data();
        } else {
            done = true;
        }
        if (done)
            bgraToNv12Bt709(source, sourceStride, outWidth, outHeight, luma,
                            static_cast<int>(buffer.bytesPerRow(0)), chroma,
                            static_cast<int>(buffer.bytesPerRow(1)));
    }
    buffer.unlockBaseAddress(LockFlags::readWrite);
    return done;
}

} // namespace platform::x11
