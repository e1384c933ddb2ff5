/*
 * Checks the in-memory pixel buffers for the 420v format. It covers the geometry of the two
 * planes, refusal of attributes the facility cannot describe, lock counting that gates access to
 * bytes, and pool recycling. Buffers made directly by the factory and buffers drawn from a pool of
 * the same attributes go through the same checks. Bytes are reachable only between lockBaseAddress
 * and unlockBaseAddress.
 */
#include "Platform/PixelBuffers.hpp"

#include <gtest/gtest.h>

#include <cstring>

using namespace platform;

namespace {

// Expected sizes: the luma plane matches the picture, and the chroma plane is half of it rounded
// up.
struct Geometry {
    int64_t width, height;
    int64_t chromaWidth, chromaHeight;
};

class PixelBufferGeometry : public testing::TestWithParam<Geometry> {};

TEST_P(PixelBufferGeometry, PlanesCoverThePictureAndEveryByteIsWritable) {
    const auto g = GetParam();
    auto buffers = makeMemoryPixelBuffers();
    // The same checks run on a buffer made directly and on one from a pool of the same attributes.
    for (auto buffer : {buffers->createPixelBuffer({pixelFormat420v, g.width, g.height}),
                        buffers->createPool({pixelFormat420v, g.width, g.height})->createPixelBuffer()}) {
        ASSERT_TRUE(buffer);
        EXPECT_EQ(buffer->pixelFormat(), pixelFormat420v);
        EXPECT_EQ(buffer->width(), g.width);
        EXPECT_EQ(buffer->height(), g.height);
        ASSERT_EQ(buffer->planeCount(), 2u);
        EXPECT_EQ(buffer->planeWidth(0), g.width);
        EXPECT_EQ(buffer->planeHeight(0), g.height);
        EXPECT_EQ(buffer->planeWidth(1), g.chromaWidth);
        EXPECT_EQ(buffer->planeHeight(1), g.chromaHeight);
        EXPECT_GE(buffer->bytesPerRow(0), g.width);
        // Chroma rows hold two bytes per chroma sample, since the two chroma components share one
        // plane.
        EXPECT_GE(buffer->bytesPerRow(1), g.chromaWidth * 2);
        // Luma rows are padded to a multiple of 64 bytes, so width 1279 needs at least 1280.
        EXPECT_EQ(buffer->bytesPerRow(0) % 64, 0);
        // A plane index past the last gives zero width here and a null address below, instead of
        // failing.
        EXPECT_EQ(buffer->planeWidth(2), 0);

        ASSERT_EQ(buffer->lockBaseAddress(LockFlags::readWrite), 0);
        // The sanitizer build catches a plane that is shorter than rows x bytes per row.
        for (size_t plane = 0; plane < 2; ++plane) {
            ASSERT_NE(buffer->baseAddress(plane), nullptr);
            // Fills rows × bytesPerRow in each plane, so the padding bytes too must lie inside the
            // allocation.
            std::memset(buffer->baseAddress(plane), 0x5a,
                        size_t(buffer->bytesPerRow(plane) * buffer->planeHeight(plane)));
        }
        EXPECT_EQ(buffer->baseAddress(2), nullptr);
        EXPECT_EQ(buffer->unlockBaseAddress(LockFlags::readWrite), 0);
    }
}

// The odd sizes check the rounding: 1279×719 gives a 640×360 chroma plane, and 1×1 still has a 1×1
// chroma plane.
INSTANTIATE_TEST_SUITE_P(Sizes, PixelBufferGeometry,
                         testing::Values(Geometry{1280, 720, 640, 360}, Geometry{1279, 719, 640, 360},
                                         Geometry{2, 2, 1, 1}, Geometry{1, 1, 1, 1},
                                         Geometry{3840, 2160, 1920, 1080}));

TEST(PixelBuffers, RefuseWhatTheyCannotDescribe) {
    auto buffers = makeMemoryPixelBuffers();
    // Zero width, negative height, an unsupported format and a width of 2^40 are each refused,
    // both by pool creation and by direct creation.
    for (auto attributes :
         {PixelBufferAttributes{pixelFormat420v, 0, 720}, PixelBufferAttributes{pixelFormat420v, 16, -2},
          PixelBufferAttributes{0x42475241 /* 'BGRA' */, 16, 16},
          PixelBufferAttributes{pixelFormat420v, int64_t(1) << 40, 16}}) {
        EXPECT_FALSE(buffers->createPool(attributes));
        EXPECT_FALSE(buffers->createPixelBuffer(attributes));
    }
}

TEST(PixelBuffers, BytesAreReachableOnlyWhileLockedAndLocksNest) {
    auto buffer = makeMemoryPixelBuffers()->createPixelBuffer({pixelFormat420v, 64, 64});
    ASSERT_TRUE(buffer);
    EXPECT_EQ(buffer->baseAddress(0), nullptr);
    // Unlocking with no lock held is an error, shown by a nonzero result.
    EXPECT_NE(buffer->unlockBaseAddress(LockFlags::readOnly), 0) << "unlocking an unlocked buffer";

    // Two locks are held; releasing one leaves the bytes reachable, and only the last unlock makes
    // baseAddress null again.
    buffer->lockBaseAddress(LockFlags::readWrite);
    buffer->lockBaseAddress(LockFlags::readOnly);
    EXPECT_EQ(buffer->unlockBaseAddress(LockFlags::readOnly), 0);
    EXPECT_NE(buffer->baseAddress(0), nullptr) << "one lock is still held";
    EXPECT_EQ(buffer->unlockBaseAddress(LockFlags::readWrite), 0);
    EXPECT_EQ(buffer->baseAddress(0), nullptr);
}

TEST(PixelBufferPool, RecyclesReleasedBuffersAndOutlivesNone) {
    auto pool = makeMemoryPixelBuffers()->createPool({pixelFormat420v, 320, 240});
    ASSERT_TRUE(pool);
    EXPECT_EQ(pool->attributes().width, 320);

    auto first = pool->createPixelBuffer();
    auto second = pool->createPixelBuffer();
    ASSERT_TRUE(first && second);
    EXPECT_NE(first.get(), second.get()) << "a buffer still held is never handed out twice";

    // Painted bytes travel with the buffer back into the pool and out again.
    first->lockBaseAddress(LockFlags::readWrite);
    first->baseAddress(0)[0] = 77;
    first->unlockBaseAddress(LockFlags::readWrite);
    // Kept only for comparing addresses, never dereferenced while first's buffer sits in the pool.
    PixelBuffer* recycled = first.get();
    first.reset();
    auto again = pool->createPixelBuffer();
    // The released buffer is handed out again on the next request, with its painted byte kept.
    EXPECT_EQ(again.get(), recycled);
    again->lockBaseAddress(LockFlags::readOnly);
    EXPECT_EQ(again->baseAddress(0)[0], 77);
    again->unlockBaseAddress(LockFlags::readOnly);

    // A buffer may outlive its pool; it then simply goes away (the sanitizers check).
    pool.reset();
    second->lockBaseAddress(LockFlags::readWrite);
    second->baseAddress(1)[0] = 1;
    second->unlockBaseAddress(LockFlags::readWrite);
    second.reset();
    again.reset();
}

} // namespace
