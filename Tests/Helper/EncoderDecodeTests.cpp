// The encoder on the real x264 session, its stream decoded by ffmpeg.

#include "CollectedUnits.hpp"
#include "Encoder.hpp"
#include "PatternSource.hpp"

#include "CapturedOutput.hpp"
#include "Support/Run.hpp"

#include "ScreenKit/AnnexB.hpp"
#include "ScreenKit/ChangeNote.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>

using helper::Encoder;
using helper::PatternSource;

namespace AnnexB = screenkit::AnnexB;
namespace ChangeNote = screenkit::ChangeNote;
using screenkit::ScreenPlan;

using namespace std::chrono_literals;
using platform::LockFlags;
using platform::PixelBuffer;

namespace {

// Every plan and buffer here is 640 × 360, so one NV12 picture is 640 × 360 × 3 / 2 = 345600
// bytes.
constexpr int64_t W = 640, H = 360;

using Units = CollectedUnits;

// The test pattern with a block of small dark glyphs on white in one corner, shifted per
// picture: flat areas, hard edges and text-like detail.
std::shared_ptr<PixelBuffer> picture(int64_t number) {
    // Luma rows 200 to 339 and columns 40 to 399 are overwritten with ink (30) or paper (235) in 2
    // × 2 cells. Ink falls only on 9 of every 12 rows. The x + number × 3 term moves the glyphs 3
    // columns per picture, so neighbouring pictures differ.
    auto buffer = platform::makeMemoryPixelBuffers()->createPixelBuffer({platform::pixelFormat420v, W, H});
    PatternSource::paint(*buffer, number);
    buffer->lockBaseAddress(LockFlags::readWrite);
    for (int64_t y = 200; y < 340; ++y) {
        // Rows are reached through bytesPerRow because a row may be wider than W.
        uint8_t* row = buffer->baseAddress(0) + y * buffer->bytesPerRow(0);
        for (int64_t x = 40; x < 400; ++x) {
            uint32_t h = uint32_t((x + number * 3) / 2 * 2654435761u) ^ uint32_t(y / 2 * 40503u);
            bool ink = (y % 12) < 9 && ((x + number * 3) % 7) < 5 && (h >> 13) % 3 == 0;
            row[x] = ink ? 30 : 235;
        }
    }
    buffer->unlockBaseAddress(LockFlags::readWrite);
    return buffer;
}

// Copies plane 0 into a tight W × H vector, dropping row padding, so it lines up with the packed
// frames ffmpeg writes.
std::vector<uint8_t> luma(PixelBuffer& buffer) {
    std::vector<uint8_t> plane(size_t(W * H));
    buffer.lockBaseAddress(LockFlags::readOnly);
    for (int64_t y = 0; y < H; ++y)
        std::copy_n(buffer.baseAddress(0) + y * buffer.bytesPerRow(0), W, plane.begin() + y * W);
    buffer.unlockBaseAddress(LockFlags::readOnly);
    return plane;
}

// Mean absolute difference per sample; n must be above zero.
double meanError(const uint8_t* a, const uint8_t* b, size_t n) {
    double sum = 0;
    for (size_t i = 0; i < n; ++i)
        sum += std::abs(int(a[i]) - int(b[i]));
    return sum / double(n);
}

struct TempDir {
    std::filesystem::path path;
    TempDir() {
        // mkdtemp replaces the XXXXXX with a unique suffix and creates the directory; the
        // destructor removes the whole tree.
        std::string pattern = (std::filesystem::temp_directory_path() / "vivodo-encoder-XXXXXX").string();
        path = ::mkdtemp(pattern.data());
    }
    ~TempDir() { std::filesystem::remove_all(path); }
};

std::string tool(const std::string& name) {
    // A missing tool records a failure but returns the bare name, so the later run fails with its
    // own error instead of stopping here.
    auto path = testsupport::findExecutable(name);
    EXPECT_TRUE(path) << name << " is installed by scripts/setup";
    return path.value_or(name);
}

// The pictures ffmpeg decodes from the Annex B stream in `stream`, NV12 one after another.
void decodeNv12(const std::filesystem::path& stream, const std::filesystem::path& decoded,
                std::vector<uint8_t>& frames) {
    // -f h264 reads the raw Annex B file, and each picture is written as packed NV12, one after
    // another. On a failed run the ASSERT returns and leaves frames unchanged, so callers wrap
    // this in ASSERT_NO_FATAL_FAILURE.
    auto run = testsupport::run({tool("ffmpeg"), "-v", "error", "-f", "h264", "-i", stream.string(), "-f",
                                 "rawvideo", "-pix_fmt", "nv12", decoded.string()});
    ASSERT_EQ(run.status, 0) << run.err;
    std::ifstream in(decoded, std::ios::binary);
    frames.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The two error lines show attempts 0 and 1 failing on these sessions before the software encoder
// is used; make must still return an encoder.
TEST(EncoderOnX264, RunsAsTheSoftwareEncoderAfterTheHardwareAttemptsFail) {
    helpertest::CapturedOutput captured;
    Units units;
    auto encoder = Encoder::make(ScreenPlan{W, H, 30, 2000, 22}, units.handler(),
                                 platform::makeX264CompressionSessions(), captured.output);
    ASSERT_TRUE(encoder);
    EXPECT_FALSE(encoder->hardware());
    EXPECT_FALSE(encoder->lowLatency());
    EXPECT_EQ(encoder->name(), "Apple VideoToolbox H.264 (소프트웨어)");
    EXPECT_EQ(captured.errors(), "부호화기 만들기 실패 (0, -12908)\n부호화기 만들기 실패 (1, -12908)\n")
        << "every property is taken";
}

TEST(EncoderOnX264, TheStreamDecodesToThePicturesInOrderWithKeyFramesOnlyWhereAsked) {
    // Thirty pictures, with a key frame asked for at 0 and at 17 only.
    constexpr int count = 30, forced = 17;
    Units units;
    auto encoder = Encoder::make(ScreenPlan{W, H, 30, 6000, 18}, units.handler(),
                                 platform::makeX264CompressionSessions(), nullptr);
    ASSERT_TRUE(encoder);
    std::vector<std::vector<uint8_t>> inputs;
    for (int i = 0; i < count; ++i) {
        auto buffer = picture(i);
        inputs.push_back(luma(*buffer));
        // Timestamps run from 1000, so the units' order and identity can be checked later.
        encoder->encode(buffer, 1000 + uint64_t(i), i == 0 || i == forced, false);
        // One at a time: a backlog would encode only its newest picture.
        ASSERT_TRUE(units.waitFor(size_t(i) + 1));
    }
    auto got = units.snapshot();

    TempDir dir;
    const auto stream = dir.path / "stream.h264", decoded = dir.path / "decoded.yuv";
    {
        std::ofstream out(stream, std::ios::binary);
        for (int i = 0; i < count; ++i) {
            const auto& unit = got[size_t(i)];
            SCOPED_TRACE(i);
            // Timestamps 1000 to 1029 must come back in order, one unit per picture.
            EXPECT_EQ(unit.timestamp, uint64_t(1000 + i)) << "units come back in submission order";
            const bool key = i == 0 || i == forced;
            EXPECT_EQ(unit.key, key);
            EXPECT_FALSE(unit.refine);
            EXPECT_GT(unit.encodeMs, 0);
            auto types = AnnexB::nalTypes(unit.data);
            ASSERT_GE(types.size(), 1u);
            // H.264 NAL types: a key unit begins with SPS (7) and PPS (8), and everything after
            // them must be IDR slices (5). For example, three types means a single slice.
            if (key) {
                ASSERT_GE(types.size(), 3u);
                EXPECT_EQ(types[0], 7);
                EXPECT_EQ(types[1], 8);
                EXPECT_EQ(std::count(types.begin(), types.end(), 5), int(types.size()) - 2)
                    << "all slices IDR";
            } else {
                // Type 1 is a non-IDR slice.
                for (auto t : types)
                    EXPECT_EQ(t, 1) << "an ordinary unit has neither parameter sets nor IDR";
            }
            // Units are appended in order, and together they form the raw stream file that ffmpeg
            // decodes.
            out.write(reinterpret_cast<const char*>(unit.data.data()), std::streamsize(unit.data.size()));
        }
    }

    std::vector<uint8_t> frames;
    ASSERT_NO_FATAL_FAILURE(decodeNv12(stream, decoded, frames));
    const size_t frameSize = size_t(W * H * 3 / 2);
    // One decoded picture per unit: 30 × 345600 bytes.
    ASSERT_EQ(frames.size(), frameSize * count) << "one decoded picture per unit";
    for (int i = 0; i < count; ++i) {
        const uint8_t* decodedLuma = frames.data() + size_t(i) * frameSize;
        double error = meanError(decodedLuma, inputs[size_t(i)].data(), size_t(W * H));
        // The mean luma error stays under 2.5 levels per sample.
        EXPECT_LT(error, 2.5) << "picture " << i;
        // Decoded picture N is input picture N, not a neighbour (no reordering, no delay).
        for (int other : {i - 1, i + 1}) {
            if (other < 0 || other >= count) continue;
            // The decoded picture must differ from each neighbouring input by more than 2 beyond
            // its own error. Because of the 3-column glyph shift per picture, an off-by-one in
            // order would fail this.
            double neighbour = meanError(decodedLuma, inputs[size_t(other)].data(), size_t(W * H));
            EXPECT_GT(neighbour, error + 2) << "picture " << i << " against " << other;
        }
        // Chroma stays grey: video-range NV12 in, video-range NV12 out.
        const uint8_t* chroma = decodedLuma + W * H;
        double chromaError = 0;
        for (size_t k = 0; k < size_t(W * H / 2); ++k)
            chromaError += std::abs(int(chroma[k]) - 128);
        // The mean distance from 128 over the W × H / 2 interleaved chroma bytes must stay under
        // 1.
        EXPECT_LT(chromaError / (double(W * H) / 2), 1.0);
    }

    const std::string entries =
        "stream=profile,has_b_frames,color_range,color_space,color_transfer,color_primaries,width,height";
    auto probe = testsupport::run({tool("ffprobe"), "-v", "error", "-select_streams", "v:0", "-show_entries",
                                   entries, "-of", "default=nw=1", stream.string()});
    ASSERT_EQ(probe.status, 0) << probe.err;
    // Each field must appear followed by a newline, so that, for example, width=640 cannot match a
    // longer value.
    for (const char* line : {"profile=High", "has_b_frames=0", "color_range=tv", "color_space=bt709",
                             "color_transfer=bt709", "color_primaries=bt709", "width=640", "height=360"})
        EXPECT_NE(probe.out.find(std::string(line) + "\n"), std::string::npos) << line << " in\n"
                                                                               << probe.out;

    auto keys = testsupport::run({tool("ffprobe"), "-v", "error", "-select_streams", "v:0", "-show_entries",
                                  "frame=key_frame", "-of", "csv=p=0", stream.string()});
    ASSERT_EQ(keys.status, 0) << keys.err;
    std::string expected;
    for (int i = 0; i < count; ++i)
        expected += (i == 0 || i == forced) ? "1\n" : "0\n";
    EXPECT_EQ(keys.out, expected);
}

TEST(EncoderOnX264, ReleaseWithPicturesInFlightDeliversNothingAfterwards) {
    Units units;
    auto encoder = Encoder::make(ScreenPlan{W, H, 30, 2000, 22}, units.handler(),
                                 platform::makeX264CompressionSessions(), nullptr);
    ASSERT_TRUE(encoder);
    auto buffer = picture(0);
    // Eight pictures are queued without waiting, so some may still be in flight when the encoder
    // is destroyed.
    for (int i = 0; i < 8; ++i)
        encoder->encode(buffer, uint64_t(i), i == 0, false);
    encoder.reset();
    // The session and its thread are gone once the encoder is, so this count is final.
    auto delivered = units.snapshot().size();
    // At most one unit per picture, and possibly none.
    EXPECT_LE(delivered, 8u);
    // In order; a backlog may have been cut to its newest picture.
    for (size_t i = 1; i < delivered; ++i)
        EXPECT_LT(units.snapshot()[i - 1].timestamp, units.snapshot()[i].timestamp);
}

// Pictures as a capture hands them out: tight NV12 and where each differs from the one before.
struct Scene {
    // Scene name, used in the trace when a check fails.
    const char* name;
    // Number of pictures drawn, not counting refine encodes.
    int count;
    // Draws picture n over picture n - 1 (grey before the first) and says where it changed.
    std::function<void(int n, std::vector<uint8_t>& nv12,
                       std::vector<platform::PictureChanges::Rect>& changed)>
        draw;
    // After each listed picture, the same buffer is encoded twice more with refine set.
    std::vector<int> refinedAfter; // pictures refined twice, as a still screen is
    // The smallest note names at most this share of the picture: the notes are not the
    // whole picture every time (which would be exact, and useless).
    double smallestNote;
};

uint32_t mix(uint32_t x, uint32_t y) { return (x * 2654435761u) ^ (y * 40503u + 0x9e3779b9u); }

// Dark glyph-like strokes on white: the detail that shows a mis-coded block.
uint8_t text(int x, int y) {
    const uint32_t h = mix(uint32_t(x / 2), uint32_t(y / 2));
    return (y % 12) < 9 && (x % 7) < 5 && (h >> 13) % 3 == 0 ? 30 : 235;
}

// Writes luma over r, then sets U at even and V at odd bytes of the chroma rows covering r at half
// resolution. A chroma row y starts at W × H + y × W, and the halving rounds odd edges down.
void fill(std::vector<uint8_t>& nv12, platform::PictureChanges::Rect r,
          const std::function<uint8_t(int, int)>& luma, uint8_t u, uint8_t v) {
    for (int y = r.y; y < r.y + r.height; ++y)
        for (int x = r.x; x < r.x + r.width; ++x)
            nv12[size_t(y * W + x)] = luma(x, y);
    uint8_t* chroma = nv12.data() + W * H;
    for (int y = r.y / 2; y < (r.y + r.height) / 2; ++y)
        for (int x = r.x / 2; x < (r.x + r.width) / 2; ++x) {
            chroma[y * W + 2 * x] = u;
            chroma[y * W + 2 * x + 1] = v;
        }
}

// Copies the tight NV12 into the buffer's planes by their strides: H luma rows, then H / 2
// interleaved chroma rows, each W bytes wide.
std::shared_ptr<PixelBuffer> bufferOf(const std::vector<uint8_t>& nv12) {
    auto buffer = platform::makeMemoryPixelBuffers()->createPixelBuffer({platform::pixelFormat420v, W, H});
    buffer->lockBaseAddress(LockFlags::readWrite);
    for (int64_t y = 0; y < H; ++y)
        std::memcpy(buffer->baseAddress(0) + y * buffer->bytesPerRow(0), nv12.data() + y * W, W);
    for (int64_t y = 0; y < H / 2; ++y)
        std::memcpy(buffer->baseAddress(1) + y * buffer->bytesPerRow(1), nv12.data() + (H + y) * W, W);
    buffer->unlockBaseAddress(LockFlags::readWrite);
    return buffer;
}

std::vector<Scene> scenes() {
    using Rect = platform::PictureChanges::Rect;
    // The whole picture as a rectangle, which desktop fills with text and grey chroma.
    const Rect whole{0, 0, int(W), int(H)};
    auto desktop = [whole](std::vector<uint8_t>& nv12) {
        fill(
            nv12, whole, [](int x, int y) { return text(x, y); }, 128, 128);
    };
    std::vector<Scene> all;
    all.push_back({"a block moving over text",
                   16,
                   [desktop](int n, auto& nv12, auto& changed) {
                       // The block moves 23 right and 13 down per picture, so at n = 15 it spans x
                       // 365 to 428 and y 225 to 272, still inside. Its old place is restored to
                       // text and reported too.
                       const Rect block{20 + 23 * n, 30 + 13 * n, 64, 48};
                       if (n == 0) {
                           desktop(nv12);
                       } else {
                           const Rect before{block.x - 23, block.y - 13, 64, 48};
                           fill(
                               nv12, before, [](int x, int y) { return text(x, y); }, 128, 128);
                           changed.push_back(before);
                       }
                       fill(
                           nv12, block,
                           [&](int x, int y) { return uint8_t(60 + (x - block.x) * 2 + (y - block.y)); }, 90,
                           200);
                       changed.push_back(block);
                   },
                   {},
                   0.25});
    all.push_back({"a page scrolled by lines",
                   14,
                   [desktop](int n, auto& nv12, auto& changed) {
                       if (n == 0) desktop(nv12);
                       // A band of rows 48 to 303 is redrawn with the text moved up 20 rows per
                       // picture, and the whole band is reported.
                       const Rect page{0, 48, int(W), 256};
                       fill(
                           nv12, page, [n](int x, int y) { return text(x + 3, y + 20 * n); }, 128, 128);
                       changed.push_back(page);
                   },
                   {},
                   0.95});
    all.push_back(
        {"a coarse change, finer small ones, a refined still picture",
         9,
         [desktop](int n, auto& nv12, auto& changed) {
             // Picture 0 is the plain desktop and reports no changed rectangle.
             if (n == 0) return desktop(nv12);
             if (n == 1) {
                 // A photo-like area, coded coarsely at first.
                 const Rect photo{96, 64, 320, 224};
                 fill(
                     nv12, photo,
                     [](int x, int y) { return uint8_t(40 + (x * 3 + y * 5 + int(mix(x, y) % 23)) % 180); },
                     110, 150);
                 changed.push_back(photo);
                 return;
             }
             // Typing far from it.
             const Rect key{440 + 12 * n, 320, 10, 16};
             fill(
                 nv12, key, [](int, int) { return uint8_t(20); }, 128, 128);
             changed.push_back(key);
         },
         {2, 5},
         0.05});
    all.push_back({"noise in a window",
                   10,
                   [desktop](int n, auto& nv12, auto& changed) {
                       if (n == 0) desktop(nv12);
                       // The window's noise and chroma change every picture, so each unit has
                       // fresh detail.
                       const Rect window{240, 120, 160, 96};
                       fill(
                           nv12, window,
                           [n](int x, int y) { return uint8_t(16 + mix(x + 1000 * n, y) % 220); },
                           uint8_t(100 + n), uint8_t(150 - n));
                       changed.push_back(window);
                   },
                   {},
                   0.25});
    return all;
}

// A page that draws only the noted rectangles of each decoded picture onto its canvas, and
// everything for a unit without a note, must end up with the decoded picture every time.
TEST(EncoderOnX264, ChangeNotesCoverEveryPixelTheDecodedPictureChanged) {
    for (const auto& scene : scenes()) {
        SCOPED_TRACE(scene.name);
        Units units;
        auto encoder = Encoder::make(ScreenPlan{W, H, 30, 1000, 22}, units.handler(),
                                     platform::makeX264CompressionSessions(), nullptr, true, true);
        ASSERT_TRUE(encoder);
        // The tight NV12 starts grey and is drawn over, one picture at a time.
        std::vector<uint8_t> nv12(size_t(W * H * 3 / 2), 128);
        std::shared_ptr<platform::PictureChanges> last;
        size_t sent = 0;
        // The timestamp is the running count, and each encode waits until its own unit has
        // arrived.
        auto encodeOne = [&](const std::shared_ptr<PixelBuffer>& buffer, bool key, bool refine) {
            encoder->encode(buffer, sent, key, refine);
            // One at a time: a backlog would encode only its newest picture.
            return units.waitFor(++sent);
        };
        for (int n = 0; n < scene.count; ++n) {
            auto changes = std::make_shared<platform::PictureChanges>();
            scene.draw(n, nv12, changes->rectangles);
            // Each picture gets a new number and is linked to the one before it (0 for the first),
            // and its rectangles are attached to the buffer.
            changes->picture = platform::newPictureNumber();
            changes->previous = last ? last->picture : 0;
            last = changes;
            auto buffer = bufferOf(nv12);
            buffer->setChanges(changes);
            ASSERT_TRUE(encodeOne(buffer, n == 0, false));
            if (std::find(scene.refinedAfter.begin(), scene.refinedAfter.end(), n) !=
                scene.refinedAfter.end()) {
                for (int i = 0; i < 2; ++i) {
                    // Refine encodes reuse the same buffer and its changes, with no key frame
                    // asked for.
                    ASSERT_TRUE(encodeOne(buffer, false, true));
                }
            }
        }
        auto got = units.snapshot();
        // Every submitted encode produced exactly one unit.
        ASSERT_EQ(got.size(), sent);

        TempDir dir;
        const auto stream = dir.path / "stream.h264", decoded = dir.path / "decoded.yuv";
        {
            std::ofstream out(stream, std::ios::binary);
            for (const auto& unit : got)
                out.write(reinterpret_cast<const char*>(unit.data.data()), std::streamsize(unit.data.size()));
        }
        std::vector<uint8_t> frames;
        ASSERT_NO_FATAL_FAILURE(decodeNv12(stream, decoded, frames));
        const size_t frameSize = size_t(W * H * 3 / 2);
        ASSERT_EQ(frames.size(), frameSize * got.size());

        // The canvas is what a page would show. A unit without a note replaces it whole. A noted
        // unit copies only its rectangles, and after that copy the canvas must match the decoded
        // picture exactly.
        std::vector<uint8_t> canvas(frameSize);
        size_t noted = 0, ordinary = 0;
        double smallest = 1;
        for (size_t i = 0; i < got.size(); ++i) {
            const uint8_t* picture = frames.data() + i * frameSize;
            auto note = ChangeNote::find(got[i].data);
            // Counts the units that are neither key nor refine, to compare with the number of
            // noted ones.
            if (!got[i].key && !got[i].refine) ++ordinary;
            if (!note) {
                std::copy_n(picture, frameSize, canvas.begin());
                continue;
            }
            // A key unit always redraws the whole picture, so it must never carry a note.
            EXPECT_FALSE(got[i].key) << "unit " << i << " is drawn whole";
            if (!got[i].refine) ++noted;
            std::vector<bool> covered(size_t(W * H));
            for (const auto& r : note->rectangles) {
                for (int y = r.y; y < r.y + r.height; ++y)
                    std::fill_n(covered.begin() + y * W + r.x, r.width, true);
                for (int y = r.y; y < r.y + r.height; ++y)
                    std::copy_n(picture + y * W + r.x, r.width, canvas.begin() + y * W + r.x);
                // Chroma rows r.y / 2 to (r.y + r.height) / 2 carry the same byte columns as luma,
                // because an interleaved UV row is W bytes wide.
                for (int y = r.y / 2; y < (r.y + r.height) / 2; ++y)
                    std::copy_n(picture + (H + y) * W + r.x, r.width, canvas.begin() + (H + y) * W + r.x);
            }
            size_t wrong = 0;
            int firstX = -1, firstY = -1;
            for (size_t k = 0; k < frameSize; ++k)
                if (canvas[k] != picture[k]) {
                    // Sample k lies in row k / W, so rows from H onward are chroma.
                    if (wrong++ == 0) firstX = int(k % W), firstY = int(k / W);
                }
            // The smallest share of the picture that any note covered, compared against the
            // scene's limit.
            smallest =
                std::min(smallest, double(std::count(covered.begin(), covered.end(), true)) / double(W * H));
            EXPECT_EQ(wrong, 0u) << "unit " << i << ": " << wrong
                                 << " samples outside its note differ, first at " << firstX << "," << firstY
                                 << " (rows from " << H << " are chroma)";
            // The canvas is reset to the exact decoded picture, so one wrong unit does not carry
            // over into later checks.
            std::copy_n(picture, frameSize, canvas.begin());
        }
        // Every ordinary unit must carry a note, while refine units may or may not.
        EXPECT_EQ(noted, ordinary) << "every ordinary unit changed something and says where";
        EXPECT_LE(smallest, scene.smallestNote);
    }
}

} // namespace
