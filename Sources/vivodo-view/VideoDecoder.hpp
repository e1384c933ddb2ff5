#pragma once
// H.264 decoding with libavcodec: access units in (Annex B, one per video record), the
// latest picture out as RGBA. No libav type shows here.

#include "Picture.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

namespace viewer {

class VideoDecoder {
  public:
    struct Result {
        int pictures = 0;                 // pictures completed by this call
        std::optional<std::string> error; // what the decoder refused, if it did
    };

    // Absent, with the reason in `why`, when libavcodec has no H.264 decoder.
    static std::unique_ptr<VideoDecoder> create(std::string& why);
    ~VideoDecoder();
    VideoDecoder(const VideoDecoder&) = delete;
    VideoDecoder& operator=(const VideoDecoder&) = delete;

    Result decode(std::span<const uint8_t> accessUnit);
    // The stream has ended: hands out the pictures the decoder still holds. Decoding
    // after this starts a new stream.
    Result flush();

    // The most recent picture, converted on demand; absent before the first.
    std::optional<Picture> latest();

  private:
    struct State;
    explicit VideoDecoder(std::unique_ptr<State> state);
    Result drain();
    std::unique_ptr<State> state_;
};

} // namespace viewer
