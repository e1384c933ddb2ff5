/*
 * Writes and reads PNG files through libpng's simplified png_image interface, always as 8-bit
 * RGBA.
 */
#include "PngFile.hpp"

#include <png.h>

#include <cstring>
#include <system_error>

namespace viewer {

std::optional<std::string> writePng(const std::filesystem::path& path, const Picture& picture) {
    if (picture.width <= 0 || picture.height <= 0 ||
        picture.rgba.size() != size_t(picture.width) * size_t(picture.height) * 4)
        return std::string("no picture to write");
    png_image image;
    // The simplified interface needs the struct zeroed, with only the version set, before it is
    // used.
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    image.width = static_cast<png_uint_32>(picture.width);
    image.height = static_cast<png_uint_32>(picture.height);
    image.format = PNG_FORMAT_RGBA;
    auto temporary = path;
    temporary += ".part";
    // A row stride of 0 makes libpng take each row as width × 4 bytes, which matches Picture's
    // unpadded layout.
    if (!png_image_write_to_file(&image, temporary.c_str(), 0, picture.rgba.data(), 0, nullptr)) {
        std::string why = image.message;
        png_image_free(&image);
        std::error_code ignored;
        // The partial .part file is removed, and a failure to remove it is not reported.
        std::filesystem::remove(temporary, ignored);
        return "cannot write " + path.string() + ": " + why;
    }
    std::error_code error;
    // Renaming over an existing target replaces it in one step.
    std::filesystem::rename(temporary, path, error);
    if (error) return "cannot write " + path.string() + ": " + error.message();
    return std::nullopt;
}

std::optional<Picture> readPng(const std::filesystem::path& path) {
    png_image image;
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, path.c_str())) return std::nullopt;
    // The format is set after the header is read, which asks libpng to convert any colour type and
    // bit depth to RGBA.
    image.format = PNG_FORMAT_RGBA;
    Picture picture;
    picture.width = static_cast<int>(image.width);
    picture.height = static_cast<int>(image.height);
    // PNG_IMAGE_SIZE is computed from the width, the height and the RGBA format just set, at 4
    // bytes a pixel.
    picture.rgba.resize(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, picture.rgba.data(), 0, nullptr)) {
        png_image_free(&image);
        return std::nullopt;
    }
    return picture;
}

} // namespace viewer
