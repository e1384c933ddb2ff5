#pragma once
// What the benchmarks on a private Xvfb desktop share: options, ffmpeg x11grab with the
// x264 settings of the helper's real-time session, decoding with ffmpeg, and cutting an
// x264 Annex B stream into its pictures.

#include "Support/Run.hpp"

#include "Platform/x264/X264Parameters.hpp"
#include "ScreenKit/ScreenPlan.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace desktopbench {

using namespace std::chrono_literals;

inline std::string arg(int argc, char** argv, const std::string& name, const std::string& fallback) {
    for (int i = 1; i < argc; ++i)
        if (std::string(argv[i]).rfind("--" + name + "=", 0) == 0) return argv[i] + name.size() + 3;
    return fallback;
}

inline std::vector<std::string> list(const std::string& text) {
    std::vector<std::string> items;
    std::stringstream in(text);
    for (std::string item; std::getline(in, item, ',');)
        if (!item.empty()) items.push_back(item);
    return items;
}

// `ffmpeg -f x11grab` of the whole display into libx264 with the settings the helper's
// real-time x264 session uses for `plan` (same preset, slices, bit rate; no floor and no
// VBV), or with the plan's floor and a VBV of one and a half times the rate
// (`floorAndVbv`). The pointer is not drawn (the helper sends it apart). The caller adds
// the output.
inline std::vector<std::string> x11grabArguments(const std::string& display, int width, int height,
                                                 const screenkit::ScreenPlan& plan,
                                                 bool floorAndVbv = false) {
    const auto setup = platform::x264backend::realTimeSetup(plan.width, plan.height, double(plan.fps),
                                                            std::thread::hardware_concurrency());
    std::vector<std::string> args{"ffmpeg",
                                  "-nostdin",
                                  "-v",
                                  "error",
                                  "-y",
                                  "-f",
                                  "x11grab",
                                  "-draw_mouse",
                                  "0",
                                  "-video_size",
                                  std::to_string(width) + "x" + std::to_string(height),
                                  "-framerate",
                                  std::to_string(plan.fps),
                                  "-i",
                                  display,
                                  "-c:v",
                                  "libx264",
                                  "-preset",
                                  setup.preset,
                                  "-tune",
                                  "zerolatency",
                                  "-threads",
                                  std::to_string(setup.threads),
                                  "-profile:v",
                                  "high",
                                  "-bf",
                                  "0",
                                  "-b:v",
                                  std::to_string(plan.kbps) + "k",
                                  "-pix_fmt",
                                  "yuv420p",
                                  "-fps_mode",
                                  "passthrough"};
    std::string params = "keyint=infinite:scenecut=0:sliced-threads=1:cabac=1:colorprim=bt709:transfer="
                         "bt709:colormatrix=bt709:qpmin=" +
                         std::to_string(floorAndVbv ? plan.minQP : 0);
    if (floorAndVbv) {
        const auto limit = std::to_string(plan.kbps * 3 / 2) + "k";
        args.insert(args.end(), {"-maxrate", limit, "-bufsize", limit});
    }
    args.insert(args.end(), {"-x264-params", params});
    return args;
}

struct Crop {
    int x = 0, y = 0, width = 0, height = 0; // even numbers
};

// The luma plane of every picture of an H.264 file, in stream order, one per picture
// (no frame-rate conversion), optionally cut to `crop` before it is written out.
inline std::vector<std::vector<uint8_t>> decodeLuma(const std::filesystem::path& stream, int width,
                                                    int height, std::optional<Crop> crop = std::nullopt) {
    auto raw = stream.string() + ".yuv";
    std::vector<std::string> args{"ffmpeg", "-nostdin",      "-v",        "error",      "-y", "-f", "h264",
                                  "-i",     stream.string(), "-fps_mode", "passthrough"};
    if (crop) {
        args.insert(args.end(),
                    {"-vf", "crop=" + std::to_string(crop->width) + ":" + std::to_string(crop->height) + ":" +
                                std::to_string(crop->x) + ":" + std::to_string(crop->y)});
        width = crop->width;
        height = crop->height;
    }
    args.insert(args.end(), {"-f", "rawvideo", "-pix_fmt", "yuv420p", raw});
    testsupport::run(args, {}, {}, 300s);
    std::vector<std::vector<uint8_t>> frames;
    std::ifstream in(raw, std::ios::binary);
    std::vector<uint8_t> frame(size_t(width) * size_t(height) * 3 / 2);
    while (in.read(reinterpret_cast<char*>(frame.data()), std::streamsize(frame.size())))
        frames.emplace_back(frame.begin(), frame.begin() + std::ptrdiff_t(width) * height);
    std::filesystem::remove(raw);
    return frames;
}

// Sizes of the pictures of an x264 Annex B stream (no access unit delimiters: a picture
// starts at a parameter set, an SEI or a slice with first_mb_in_slice 0 after a slice).
inline std::vector<size_t> unitSizes(const std::vector<uint8_t>& s) {
    std::vector<size_t> starts;
    bool sawSlice = false;
    size_t unitStart = 0;
    for (size_t i = 0; i + 4 < s.size(); ++i) {
        if (!(s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1)) continue;
        int type = s[i + 3] & 0x1f;
        size_t at = i > 0 && s[i - 1] == 0 ? i - 1 : i;
        bool first = (type == 1 || type == 5) && (s[i + 4] & 0x80); // first_mb_in_slice == 0
        if ((type == 7 || type == 6 || first) && sawSlice) {
            starts.push_back(unitStart);
            unitStart = at;
            sawSlice = false;
        }
        if (type == 1 || type == 5) sawSlice = true;
    }
    starts.push_back(unitStart);
    std::vector<size_t> sizes;
    for (size_t k = 0; k < starts.size(); ++k)
        sizes.push_back((k + 1 < starts.size() ? starts[k + 1] : s.size()) - starts[k]);
    return sizes;
}

} // namespace desktopbench
