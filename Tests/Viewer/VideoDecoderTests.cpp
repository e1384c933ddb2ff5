// H.264 in, pictures out: fed with a stream made here by libx264, independent of the helper.
#include "VideoDecoder.hpp"
#include "ViewerTestSupport.hpp"

#include <gtest/gtest.h>

namespace ScreenWire = screenkit::ScreenWire;

namespace {

using viewer::VideoDecoder;

// create reports its failure through the string argument. The failed expectation prints that
// reason but still returns the null pointer, so callers must ASSERT before using it.
std::unique_ptr<VideoDecoder> makeDecoder() {
    std::string why;
    auto decoder = VideoDecoder::create(why);
    EXPECT_TRUE(decoder) << why;
    return decoder;
}

TEST(VideoDecoder, GivesBackTheEncodedPicture) {
    auto source = viewertest::checkerboard(160, 96);
    auto units = viewertest::encodeH264(source, 5);
    // The encoder comes from the installed libavcodec, so without libx264 the test is skipped
    // rather than failed.
    if (!units) GTEST_SKIP() << "libavcodec has no libx264 encoder";
    ASSERT_EQ(units->size(), 5u);
    auto decoder = makeDecoder();
    ASSERT_TRUE(decoder);
    // Before anything is decoded there is no picture to give.
    EXPECT_FALSE(decoder->latest());

    int pictures = 0;
    for (const auto& unit : *units) {
        auto result = decoder->decode(unit);
        EXPECT_FALSE(result.error) << *result.error;
        pictures += result.pictures;
    }
    // flush gives up the pictures the decoder still holds, so only decode and flush together
    // account for all 5 frames.
    pictures += decoder->flush().pictures;
    EXPECT_EQ(pictures, 5);

    auto picture = decoder->latest();
    ASSERT_TRUE(picture);
    EXPECT_EQ(picture->width, 160);
    EXPECT_EQ(picture->height, 96);
    EXPECT_GE(viewertest::checkerboardMatch(*picture), 1.0);
    // Grey stays grey: the colour matrix and range match the encoder's.
    const uint8_t* dark = picture->pixel(16, 16);
    const uint8_t* light = picture->pixel(48, 16);
    EXPECT_TRUE(viewertest::near(dark, 51, 51, 51, 6))
        << int(dark[0]) << " " << int(dark[1]) << " " << int(dark[2]);
    EXPECT_TRUE(viewertest::near(light, 191, 191, 191, 6)) << int(light[0]);
}

TEST(VideoDecoder, RefusesGarbageWithoutFallingOverAndRecoversAtTheNextKeyFrame) {
    auto units = viewertest::encodeH264(viewertest::checkerboard(64, 64), 2);
    if (!units) GTEST_SKIP() << "libavcodec has no libx264 encoder";
    auto decoder = makeDecoder();
    ASSERT_TRUE(decoder);

    // Each entry must give zero pictures without ending the process. An empty buffer and a lone
    // start code are among them.
    const ScreenWire::Bytes garbage[] = {
        {},
        {0, 0, 0, 1},
        {0, 0, 0, 1, 0x65, 0xff, 0xff, 0xff, 0x00, 0x13},
        ScreenWire::Bytes(3000, 0xAB),
        {0, 0, 0, 1, 0x67, 0x42, 0x00, 0x0a, 0xff, 0xff, 0xff},
    };
    for (const auto& bytes : garbage) {
        auto result = decoder->decode(bytes);
        EXPECT_EQ(result.pictures, 0);
    }
    // Garbage never produces a picture, not even a partly decoded one.
    EXPECT_FALSE(decoder->latest());

    // The garbage leaves the decoder able to decode a valid stream that starts with a key frame,
    // and all 2 frames come out.
    int pictures = 0;
    for (const auto& unit : *units)
        pictures += decoder->decode(unit).pictures;
    pictures += decoder->flush().pictures;
    EXPECT_EQ(pictures, 2);
    ASSERT_TRUE(decoder->latest());
    EXPECT_EQ(decoder->latest()->width, 64);
    // After a flush the decoder takes a new stream.
    pictures = 0;
    for (const auto& unit : *units)
        pictures += decoder->decode(unit).pictures;
    pictures += decoder->flush().pictures;
    EXPECT_EQ(pictures, 2);
}

} // namespace
