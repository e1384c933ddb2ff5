/*
 * Turns a helper's stream back into pictures. unitsUntilQuiet collects video records from a Child
 * until the stream pauses. decodeRgb writes their payloads back to back as a raw H.264 file, has
 * ffmpeg decode it to packed RGB24, and slices the result into frames of width × height × 3 bytes.
 * A scratch folder per label and process holds both files and is removed afterwards.
 */
#include "Support/Pictures.hpp"

#include "Support/Run.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <unistd.h>

namespace testsupport {

namespace {
constexpr uint8_t videoKind = 1;
} // namespace

std::vector<Record> unitsUntilQuiet(Child& helper, std::chrono::milliseconds quiet,
                                    std::chrono::milliseconds limit) {
    std::vector<Record> units;
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        // Before the first unit arrives, a quiet gap only retries, so a slow start can wait up to
        // limit. Once units have arrived, the first quiet gap ends the collection.
        auto r = helper.nextOfKind(videoKind, quiet);
        if (!r) {
            if (!units.empty()) break;
            continue;
        }
        units.push_back(std::move(*r));
    }
    return units;
}

std::vector<std::vector<uint8_t>> decodeRgb(const std::vector<Record>& units, int width, int height,
                                            const std::string& label) {
    // The process id keeps test processes that run in parallel with the same label apart.
    auto dir = std::filesystem::temp_directory_path() / ("vivodo-" + label + "-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    auto stream = dir / "stream.h264", raw = dir / "rgb.raw";
    {
        std::ofstream out(stream, std::ios::binary);
        for (const auto& u : units)
            out.write(reinterpret_cast<const char*>(u.payload.data()), std::streamsize(u.payload.size()));
    }
    auto result = run({"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "h264", "-i", stream.string(), "-f",
                       "rawvideo", "-pix_fmt", "rgb24", raw.string()},
                      {}, {}, std::chrono::seconds(120));
    // A failed decode becomes a test failure that shows ffmpeg's stderr, but reading continues
    // with whatever rgb.raw holds.
    EXPECT_EQ(result.status, 0) << result.err;
    std::vector<std::vector<uint8_t>> frames;
    std::ifstream in(raw, std::ios::binary);
    // For example, 1280x720 gives 2764800 bytes per frame; a trailing partial frame fails the read
    // and is dropped.
    std::vector<uint8_t> frame(size_t(width) * height * 3);
    while (in.read(reinterpret_cast<char*>(frame.data()), std::streamsize(frame.size())))
        frames.push_back(frame);
    std::filesystem::remove_all(dir);
    return frames;
}

} // namespace testsupport
