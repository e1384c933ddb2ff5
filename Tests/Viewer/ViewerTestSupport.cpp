/*
 * Builds the fixtures the viewer tests share: per-test scratch folders, a grey checkerboard
 * picture, H.264 access units encoded from it with libx264 through libavcodec and libswscale, a
 * pixel and checkerboard comparison, and file and shell-script writers. encodeH264 turns a
 * checkerboard into the units the decoder and program tests feed in. checkerboardMatch then judges
 * the pictures that come back against that same 32-pixel pattern. ScratchFolder holds the files a
 * test writes and removes them when the test ends.
 */
#include "ViewerTestSupport.hpp"

namespace ScreenWire = screenkit::ScreenWire;

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/log.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <unistd.h>

namespace viewertest {

// The process id separates concurrent test processes, and the atomic counter separates folders
// within one process. remove_all first clears anything left behind by an earlier process that had
// the same id.
ScratchFolder::ScratchFolder() {
    static std::atomic<int> counter{0};
    path_ = std::filesystem::path(::testing::TempDir()) /
            ("vivodo-view-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
}

// The error_code overload keeps the destructor from throwing if removal fails.
ScratchFolder::~ScratchFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

viewer::Picture checkerboard(int width, int height) {
    viewer::Picture picture{width, height, std::vector<uint8_t>(size_t(width) * size_t(height) * 4)};
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            // The square index (x / 32 + y / 32) decides the shade: odd gives 191 and even gives
            // 51. For example, (48, 16) gives 1 + 0 = 1, which is light.
            uint8_t shade = ((x / 32 + y / 32) % 2) ? 191 : 51;
            uint8_t* p = picture.pixel(x, y);
            p[0] = p[1] = p[2] = shade;
            p[3] = 255;
        }
    return picture;
}

// Each call returns the units from every packet the encoder produced, in the order they came. A
// gop size of 1000 keeps every frame after the first from being a key frame for any count up to
// 1000. Zero B-frames keep the packets in presentation order.
std::optional<std::vector<ScreenWire::Bytes>> encodeH264(const viewer::Picture& picture, int count) {
    av_log_set_level(AV_LOG_ERROR); // x264's closing statistics are noise here
    const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
    if (!codec) return std::nullopt;
    AVCodecContext* context = avcodec_alloc_context3(codec);
    context->width = picture.width;
    context->height = picture.height;
    context->pix_fmt = AV_PIX_FMT_YUV420P;
    context->time_base = {1, 30};
    context->framerate = {30, 1};
    context->gop_size = 1000;
    context->max_b_frames = 0;
    context->colorspace = AVCOL_SPC_BT709;
    context->color_range = AVCOL_RANGE_MPEG;
    av_opt_set(context->priv_data, "preset", "ultrafast", 0);
    av_opt_set(context->priv_data, "tune", "zerolatency", 0);
    std::vector<ScreenWire::Bytes> units;
    if (avcodec_open2(context, codec, nullptr) < 0) {
        avcodec_free_context(&context);
        return std::nullopt;
    }
    AVFrame* frame = av_frame_alloc();
    frame->format = AV_PIX_FMT_YUV420P;
    frame->width = picture.width;
    frame->height = picture.height;
    av_frame_get_buffer(frame, 0);
    SwsContext* scaler =
        sws_getContext(picture.width, picture.height, AV_PIX_FMT_RGBA, picture.width, picture.height,
                       AV_PIX_FMT_YUV420P, SWS_BILINEAR, nullptr, nullptr, nullptr);
    // The source is read as full-range RGB, and the output is written as limited-range BT.709,
    // matching the tags on the context. Brightness is 0, and contrast and saturation are 1.0 in
    // 16.16 fixed point. Grey 51 thus becomes luma 16 + 51 × 219 / 255 ≈ 60, and 191 becomes about
    // 180.
    sws_setColorspaceDetails(scaler, sws_getCoefficients(SWS_CS_DEFAULT), 1,
                             sws_getCoefficients(SWS_CS_ITU709), 0, 0, 1 << 16, 1 << 16);
    // RGBA is one packed plane of width × 4 bytes per row.
    const uint8_t* source[4] = {picture.rgba.data(), nullptr, nullptr, nullptr};
    int strides[4] = {picture.width * 4, 0, 0, 0};
    AVPacket* packet = av_packet_alloc();
    // Moves every packet that is ready into units, copying its bytes, until the encoder asks for
    // more input or has finished.
    auto drain = [&] {
        while (avcodec_receive_packet(context, packet) == 0) {
            units.emplace_back(packet->data, packet->data + packet->size);
            av_packet_unref(packet);
        }
    };
    for (int i = 0; i < count; ++i) {
        // The encoder may still hold a reference to the previous frame's buffers, so they are made
        // writable before being overwritten.
        av_frame_make_writable(frame);
        sws_scale(scaler, source, strides, 0, picture.height, frame->data, frame->linesize);
        frame->pts = i;
        avcodec_send_frame(context, frame);
        drain();
    }
    // A null frame starts draining, so the packets the encoder still holds come out in the last
    // drain.
    avcodec_send_frame(context, nullptr);
    drain();
    av_packet_free(&packet);
    sws_freeContext(scaler);
    av_frame_free(&frame);
    avcodec_free_context(&context);
    return units;
}

bool near(const uint8_t* pixel, int r, int g, int b, int tolerance) {
    return std::abs(pixel[0] - r) <= tolerance && std::abs(pixel[1] - g) <= tolerance &&
           std::abs(pixel[2] - b) <= tolerance;
}

// Samples the centre of each 32-pixel square whose centre lies inside the picture: 160 × 96 gives
// 5 × 3 = 15 centres. Centres brighter than 235 in all three channels are skipped, each remaining
// one is checked against its expected shade within 30, and 0.0 is returned when nothing is judged.
double checkerboardMatch(const viewer::Picture& picture) {
    int matched = 0, judged = 0;
    for (int by = 0; by * 32 + 16 < picture.height; ++by)
        for (int bx = 0; bx * 32 + 16 < picture.width; ++bx) {
            const uint8_t* p = picture.pixel(bx * 32 + 16, by * 32 + 16);
            if (p[0] > 235 && p[1] > 235 && p[2] > 235) continue; // the bar
            ++judged;
            bool light = (bx + by) % 2 == 1;
            if (near(p, light ? 191 : 51, light ? 191 : 51, light ? 191 : 51, 30)) ++matched;
        }
    return judged == 0 ? 0.0 : double(matched) / judged;
}

std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void writeFile(const std::filesystem::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

void writeFile(const std::filesystem::path& path, const std::vector<uint8_t>& bytes) {
    writeFile(path, std::string(bytes.begin(), bytes.end()));
}

// owner_all replaces the file's permissions, giving the owner read, write and execute and nobody
// else anything.
std::filesystem::path writeScript(const std::filesystem::path& path, const std::string& body) {
    writeFile(path, "#!/bin/sh\n" + body);
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    return path;
}

} // namespace viewertest
