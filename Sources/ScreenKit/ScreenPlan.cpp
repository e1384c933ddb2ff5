#include "ScreenKit/ScreenPlan.hpp"

#include "ScreenKit/ScreenClamp.hpp"
#include "ScreenKit/ScreenJSON.hpp"

#include <algorithm>
#include <cmath>

namespace screenkit {

namespace {

int64_t evened(int64_t value) { return value < 4 ? 2 : value & ~int64_t(1); }

int64_t macroblocks(int64_t width, int64_t height) { return ((width + 15) / 16) * ((height + 15) / 16); }

// blocks x fps > limit, written so that it cannot overflow (fps is at least 5 here).
bool overMacroblockRate(int64_t width, int64_t height, int64_t fps) {
    return macroblocks(width, height) > ScreenPlan::maxMacroblocksPerSecond / std::max<int64_t>(fps, 1);
}

} // namespace

const ScreenPlan::QualitySettings& ScreenPlan::settings(ScreenQuality quality, bool hardware) {
    // monitor cap, desktop cap, fps, minQP, kbit/s per pixel, floor, ceiling
    static constexpr QualitySettings autoHardware{2560, 3840, 60, 20, 0.0048, 2500, 20000};
    static constexpr QualitySettings autoSoftware{1920, 2560, 30, 22, 0.003, 1500, 8000};
    static constexpr QualitySettings sharpHardware{3840, 3840, 30, 16, 0.0072, 4000, 30000};
    static constexpr QualitySettings sharpSoftware{2560, 3840, 15, 18, 0.004, 2000, 10000};
    static constexpr QualitySettings smoothHardware{1600, 2560, 60, 26, 0.003, 1500, 8000};
    static constexpr QualitySettings smoothSoftware{1280, 1920, 30, 26, 0.002, 1000, 4000};
    switch (quality) {
    case ScreenQuality::sharp:
        return hardware ? sharpHardware : sharpSoftware;
    case ScreenQuality::smooth:
        return hardware ? smoothHardware : smoothSoftware;
    case ScreenQuality::auto_:
        break;
    }
    return hardware ? autoHardware : autoSoftware;
}

std::pair<int64_t, int64_t> ScreenPlan::scaled(int64_t width, int64_t height, int64_t maxWidth) {
    if (maxWidth == 0 || maxWidth >= width) return {evened(width), evened(height)};
    const double ratio = double(maxWidth) / double(width);
    return {evened(ScreenClamp::toInt64(roundHalfAway(double(width) * ratio))),
            evened(ScreenClamp::toInt64(roundHalfAway(ratio * double(height))))};
}

ScreenPlan ScreenPlan::make(int64_t width, int64_t height, bool hardware, bool desktop, const Ask& ask,
                            std::optional<int64_t> minQP) {
    // 1. Settings.
    const QualitySettings* row = nullptr;
    int64_t cap = 0;
    int64_t defaultFps = 0;
    int64_t softwareFpsCap = 0;
    int64_t defaultMinQP = legacyMinQP;
    if (ask.quality) {
        row = &settings(*ask.quality, hardware);
        cap = desktop ? row->desktopMaxWidth : row->monitorMaxWidth;
        if (ask.maxWidth && *ask.maxWidth > 0 && *ask.maxWidth < cap) cap = *ask.maxWidth;
        defaultFps = row->fps;
        softwareFpsCap = row->fps;
        defaultMinQP = row->minQP;
    } else if (hardware) {
        // The viewer's own width stands, 0 meaning none; a negative one (which requests
        // never carry) is taken as none too rather than as a 2-pixel picture.
        cap = ask.maxWidth ? std::max<int64_t>(*ask.maxWidth, 0) : legacyMaxWidth;
        defaultFps = legacyFps;
    } else {
        const bool usable = ask.maxWidth && *ask.maxWidth >= 1 && *ask.maxWidth <= softwareLegacyMaxWidth;
        cap = usable ? *ask.maxWidth : softwareLegacyMaxWidth;
        defaultFps = softwareLegacyFps;
        softwareFpsCap = softwareLegacyFps;
    }

    // 2. Frame rate.
    int64_t fps = ask.fps ? std::clamp(*ask.fps, minFps, maxFps) : defaultFps;
    if (!hardware) fps = std::min(fps, softwareFpsCap);

    // 3. Size.
    auto [w, h] = scaled(width, height, cap);

    // 4. Largest side.
    if (std::max(w, h) > maxDimension) {
        int64_t n =
            ScreenClamp::toInt64(std::floor(double(maxDimension) / double(std::max(w, h)) * double(w)));
        n = std::max<int64_t>(n, 2);
        std::tie(w, h) = scaled(w, h, n);
        // A source thousands of times taller than wide cannot shrink its width far enough
        // to bring the height down; no side may pass the limit all the same.
        w = std::min(w, maxDimension);
        h = std::min(h, maxDimension);
    }

    // 5. Macroblock rate.
    if (overMacroblockRate(w, h, fps)) fps = std::min<int64_t>(fps, 30);
    while (overMacroblockRate(w, h, fps) && w >= 65)
        std::tie(w, h) = scaled(w, h, 9 * w / 10);

    // 6. Computed bit rate.
    int64_t kbps = legacyKbps;
    if (row) {
        const int64_t raw = ScreenClamp::toInt64(roundHalfAway(row->kbpsPerPixel * double(w * h)));
        const int64_t bounded = std::clamp(raw, row->minKbps, row->maxKbps);
        kbps = (bounded + 99) / 100 * 100;
    }

    // 7. Final bit rate.
    if (ask.kbps && *ask.kbps > 0) kbps = *ask.kbps;
    kbps = std::clamp(kbps, minKbps, maxKbps);

    // 8. Lowest quantiser.
    const int64_t qp = minQP ? std::min(*minQP, maxMinQP) : defaultMinQP;

    return ScreenPlan{w, h, fps, kbps, qp};
}

} // namespace screenkit
