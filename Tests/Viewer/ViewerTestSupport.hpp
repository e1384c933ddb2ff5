#pragma once
// What the viewer's tests share: a scratch folder, H.264 made here with libx264 (so the
// decoder path is tested without the helper), and records built the helper's way.

#include "Picture.hpp"

#include "ScreenKit/ScreenWire.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace viewertest {

// A fresh folder under the test's temporary directory, removed with the object.
class ScratchFolder {
  public:
    ScratchFolder();
    ~ScratchFolder();
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

  private:
    std::filesystem::path path_;
};

// A grey-scale picture: 32-pixel squares of 60 and 180 luma, as video range values seen
// through RGB (dark 51, light 191), the top-left square dark.
viewer::Picture checkerboard(int width, int height);

// The picture encoded `count` times with libx264 (the first a key frame), one Annex B
// access unit each. Absent when libavcodec has no libx264 encoder.
std::optional<std::vector<screenkit::ScreenWire::Bytes>> encodeH264(const viewer::Picture& picture,
                                                                    int count);

// Whether a pixel is within `tolerance` of an RGB colour.
bool near(const uint8_t* pixel, int r, int g, int b, int tolerance = 24);

// Share of the 32-pixel squares whose centre has the checkerboard's shade (white columns
// such as the pattern's moving bar are left out). 1.0 is a perfect match.
double checkerboardMatch(const viewer::Picture& picture);

std::string readFile(const std::filesystem::path& path);
void writeFile(const std::filesystem::path& path, const std::string& text);
void writeFile(const std::filesystem::path& path, const std::vector<uint8_t>& bytes);

// A shell script standing in for the helper; made executable.
std::filesystem::path writeScript(const std::filesystem::path& path, const std::string& body);

} // namespace viewertest
