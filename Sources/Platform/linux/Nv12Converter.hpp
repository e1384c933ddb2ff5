#pragma once
// Screen pictures as the X server hands them out (32-bit B, G, R, unused, in memory order:
// libyuv's "ARGB") turned into the helper's one picture format: "420v" NV12 in video range
// with the BT.709 matrix, at the size of the buffer they go into.

#include "Platform/PixelBuffers.hpp"

#include <cstdint>
#include <vector>

namespace platform::x11 {

// BT.709, video range: Y' in 16...235, Cb/Cr in 16...240. Each Cb/Cr pair comes from the
// mean of its 2x2 block (of its 1x1, 2x1 or 1x2 block at an odd right or bottom edge).
// Luma is within one step of the exact value, chroma likewise.
void bgraToNv12Bt709(const uint8_t* bgra, int bgraStride, int width, int height, uint8_t* luma,
                     int lumaStride, uint8_t* chroma, int chromaStride);

// The instruction sets the conversion can use, narrowest first. Every one gives the same
// bytes; the conversion above uses the widest this processor has.
enum class Nv12Path { scalar, sse2, avx2 };
Nv12Path widestNv12Path();
// The conversion held to `path` (or to the widest there is, if narrower): for tests and
// benchmarks that hold the paths against each other.
void bgraToNv12Bt709(const uint8_t* bgra, int bgraStride, int width, int height, uint8_t* luma,
                     int lumaStride, uint8_t* chroma, int chromaStride, Nv12Path path);

class Nv12Converter {
  public:
    // Converts a `width` x `height` picture into `buffer`, scaling it to the buffer's size
    // first when the sizes differ. False when the buffer cannot be written.
    //
    // With `previous` (the conversion of the picture before, same size) and `changed` (where
    // the picture may differ from that one), only the changed rectangles are converted and
    // everything else is copied from `previous`: far less work while a small part moves.
    bool convert(const uint8_t* bgra, int bgraStride, int width, int height, PixelBuffer& buffer,
                 PixelBuffer* previous = nullptr, const std::vector<PictureChanges::Rect>* changed = nullptr);

  private:
    // The changed parts of an unscaled picture, the rest from `previous`.
    bool convertChanged(const uint8_t* bgra, int bgraStride, int width, int height, PixelBuffer& buffer,
                        PixelBuffer& previous, const std::vector<PictureChanges::Rect>& changed);

    std::vector<uint8_t> scaled_;            // the scaled picture, kept between calls
    std::vector<std::pair<int, int>> spans_; // column spans of one row pair, kept between calls
};

} // namespace platform::x11
