#pragma once
// Uncompressed pictures as capture and encoding pass them along, and pools that recycle
// them. The helper works in one format only: "420v", bi-planar 4:2:0 Y'CbCr in video range
// (NV12): plane 0 is luma, one byte per pixel; plane 1 holds interleaved Cb/Cr pairs at
// half the width and half the height. Rows may be padded, so every access goes through the
// plane's own bytes per row.
//
// A buffer is shared (std::shared_ptr): the source, the controller (which keeps the last
// picture) and the encoder each hold it while they need it, and a pooled buffer goes back
// to its pool when the last holder lets go. Its bytes are reachable only between
// lockBaseAddress and unlockBaseAddress.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace platform {

// The four-character code '420v'.
inline constexpr uint32_t pixelFormat420v = 0x34323076; // 875704438

enum class LockFlags { readWrite, readOnly };

// Where a picture differs from the one its source handed out before it. A capture that
// knows (X11 damage) attaches it, so an encoder can leave everything else alone instead
// of searching a still screen for changes; the numbers let the encoder check that the
// picture it last encoded is the one the rectangles were measured against.
struct PictureChanges {
    struct Rect {
        int x = 0, y = 0, width = 0, height = 0; // in the buffer's pixels
        bool operator==(const Rect&) const = default;
    };
    uint64_t picture = 0;  // this picture, numbered across the process (0: no number)
    uint64_t previous = 0; // the picture the rectangles compare against (0: not known)
    std::vector<Rect> rectangles;
};

class PixelBuffer {
  public:
    virtual ~PixelBuffer() = default;
    virtual uint32_t pixelFormat() const = 0;
    virtual int64_t width() const = 0;
    virtual int64_t height() const = 0;
    virtual size_t planeCount() const = 0;
    // Geometry of one plane, in that plane's samples (a Cb/Cr pair counts as one); 0 for a
    // plane the buffer does not have.
    virtual int64_t planeWidth(size_t plane) const = 0;
    virtual int64_t planeHeight(size_t plane) const = 0;
    virtual int64_t bytesPerRow(size_t plane) const = 0;
    // The first byte of the plane while the buffer is locked; null when it is not locked
    // or has no such plane.
    virtual uint8_t* baseAddress(size_t plane) = 0;
    // Locks nest: the bytes stay reachable until every lock has been undone. 0 on
    // success, the platform's error code otherwise.
    virtual int32_t lockBaseAddress(LockFlags flags) = 0;
    virtual int32_t unlockBaseAddress(LockFlags flags) = 0;

    // The change attachment: set by the source before it hands the buffer on, read by
    // whoever receives it (the hand-over orders the two). A pool clears it on reuse.
    void setChanges(std::shared_ptr<const PictureChanges> changes) { changes_ = std::move(changes); }
    const std::shared_ptr<const PictureChanges>& changes() const { return changes_; }

  private:
    std::shared_ptr<const PictureChanges> changes_;
};

struct PixelBufferAttributes {
    uint32_t pixelFormat = pixelFormat420v;
    int64_t width = 0;
    int64_t height = 0;
};

// Hands out buffers of one format and size, reusing those that came back.
class PixelBufferPool {
  public:
    virtual ~PixelBufferPool() = default;
    virtual const PixelBufferAttributes& attributes() const = 0;
    // A buffer of the pool's size; null when none can be had.
    virtual std::shared_ptr<PixelBuffer> createPixelBuffer() = 0;
};

class PixelBuffers {
  public:
    virtual ~PixelBuffers() = default;
    // Null when the attributes describe no buffer this facility can make (another pixel
    // format, a size that is not positive or too large).
    virtual std::shared_ptr<PixelBufferPool> createPool(const PixelBufferAttributes& attributes) = 0;
    virtual std::shared_ptr<PixelBuffer> createPixelBuffer(const PixelBufferAttributes& attributes) = 0;
};

// A fresh number for PictureChanges::picture, never 0 and never repeated in this process.
uint64_t newPictureNumber();

// Buffers in ordinary process memory, rows padded to 64 bytes. Every backend uses them:
// X11 capture converts into them, the x264 session reads them in place.
std::shared_ptr<PixelBuffers> makeMemoryPixelBuffers();

} // namespace platform
