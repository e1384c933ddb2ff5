#pragma once
// What the encoder runs with: picture size, frame rate, bit rate and lowest quantiser,
// chosen from the display's pixel size, the viewer's wishes and the kind of encoder.

#include "ScreenKit/ScreenRequest.hpp"

#include <cstdint>
#include <optional>
#include <utility>

namespace screenkit {

struct ScreenPlan {
    int64_t width = 0;  // even, at least 2
    int64_t height = 0; // even, at least 2
    int64_t fps = 0;    // 5 to 120
    int64_t kbps = 0;   // 300 to 50000
    int64_t minQP = 0;  // at most 51

    bool operator==(const ScreenPlan&) const = default;

    // What the viewer asked for; absent fields take the table's values.
    struct Ask {
        std::optional<ScreenQuality> quality = std::nullopt; // absent selects the legacy plan
        std::optional<int64_t> maxWidth = std::nullopt;
        std::optional<int64_t> kbps = std::nullopt; // replaces the computed rate when above 0
        std::optional<int64_t> fps = std::nullopt;

        bool operator==(const Ask&) const = default;
    };

    // One row of the quality table: a quality on one kind of encoder.
    struct QualitySettings {
        int64_t monitorMaxWidth; // width cap when one monitor is captured
        int64_t desktopMaxWidth; // width cap when the whole desktop is captured
        int64_t fps;             // default frame rate; also the cap in software
        int64_t minQP;
        double kbpsPerPixel;
        int64_t minKbps;
        int64_t maxKbps;
    };

    static constexpr int64_t maxDimension = 3840;
    // H.264 level 5.1: 16x16 macroblocks per second.
    static constexpr int64_t maxMacroblocksPerSecond = 983040;
    static constexpr int64_t legacyMaxWidth = 1920;
    static constexpr int64_t legacyKbps = 6000;
    static constexpr int64_t legacyFps = 60;
    static constexpr int64_t legacyMinQP = 26;
    static constexpr int64_t softwareLegacyFps = 30;
    static constexpr int64_t softwareLegacyMaxWidth = 1280;

    static constexpr int64_t minFps = 5;
    static constexpr int64_t maxFps = 120;
    static constexpr int64_t minKbps = 300;
    static constexpr int64_t maxKbps = 50000;
    static constexpr int64_t maxMinQP = 51;

    static const QualitySettings& settings(ScreenQuality quality, bool hardware);

    // Fits the width under `maxWidth` (0 means no limit), the height in proportion, and makes
    // both even (anything below 4 becomes 2). Halves round away from zero.
    static std::pair<int64_t, int64_t> scaled(int64_t width, int64_t height, int64_t maxWidth);

    // The plan for a source of `width` x `height` pixels. `minQP`, when given, overrides the
    // row's lowest quantiser (up to 51).
    static ScreenPlan make(int64_t width, int64_t height, bool hardware, bool desktop, const Ask& ask,
                           std::optional<int64_t> minQP = std::nullopt);
};

} // namespace screenkit
