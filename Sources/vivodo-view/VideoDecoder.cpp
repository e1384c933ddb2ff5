/*
 * Wraps libavcodec's H.264 decoder and libswscale: access units go in through decode, and the
 * newest decoded picture comes out as RGBA through latest. State holds every FFmpeg object. decode
 * and flush both drain every ready frame into a single latest frame, so only the newest picture
 * survives. After a flush, the next decode resets the decoder first, so the same instance can
 * start a new stream.
 */
#include "VideoDecoder.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
#include <libswscale/swscale.h>
}

#include <cstring>

namespace viewer {

namespace {

std::string errorText(int code) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, text, sizeof text);
    return text;
}

} // namespace

struct VideoDecoder::State {
    AVCodecContext* context = nullptr;
    AVPacket* packet = nullptr;
    AVFrame* frame = nullptr;
    AVFrame* latest = nullptr;
    SwsContext* scaler = nullptr;
    bool hasLatest = false;
    bool flushed = false;

    // Each of these FFmpeg free functions accepts null, so a State that create left half-built is
    // released the same way as a full one.
    ~State() {
        sws_freeContext(scaler);
        av_frame_free(&latest);
        av_frame_free(&frame);
        av_packet_free(&packet);
        avcodec_free_context(&context);
    }
};

VideoDecoder::VideoDecoder(std::unique_ptr<State> state) : state_(std::move(state)) {}
VideoDecoder::~VideoDecoder() = default;

std::unique_ptr<VideoDecoder> VideoDecoder::create(std::string& why) {
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    if (!codec) {
        why = "libavcodec has no H.264 decoder";
        return nullptr;
    }
    auto state = std::make_unique<State>();
    state->context = avcodec_alloc_context3(codec);
    state->packet = av_packet_alloc();
    state->frame = av_frame_alloc();
    state->latest = av_frame_alloc();
    if (!state->context || !state->packet || !state->frame || !state->latest) {
        why = "out of memory for the H.264 decoder";
        // Returning here destroys state, which frees whatever was already allocated.
        return nullptr;
    }
    // Slice threads only: frame threads would hold pictures back by a frame per thread,
    // and the picture on disk is meant to be the latest one.
    state->context->thread_type = FF_THREAD_SLICE;
    if (int code = avcodec_open2(state->context, codec, nullptr); code < 0) {
        why = "cannot open the H.264 decoder: " + errorText(code);
        return nullptr;
    }
    return std::unique_ptr<VideoDecoder>(new VideoDecoder(std::move(state)));
}

VideoDecoder::Result VideoDecoder::drain() {
    Result result;
    for (;;) {
        int code = avcodec_receive_frame(state_->context, state_->frame);
        // EAGAIN means the decoder wants more input, and EOF means a flush has been fully drained;
        // neither counts as an error.
        if (code == AVERROR(EAGAIN) || code == AVERROR_EOF) break;
        if (code < 0) {
            result.error = errorText(code);
            break;
        }
        // The previous latest frame is released before the new one moves in, which leaves frame
        // empty for the next receive.
        av_frame_unref(state_->latest);
        av_frame_move_ref(state_->latest, state_->frame);
        state_->hasLatest = true;
        ++result.pictures;
    }
    return result;
}

VideoDecoder::Result VideoDecoder::decode(std::span<const uint8_t> accessUnit) {
    if (state_->flushed) {
        avcodec_flush_buffers(state_->context);
        state_->flushed = false;
    }
    // The decoder reads a little past the end of its input, so the bytes go into a
    // packet of its own, which carries the padding it needs.
    av_packet_unref(state_->packet);
    if (av_new_packet(state_->packet, static_cast<int>(accessUnit.size())) < 0)
        return {0, std::string("out of memory for a packet")};
    if (!accessUnit.empty()) std::memcpy(state_->packet->data, accessUnit.data(), accessUnit.size());
    int code = avcodec_send_packet(state_->context, state_->packet);
    Result result = drain();
    // The decoder refused the packet because its finished frames had not been taken yet; the drain
    // above made room, so the same packet is sent once more.
    if (code == AVERROR(EAGAIN)) {
        code = avcodec_send_packet(state_->context, state_->packet);
        Result more = drain();
        result.pictures += more.pictures;
        if (!result.error) result.error = more.error;
    }
    // A send error is reported only when the drains found no error of their own.
    if (code < 0 && !result.error) result.error = errorText(code);
    return result;
}

VideoDecoder::Result VideoDecoder::flush() {
    if (state_->flushed) return {};
    state_->flushed = true;
    // A null packet puts the decoder into draining mode, after which receiving ends with EOF.
    avcodec_send_packet(state_->context, nullptr);
    return drain();
}

std::optional<Picture> VideoDecoder::latest() {
    if (!state_->hasLatest) return std::nullopt;
    const AVFrame* frame = state_->latest;
    if (frame->width <= 0 || frame->height <= 0) return std::nullopt;
    auto format = static_cast<AVPixelFormat>(frame->format);
    state_->scaler =
        sws_getCachedContext(state_->scaler, frame->width, frame->height, format, frame->width, frame->height,
                             AV_PIX_FMT_RGBA, SWS_BILINEAR, nullptr, nullptr, nullptr);
    if (!state_->scaler) return std::nullopt;
    // The helper encodes BT.709 video range; a stream that says otherwise is believed.
    bool bt601 = frame->colorspace == AVCOL_SPC_BT470BG || frame->colorspace == AVCOL_SPC_SMPTE170M;
    bool fullRange = frame->color_range == AVCOL_RANGE_JPEG || format == AV_PIX_FMT_YUVJ420P;
    sws_setColorspaceDetails(state_->scaler, sws_getCoefficients(bt601 ? SWS_CS_ITU601 : SWS_CS_ITU709),
                             fullRange, sws_getCoefficients(SWS_CS_DEFAULT), 1, 0, 1 << 16, 1 << 16);
    Picture picture;
    picture.width = frame->width;
    picture.height = frame->height;
    picture.rgba.resize(size_t(frame->width) * size_t(frame->height) * 4);
    uint8_t* planes[4] = {picture.rgba.data(), nullptr, nullptr, nullptr};
    // A stride of width × 4 writes the rows back to back, matching Picture's layout.
    int strides[4] = {frame->width * 4, 0, 0, 0};
    // The scaler returns the height of the slice it wrote, so anything short of the full height
    // means the picture is incomplete.
    if (sws_scale(state_->scaler, frame->data, frame->linesize, 0, frame->height, planes, strides) !=
        frame->height)
        return std::nullopt;
    return picture;
}

} // namespace viewer
