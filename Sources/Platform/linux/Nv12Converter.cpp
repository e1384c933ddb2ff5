#include "Platform/linux/Nv12Converter.hpp"

#include <libyuv/scale_argb.h>

#include <algorithm>
#include <cstring>

#if defined(__SSE2__)
#include <immintrin.h>
#endif

namespace platform::x11 {

namespace {

// libyuv converts to NV12 with the BT.601 matrix only, so the BT.709 conversion is ours.
// Fixed point: a term is (sample x coefficient) >> 8 with the coefficients in 1/65536,
// which is exactly what SSE2's unsigned high multiply gives for a sample shifted into the
// high byte; the sums are 8.8 fixed-point values in 16 bits. The scalar code below does
// the same arithmetic, so every path gives identical bytes.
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

// 16 pixels of two rows at a time, from column `x` on: 16 luma bytes per row and 8 Cb/Cr
// pairs. Returns the first column left over.
int convertSse2(const uint8_t* above, const uint8_t* below, int x, int width, uint8_t* lumaAbove,
                uint8_t* lumaBelow, uint8_t* chroma) {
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
    return x;
}

#if defined(__x86_64__) || defined(__i386__)
#define VIVODO_NV12_AVX2 1
// Compiled for AVX2 on their own, so the rest of the program still runs on processors
// without it; they are only called once the processor has said it has AVX2.
#define AVX2 __attribute__((target("avx2")))

namespace avx2 {

// 256-bit registers work as two 128-bit lanes: shuffles, unpacks and packs stay within a
// lane. Below, each lane of a load holds 4 pixels, and everything is arranged in 4-pixel
// (or 2-block) groups that the final store puts back in order.

// Eight pixels with their bytes regrouped per lane: 4 blue, 4 green, 4 red, 4 zero.
AVX2 inline __m256i planar(const uint8_t* pixels) {
    const __m256i order = _mm256_setr_epi8(0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, -1, -1, -1, -1, //
                                           0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, -1, -1, -1, -1);
    return _mm256_shuffle_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(pixels)), order);
}

// Samples shifted into the high byte, times a coefficient: (sample x coefficient) >> 8.
AVX2 inline __m256i highTerm(__m256i highSamples, uint16_t coefficient) {
    return _mm256_mulhi_epu16(highSamples, _mm256_set1_epi16(static_cast<short>(coefficient)));
}

// The luma of 16 pixels (two planar() groups), 16 bits each.
AVX2 inline __m256i luma16(__m256i first, __m256i second) {
    const __m256i zero = _mm256_setzero_si256();
    __m256i blueGreen = _mm256_unpacklo_epi32(first, second), red = _mm256_unpackhi_epi32(first, second);
    __m256i sum = _mm256_add_epi16(_mm256_add_epi16(highTerm(_mm256_unpacklo_epi8(zero, blueGreen), yB),
                                                    highTerm(_mm256_unpackhi_epi8(zero, blueGreen), yG)),
                                   _mm256_add_epi16(highTerm(_mm256_unpacklo_epi8(zero, red), yR),
                                                    _mm256_set1_epi16(static_cast<short>(yOffset))));
    return _mm256_srli_epi16(sum, 8);
}

// Sums of adjacent bytes, times 64, 16 bits each.
AVX2 inline __m256i pairSums64(__m256i samples) {
    return _mm256_maddubs_epi16(samples, _mm256_set1_epi8(64));
}

// Sums of horizontal pairs of samples from the planar() groups of two rows, times 64 (the
// sum of four samples, up to 1020, shifted left by 6 as sumTerm() wants it): 4 blue and 4
// green sums per lane in `blueGreen`, 4 red sums (and 4 zeros) in `red`. Exact: each pair
// sum is at most 510 x 64, within maddubs' signed 16 bits.
AVX2 inline void blockSums(__m256i above0, __m256i above1, __m256i below0, __m256i below1, __m256i& blueGreen,
                           __m256i& red) {
    blueGreen = _mm256_add_epi16(pairSums64(_mm256_unpacklo_epi32(above0, above1)),
                                 pairSums64(_mm256_unpacklo_epi32(below0, below1)));
    red = _mm256_add_epi16(pairSums64(_mm256_unpackhi_epi32(above0, above1)),
                           pairSums64(_mm256_unpackhi_epi32(below0, below1)));
}

// sumTerm() of sums already shifted.
AVX2 inline __m256i sumTerm(__m256i sums64, uint16_t coefficient) {
    return _mm256_mulhi_epu16(sums64, _mm256_set1_epi16(static_cast<short>(coefficient)));
}

// 32 pixels of two rows at a time, from column `x` on; the same arithmetic as
// convertSse2(), byte for byte. Returns the first column left over.
AVX2 int convert(const uint8_t* above, const uint8_t* below, int x, int width, uint8_t* lumaAbove,
                 uint8_t* lumaBelow, uint8_t* chroma) {
    // Each 32-bit group of the packed results is 4 luma bytes or 2 Cb/Cr pairs; lane 0 holds
    // the even groups, lane 1 the odd ones.
    const __m256i inOrder = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
    for (; x + 32 <= width; x += 32) {
        __m256i a[4], b[4]; // planar groups of 8 pixels, above and below
        for (int i = 0; i < 4; ++i) {
            a[i] = planar(above + 4 * (x + 8 * i));
            b[i] = planar(below + 4 * (x + 8 * i));
        }
        __m256i luma = _mm256_packus_epi16(luma16(a[0], a[1]), luma16(a[2], a[3]));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(lumaAbove + x),
                            _mm256_permutevar8x32_epi32(luma, inOrder));
        if (lumaBelow) {
            luma = _mm256_packus_epi16(luma16(b[0], b[1]), luma16(b[2], b[3]));
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(lumaBelow + x),
                                _mm256_permutevar8x32_epi32(luma, inOrder));
        }
        __m256i blueGreen[2], red[2];
        blockSums(a[0], a[1], b[0], b[1], blueGreen[0], red[0]);
        blockSums(a[2], a[3], b[2], b[3], blueGreen[1], red[1]);
        __m256i sb = _mm256_unpacklo_epi64(blueGreen[0], blueGreen[1]);
        __m256i sg = _mm256_unpackhi_epi64(blueGreen[0], blueGreen[1]);
        __m256i sr = _mm256_unpacklo_epi64(red[0], red[1]);
        const __m256i offset = _mm256_set1_epi16(static_cast<short>(cOffset));
        __m256i cb = _mm256_sub_epi16(_mm256_add_epi16(offset, sumTerm(sb, cbB)),
                                      _mm256_add_epi16(sumTerm(sg, cbG), sumTerm(sr, cbR)));
        __m256i cr = _mm256_sub_epi16(_mm256_add_epi16(offset, sumTerm(sr, crR)),
                                      _mm256_add_epi16(sumTerm(sg, crG), sumTerm(sb, crB)));
        __m256i pairs =
            _mm256_or_si256(_mm256_srli_epi16(cb, 8), _mm256_and_si256(cr, _mm256_set1_epi16(-256)));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(chroma + x),
                            _mm256_permutevar8x32_epi32(pairs, inOrder));
    }
    return x;
}

} // namespace avx2
#undef AVX2
#endif
#endif

Nv12Path widest() {
#if defined(VIVODO_NV12_AVX2)
    if (__builtin_cpu_supports("avx2")) return Nv12Path::avx2;
#endif
#if defined(__SSE2__)
    return Nv12Path::sse2;
#else
    return Nv12Path::scalar;
#endif
}

void convertRowPair([[maybe_unused]] Nv12Path path, const uint8_t* above, const uint8_t* below, int width,
                    uint8_t* lumaAbove, uint8_t* lumaBelow, uint8_t* chroma) {
    int x = 0;
#if defined(VIVODO_NV12_AVX2)
    if (path == Nv12Path::avx2) x = avx2::convert(above, below, x, width, lumaAbove, lumaBelow, chroma);
#endif
#if defined(__SSE2__)
    if (path != Nv12Path::scalar) x = convertSse2(above, below, x, width, lumaAbove, lumaBelow, chroma);
#endif
    convertTail(above, below, x, width, lumaAbove, lumaBelow, chroma);
}

} // namespace

Nv12Path widestNv12Path() {
    static const Nv12Path path = widest();
    return path;
}

void bgraToNv12Bt709(const uint8_t* bgra, int bgraStride, int width, int height, uint8_t* luma,
                     int lumaStride, uint8_t* chroma, int chromaStride, Nv12Path path) {
    if (path > widestNv12Path()) path = widestNv12Path();
    for (int y = 0; y < height; y += 2) {
        const uint8_t* above = bgra + static_cast<ptrdiff_t>(y) * bgraStride;
        const bool pair = y + 1 < height;
        const uint8_t* below = pair ? above + bgraStride : above;
        uint8_t* lumaAbove = luma + static_cast<ptrdiff_t>(y) * lumaStride;
        convertRowPair(path, above, below, width, lumaAbove, pair ? lumaAbove + lumaStride : nullptr,
                       chroma + static_cast<ptrdiff_t>(y / 2) * chromaStride);
    }
}

void bgraToNv12Bt709(const uint8_t* bgra, int bgraStride, int width, int height, uint8_t* luma,
                     int lumaStride, uint8_t* chroma, int chromaStride) {
    bgraToNv12Bt709(bgra, bgraStride, width, height, luma, lumaStride, chroma, chromaStride,
                    widestNv12Path());
}

bool Nv12Converter::convertChanged(const uint8_t* bgra, int bgraStride, int width, int height,
                                   PixelBuffer& buffer, PixelBuffer& previous,
                                   const std::vector<PictureChanges::Rect>& changed) {
    if (previous.lockBaseAddress(LockFlags::readOnly) != 0) return false;
    const uint8_t* lumaBefore = previous.baseAddress(0);
    const uint8_t* chromaBefore = previous.baseAddress(1);
    uint8_t* luma = buffer.baseAddress(0);
    uint8_t* chroma = buffer.baseAddress(1);
    const ptrdiff_t lumaStride = buffer.bytesPerRow(0), chromaStride = buffer.bytesPerRow(1);
    const bool usable = lumaBefore && chromaBefore && luma && chroma && previous.width() == width &&
                        previous.height() == height && previous.bytesPerRow(0) == lumaStride &&
                        previous.bytesPerRow(1) == chromaStride;
    if (usable) {
        // Row pair by row pair (one chroma row each): the changed columns are converted,
        // widened to even columns so each chroma pair comes from its whole block, and the
        // columns between them are the previous picture's bytes.
        for (int y = 0; y < height; y += 2) {
            spans_.clear();
            for (const auto& r : changed)
                if (r.y < y + 2 && r.y + r.height > y && r.width > 0) {
                    const int left = std::max(r.x, 0) & ~1;
                    const int right = std::min(r.x + r.width + (r.x + r.width) % 2, width);
                    if (left < right) spans_.emplace_back(left, right);
                }
            std::sort(spans_.begin(), spans_.end());
            const int rows = std::min(2, height - y);
            auto copy = [&](int from, int to) {
                if (from >= to) return;
                for (int row = y; row < y + rows; ++row)
                    std::memcpy(luma + row * lumaStride + from, lumaBefore + row * lumaStride + from,
                                static_cast<size_t>(to - from));
                const ptrdiff_t chromaRow = (y / 2) * chromaStride;
                // Chroma pairs start at even columns: `from` is even, `to` is even or the edge.
                const int chromaTo = std::min(to + to % 2, width + width % 2);
                std::memcpy(chroma + chromaRow + from, chromaBefore + chromaRow + from,
                            static_cast<size_t>(chromaTo - from));
            };
            int done = 0;
            for (auto [left, right] : spans_) {
                if (right <= done) continue;
                left = std::max(left, done);
                copy(done, left);
                bgraToNv12Bt709(bgra + static_cast<ptrdiff_t>(y) * bgraStride +
                                    static_cast<ptrdiff_t>(left) * 4,
                                bgraStride, right - left, rows, luma + y * lumaStride + left,
                                static_cast<int>(lumaStride), chroma + (y / 2) * chromaStride + left,
                                static_cast<int>(chromaStride));
                done = right;
            }
            copy(done, width);
        }
    }
    previous.unlockBaseAddress(LockFlags::readOnly);
    return usable;
}

bool Nv12Converter::convert(const uint8_t* bgra, int bgraStride, int width, int height, PixelBuffer& buffer,
                            PixelBuffer* previous, const std::vector<PictureChanges::Rect>* changed) {
    if (!bgra || width <= 0 || height <= 0) return false;
    if (buffer.pixelFormat() != pixelFormat420v || buffer.lockBaseAddress(LockFlags::readWrite) != 0)
        return false;
    if (previous && changed && previous != &buffer && buffer.width() == width && buffer.height() == height &&
        convertChanged(bgra, bgraStride, width, height, buffer, *previous, *changed)) {
        buffer.unlockBaseAddress(LockFlags::readWrite);
        return true;
    }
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
