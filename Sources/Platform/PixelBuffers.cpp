/*
 * Implements PixelBuffers in ordinary memory. Each buffer is one aligned allocation holding the
 * luma plane followed by the interleaved chroma plane, with rows padded to 64 bytes. A pool parks
 * returned buffers in a shared free list and hands out the most recently returned one first; each
 * pooled buffer's shared_ptr deleter puts it back on that list. Requests with another pixel
 * format, or with sides outside 1 to 16384, get null before anything is allocated.
 */
#include "Platform/PixelBuffers.hpp"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

namespace platform {

namespace {

// What the platform answers for a lock or unlock it cannot do.
constexpr int32_t invalidArgument = -6661;
// Larger than any display we stream; keeps the size arithmetic far from overflow.
constexpr int64_t maxSide = 16384;
constexpr int64_t rowAlignment = 64;

// Rounds up to a multiple of 64: 1366 becomes 1408, and 1920 stays 1920.
int64_t aligned(int64_t n) { return (n + rowAlignment - 1) / rowAlignment * rowAlignment; }

bool describable(const PixelBufferAttributes& a) {
    return a.pixelFormat == pixelFormat420v && a.width > 0 && a.height > 0 && a.width <= maxSide &&
           a.height <= maxSide;
}

class MemoryPixelBuffer final : public PixelBuffer {
  public:
    // Chroma sides round up so that odd sizes keep their last sample. Example: 1366 by 768 gives
    // luma rows of 1408 bytes, and a chroma plane of 683 pairs by 384 rows with rows of
    // aligned(1366) = 1408 bytes, for 1,622,016 bytes in all.
    explicit MemoryPixelBuffer(const PixelBufferAttributes& a)
        : width_(a.width), height_(a.height), chromaWidth_((a.width + 1) / 2),
          chromaHeight_((a.height + 1) / 2), lumaRow_(aligned(width_)),
          chromaRow_(aligned(chromaWidth_ * 2)) {
        size_t lumaSize = static_cast<size_t>(lumaRow_ * height_);
        size_t total = lumaSize + static_cast<size_t>(chromaRow_ * chromaHeight_);
        // Every row length is a multiple of 64, so the total is as well, which aligned_alloc
        // expects. A failed allocation leaves bytes_ null, and allocated() reports it.
        bytes_ = static_cast<uint8_t*>(std::aligned_alloc(rowAlignment, total));
        if (bytes_) {
            // Black, so a picture nobody painted is still a valid one.
            std::memset(bytes_, 16, lumaSize);
            std::memset(bytes_ + lumaSize, 128, total - lumaSize);
        }
        chroma_ = bytes_ ? bytes_ + lumaSize : nullptr;
    }
    ~MemoryPixelBuffer() override { std::free(bytes_); }

    bool allocated() const { return bytes_ != nullptr; }

    uint32_t pixelFormat() const override { return pixelFormat420v; }
    int64_t width() const override { return width_; }
    int64_t height() const override { return height_; }
    size_t planeCount() const override { return 2; }
    int64_t planeWidth(size_t plane) const override {
        return plane == 0 ? width_ : plane == 1 ? chromaWidth_ : 0;
    }
    int64_t planeHeight(size_t plane) const override {
        return plane == 0 ? height_ : plane == 1 ? chromaHeight_ : 0;
    }
    int64_t bytesPerRow(size_t plane) const override {
        return plane == 0 ? lumaRow_ : plane == 1 ? chromaRow_ : 0;
    }
    uint8_t* baseAddress(size_t plane) override {
        if (locks_.load(std::memory_order_acquire) <= 0) return nullptr;
        return plane == 0 ? bytes_ : plane == 1 ? chroma_ : nullptr;
    }
    // Always succeeds, and the flags make no difference here.
    int32_t lockBaseAddress(LockFlags) override {
        locks_.fetch_add(1, std::memory_order_acq_rel);
        return 0;
    }
    // Decrements only while the count is positive. compare_exchange_weak reloads current when it
    // fails and the loop retries, so an unlock with no lock held answers invalidArgument instead
    // of driving the count negative.
    int32_t unlockBaseAddress(LockFlags) override {
        int current = locks_.load(std::memory_order_acquire);
        while (current > 0)
            if (locks_.compare_exchange_weak(current, current - 1, std::memory_order_acq_rel)) return 0;
        return invalidArgument;
    }

  private:
    int64_t width_, height_, chromaWidth_, chromaHeight_, lumaRow_, chromaRow_;
    uint8_t* bytes_ = nullptr;
    uint8_t* chroma_ = nullptr;
    std::atomic<int> locks_{0};
};

// The free list outlives the pool object while buffers are out, so a buffer released
// after its pool simply frees itself.
struct FreeList {
    std::mutex mutex;
    std::vector<std::unique_ptr<MemoryPixelBuffer>> buffers;
    bool open = true;
};

class MemoryPixelBufferPool final : public PixelBufferPool {
  public:
    explicit MemoryPixelBufferPool(const PixelBufferAttributes& a) : attributes_(a) {}
    // Closing the list makes buffers still in use free themselves when released, instead of being
    // parked for a pool that no longer exists.
    ~MemoryPixelBufferPool() override {
        std::lock_guard guard(free_->mutex);
        free_->open = false;
        free_->buffers.clear();
    }

    const PixelBufferAttributes& attributes() const override { return attributes_; }

    std::shared_ptr<PixelBuffer> createPixelBuffer() override {
        std::unique_ptr<MemoryPixelBuffer> buffer;
        {
            std::lock_guard guard(free_->mutex);
            // Takes the most recently returned buffer. The lock is dropped before any new
            // allocation, so allocating never holds the mutex.
            if (!free_->buffers.empty()) {
                buffer = std::move(free_->buffers.back());
                free_->buffers.pop_back();
            }
        }
        if (!buffer) {
            buffer = std::make_unique<MemoryPixelBuffer>(attributes_);
            if (!buffer->allocated()) return nullptr;
        }
        buffer->setChanges(nullptr); // they described the picture it held before
        return std::shared_ptr<PixelBuffer>(
            buffer.release(), [free = std::weak_ptr<FreeList>(free_)](PixelBuffer* released) {
                // Owning the pointer first means every path below frees the buffer unless it gets
                // parked, whether the pool is gone or the list is closed.
                std::unique_ptr<MemoryPixelBuffer> owned(static_cast<MemoryPixelBuffer*>(released));
                auto list = free.lock();
                if (!list) return;
                std::lock_guard guard(list->mutex);
                if (list->open) list->buffers.push_back(std::move(owned));
            });
    }

  private:
    PixelBufferAttributes attributes_;
    std::shared_ptr<FreeList> free_ = std::make_shared<FreeList>();
};

class MemoryPixelBuffers final : public PixelBuffers {
  public:
    std::shared_ptr<PixelBufferPool> createPool(const PixelBufferAttributes& attributes) override {
        // A pool checks the attributes only once, since all of its buffers share them.
        if (!describable(attributes)) return nullptr;
        return std::make_shared<MemoryPixelBufferPool>(attributes);
    }
    std::shared_ptr<PixelBuffer> createPixelBuffer(const PixelBufferAttributes& attributes) override {
        if (!describable(attributes)) return nullptr;
        auto buffer = std::make_shared<MemoryPixelBuffer>(attributes);
        if (!buffer->allocated()) return nullptr;
        return buffer;
    }
};

} // namespace

uint64_t newPictureNumber() {
    // Starts at 1, so 0 stays free to mean no number. Relaxed order is enough because only
    // uniqueness matters, and the atomic increment provides it.
    static std::atomic<uint64_t> next{1};
    return next.fetch_add(1, std::memory_order_relaxed);
}

std::shared_ptr<PixelBuffers> makeMemoryPixelBuffers() { return std::make_shared<MemoryPixelBuffers>(); }

} // namespace platform
