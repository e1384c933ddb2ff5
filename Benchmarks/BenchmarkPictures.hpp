#pragma once
// What the encoder benchmarks share: the plans they run, the pictures they feed (the
// desktop-like picture or the test pattern, in pooled "420v" buffers) and the median and
// 99th percentile of what they timed.

#include "DesktopPicture.hpp"

#include "Encoder.hpp"
#include "PatternSource.hpp"

#include "Platform/PixelBuffers.hpp"
#include "ScreenKit/ScreenPlan.hpp"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

namespace bench {

struct Source {
    int64_t width, height;
};
inline const Source sources[] = {{1280, 720}, {1920, 1080}, {2560, 1440}};

enum class PlanKind { autoSoftware, legacySoftware, autoHardware };
inline const char* planName(PlanKind kind) {
    switch (kind) {
    case PlanKind::autoSoftware:
        return "auto-software";
    case PlanKind::legacySoftware:
        return "legacy-software";
    case PlanKind::autoHardware:
        return "auto-hardware";
    }
    return "";
}

// The plan stream control would run for a source of this size: software plans are what
// runs on x264; the hardware plan is what the first encoder of a start is made with.
inline screenkit::ScreenPlan planFor(Source source, PlanKind kind) {
    screenkit::ScreenPlan::Ask ask;
    if (kind != PlanKind::legacySoftware) ask.quality = screenkit::ScreenQuality::auto_;
    return screenkit::ScreenPlan::make(source.width, source.height, kind == PlanKind::autoHardware, false,
                                       ask);
}

enum class Content { desktop, pattern };

// `count` consecutive pictures of the content at the plan's size.
inline std::vector<std::shared_ptr<platform::PixelBuffer>> pictures(const screenkit::ScreenPlan& plan,
                                                                    Content content, int count) {
    auto pool =
        platform::makeMemoryPixelBuffers()->createPool({platform::pixelFormat420v, plan.width, plan.height});
    std::vector<std::shared_ptr<platform::PixelBuffer>> result;
    for (int i = 0; i < count; ++i) {
        auto buffer = pool->createPixelBuffer();
        if (content == Content::pattern) {
            helper::PatternSource::paint(*buffer, i);
        } else {
            buffer->lockBaseAddress(platform::LockFlags::readWrite);
            desktop::paint({buffer->baseAddress(0), buffer->bytesPerRow(0), buffer->baseAddress(1),
                            buffer->bytesPerRow(1), plan.width, plan.height},
                           i);
            buffer->unlockBaseAddress(platform::LockFlags::readWrite);
        }
        result.push_back(std::move(buffer));
    }
    return result;
}

inline double percentile(std::vector<double> values, double p) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    size_t index =
        std::min(values.size() - 1, static_cast<size_t>(std::lround(p * double(values.size() - 1))));
    return values[index];
}

inline std::string label(const screenkit::ScreenPlan& plan, PlanKind kind, Content content) {
    return std::to_string(plan.width) + "x" + std::to_string(plan.height) + "@" + std::to_string(plan.fps) +
           " " + std::to_string(plan.kbps) + "kbps " + planName(kind) + " " +
           (content == Content::desktop ? "desktop" : "pattern");
}

// Counts the units an encoder hands back, so a benchmark can wait for the one it submitted.
struct Waiter {
    std::mutex mutex;
    std::condition_variable done;
    size_t units = 0;
    size_t bytes = 0;

    helper::Encoder::UnitHandler handler() {
        return [this](helper::Encoder::Unit unit) {
            std::lock_guard guard(mutex);
            ++units;
            bytes += unit.data.size();
            done.notify_all();
        };
    }
    void waitFor(size_t count) {
        std::unique_lock lock(mutex);
        done.wait(lock, [&] { return units >= count; });
    }
};

} // namespace bench
