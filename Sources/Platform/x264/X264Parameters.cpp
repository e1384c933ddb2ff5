#include "Platform/x264/X264Parameters.hpp"

#include <algorithm>
#include <climits>
#include <cmath>

namespace platform::x264backend {

// Real time means one picture is encoded well inside its frame interval, with room left
// for capture, colour conversion, the rest of the helper and whatever the user runs.
// Measured on an 8-core x86-64 machine (x264 164, zero-latency tuning, ABR with VBV, busy
// with other builds at the time), median milliseconds per picture for a picture where
// every macroblock changes (a full-screen scroll of a desktop with text and windows):
//
//   picture    slices   ultrafast  superfast  veryfast
//   1280x720     1         3.1        3.8        6.2
//   1280x720     4         2.2        2.8        4.0
//   1920x1080    1         7.6        9.9       15.9
//   1920x1080    4         4.4        5.1        8.1
//   2560x1440    1        13.0       16.9       23.5
//   2560x1440    4         8.7        8.8       13.1
//
// Ordinary desktop pictures (one window scrolling) cost a half to two thirds of that.
// Eight slices were slower than four (1080p superfast 4.6-7.3 ms against 4.0-5.6), and
// each slice costs a little compression, so the slice count is half the cores, at most
// four. The preset is then the slowest whose estimated time for a busy picture stays
// within a fifth of the frame interval (the rest absorbs the spikes, up to three or four
// times the median under load): one-thread cost per macroblock from the table, divided
// by what the slices gain. 720p30 gets veryfast, 1080p30 superfast, 1440p60 on one
// thread ultrafast (nothing fits; ultrafast is the fastest there is).
RealTimeSetup realTimeSetup(int64_t width, int64_t height, double fps, unsigned cores) {
    struct Cost {
        const char* preset;
        double microsecondsPerMacroblock; // one thread, busy picture
    };
    constexpr Cost costs[] = {{"veryfast", 1.75}, {"superfast", 1.15}, {"ultrafast", 0.9}};
    constexpr double sliceGain[] = {1.0, 1.0, 1.3, 1.5, 1.75}; // by slice count
    constexpr double budget = 0.2;

    const int threads = static_cast<int>(std::clamp<unsigned>(cores / 2, 1, 4));
    const double macroblocks = std::ceil(double(std::max<int64_t>(width, 1)) / 16.0) *
                               std::ceil(double(std::max<int64_t>(height, 1)) / 16.0);
    const double intervalMs = 1000.0 / std::max(fps, 1.0);
    for (const auto& cost : costs) {
        double estimateMs = macroblocks * cost.microsecondsPerMacroblock / 1000.0 / sliceGain[threads];
        if (estimateMs <= budget * intervalMs) return {cost.preset, threads};
    }
    return {"ultrafast", threads};
}

namespace {

int clampInt(double value, int low) {
    if (!std::isfinite(value)) return value > 0 ? INT_MAX : low;
    return static_cast<int>(std::clamp(value, static_cast<double>(low), static_cast<double>(INT_MAX)));
}

// ISO/IEC 23091-4 code points, as the stream's VUI carries them.
int primariesCode(ColorStandard standard) {
    switch (standard) {
    case ColorStandard::itu709_2:
        return 1;
    case ColorStandard::itu601_4:
        return 6;
    case ColorStandard::itu2020:
        return 9;
    }
    return 2;
}
int transferCode(ColorStandard standard) {
    switch (standard) {
    case ColorStandard::itu709_2:
        return 1;
    case ColorStandard::itu601_4:
        return 6;
    case ColorStandard::itu2020:
        return 14;
    }
    return 2;
}
int matrixCode(ColorStandard standard) {
    switch (standard) {
    case ColorStandard::itu709_2:
        return 1;
    case ColorStandard::itu601_4:
        return 6;
    case ColorStandard::itu2020:
        return 9;
    }
    return 2;
}

} // namespace

double rateFactor(const SessionSettings& settings) {
    if (settings.refinementQP) return std::clamp(*settings.refinementQP, 0, 51);
    return settings.minQP ? static_cast<double>(std::clamp<int64_t>(*settings.minQP, 0, 51))
                          : defaultRateFactor;
}

bool constantQuality(const SessionSettings& settings) { return settings.realTime && settings.dataRateLimit; }

// The buffer is half a second of the rate; x264 treats a refill near the whole buffer as a
// one-picture buffer, so a picture is credited at most 40 % of it.
double creditableIntervals(const SessionSettings& settings) {
    const double fps = settings.expectedFrameRate > 0 && std::isfinite(settings.expectedFrameRate)
                           ? settings.expectedFrameRate
                           : defaultFrameRate;
    return std::max(1.0, 0.2 * fps);
}

bool parameters(const SessionSettings& s, unsigned cores, x264_param_t& p) {
    double fps = s.expectedFrameRate > 0 && std::isfinite(s.expectedFrameRate) ? s.expectedFrameRate
                                                                               : defaultFrameRate;
    bool baseline = s.profile == ProfileLevel::h264BaselineAutoLevel ||
                    s.profile == ProfileLevel::h264ConstrainedBaselineAutoLevel;
    bool constrained = s.profile == ProfileLevel::h264ConstrainedHighAutoLevel ||
                       s.profile == ProfileLevel::h264ConstrainedBaselineAutoLevel;

    if (s.realTime) {
        // Zero latency: no lookahead, no frame threads (they delay output by a picture
        // each), no B-frames; the picture that goes in is the one that comes out.
        auto setup = realTimeSetup(s.width, s.height, fps, cores);
        if (x264_param_default_preset(&p, setup.preset, "zerolatency") < 0) return false;
        p.i_threads = setup.threads;
        p.b_sliced_threads = 1;
        p.rc.i_lookahead = 0;
        p.i_sync_lookahead = 0;
        p.rc.b_mb_tree = 0;
        p.i_bframe = 0;
        // Screen pictures can say which macroblocks did not change; x264 then skips them
        // without searching (only where the last picture coded them at least as well).
        p.analyse.b_mb_info = 1;
        // Scrolled text moves by a line (about 20 pixels) or by tens of pixels a picture;
        // the preset's diamond within 16 pixels never finds it and codes the text again.
        // The multi-hexagon search within 64 finds it, and the macroblocks it matches are
        // cheap to code, so the CPU stays about the same (the clip benchmark).
        p.analyse.i_me_method = X264_ME_UMH;
        p.analyse.i_me_range = 64;
        // Sliced threads otherwise run the loop filter after x264_encoder_encode returns,
        // beside the next picture's set-up; with full reconstruction each slice filters its
        // rows as it codes them, the same pixels, finished before the picture comes out.
        if (s.changedAreas) p.b_full_recon = 1;
    } else {
        if (x264_param_default_preset(&p, "veryfast", nullptr) < 0) return false;
        if (!s.allowFrameReordering || constrained || baseline) p.i_bframe = 0;
    }

    p.i_width = s.width;
    p.i_height = s.height;
    p.i_csp = X264_CSP_NV12;
    p.b_vfr_input = 0;
    if (fps == std::floor(fps) && fps <= INT_MAX) {
        p.i_fps_num = static_cast<uint32_t>(fps);
        p.i_fps_den = 1;
    } else {
        p.i_fps_num =
            static_cast<uint32_t>(std::clamp(std::lround(fps * 1000), 1L, static_cast<long>(INT_MAX)));
        p.i_fps_den = 1000;
    }

    int64_t keyint = X264_KEYINT_MAX_INFINITE;
    if (s.maxKeyFrameInterval > 0) keyint = std::min(keyint, s.maxKeyFrameInterval);
    if (s.maxKeyFrameIntervalDuration > 0)
        keyint = std::min<int64_t>(keyint, clampInt(std::round(s.maxKeyFrameIntervalDuration * fps), 1));
    if (s.maxKeyFrameInterval > 0 || s.maxKeyFrameIntervalDuration > 0) {
        p.i_keyint_max = static_cast<int>(keyint);
        p.i_keyint_min = std::min(p.i_keyint_min, p.i_keyint_max);
    }
    if (p.i_keyint_max >= X264_KEYINT_MAX_INFINITE) {
        // Key frames only when asked for: no scene-cut IDRs either.
        p.i_keyint_max = X264_KEYINT_MAX_INFINITE;
        p.i_scenecut_threshold = 0;
    }

    if (constantQuality(s)) {
        // A stream with a peak limit codes every picture at the floor, as coarse as the
        // limit makes it and never finer: x264's constant quality with a fully
        // compressed rate factor gives each picture the floor itself as its quantiser,
        // and VBV raises it only where the limit needs. A refinement lowers the rate
        // factor for its own picture (rateFactor), so it is planned, sized and paid for
        // by the same VBV; a quantiser forced past the rate control would be steered back
        // by VBV's row control towards the size planned for the picture before. x264's
        // own floor stays at 0, since it clamps every picture and cannot move once open.
        p.rc.i_rc_method = X264_RC_CRF;
        p.rc.f_rf_constant = static_cast<float>(rateFactor(s));
        p.rc.f_qcompress = 1.0F;
        // Key frames at the floor too (x264 would put them a ratio below the P pictures).
        p.rc.f_ip_factor = 1.0F;
        // No step limit between pictures: after a refinement the next picture goes back
        // to the floor at once, and a refinement reaches its own quantiser in one step.
        p.rc.i_qp_step = 51;
        p.rc.i_qp_min = 0;
        // VBV's row control otherwise holds a picture to the size its predictor planned,
        // which for a refinement (the same picture again, finer) is far too small; with a
        // wide tolerance the rows are held only to what the buffer can give.
        p.rc.f_rate_tolerance = 100.0F;
        // At most `bytes` in any window of `seconds`: VBV lets a window hold the buffer
        // plus the rate over it, so a third of the limit is the buffer (what one picture
        // may take after a still screen) and the rest is the rate.
        const double bits = static_cast<double>(s.dataRateLimit->bytes) * 8;
        const double seconds = std::max(s.dataRateLimit->seconds, 1e-3);
        p.rc.i_vbv_buffer_size = clampInt(std::round(bits / 3 / 1000), 1);
        const double intervals = std::clamp(s.intervalsSincePrevious, 1.0, creditableIntervals(s));
        p.rc.i_vbv_max_bitrate = clampInt(std::round(bits * 2 / 3 / seconds / 1000 * intervals), 1);
        if (s.refinementQP && s.refinementBuffer > 0) {
            // x264 refills its buffer after a picture at the rate that picture was coded
            // with, and clamps the fill to that picture's buffer: a refinement given only
            // the ordinary split finds the buffer its predecessor emptied, and comes out
            // no finer than it. Its own buffer, refilled whole behind it, carries the
            // budget to the next refinement of the still screen; an ordinary picture
            // after it is back to the ordinary buffer, which x264 clamps the fill to.
            p.rc.i_vbv_buffer_size = clampInt(std::round(s.refinementBuffer * 8 / 1000), 1);
            p.rc.i_vbv_max_bitrate = clampInt(std::round(s.refinementBuffer * 8 * fps / 1000), 1);
        } else if (!s.refinementQP && s.ordinaryBuffer > 0) {
            p.rc.i_vbv_buffer_size = clampInt(std::round(s.ordinaryBuffer * 8 / 1000), 1);
        }
        if (s.averageBitRate > 0)
            p.rc.i_bitrate = clampInt(std::round(static_cast<double>(s.averageBitRate) / 1000), 1);
    } else {
        if (s.averageBitRate > 0) {
            p.rc.i_rc_method = X264_RC_ABR;
            p.rc.i_bitrate = clampInt(std::round(static_cast<double>(s.averageBitRate) / 1000), 1);
        }
        // Without a peak limit a real-time stream refines still pictures with a quantiser
        // of their own, below the floor: x264 clamps every picture to its floor, so there
        // the floor stays at 0.
        if (s.dataRateLimit) {
            double bits = static_cast<double>(s.dataRateLimit->bytes) * 8;
            p.rc.i_vbv_max_bitrate = clampInt(std::round(bits / s.dataRateLimit->seconds / 1000), 1);
            p.rc.i_vbv_buffer_size = clampInt(std::round(bits / 1000), 1);
        }
        if (s.minQP && !s.realTime) p.rc.i_qp_min = static_cast<int>(*s.minQP);
    }

    p.b_cabac = s.entropyMode == EntropyMode::cabac ? 1 : 0;
    p.vui.b_fullrange = 0;
    if (s.colorPrimaries) p.vui.i_colorprim = primariesCode(*s.colorPrimaries);
    if (s.transferFunction) p.vui.i_transfer = transferCode(*s.transferFunction);
    if (s.yCbCrMatrix) p.vui.i_colmatrix = matrixCode(*s.yCbCrMatrix);

    // Length-prefixed NAL units, parameter sets only from x264_encoder_headers.
    p.b_annexb = 0;
    p.b_repeat_headers = 0;
    p.b_aud = 0;
    p.i_log_level = X264_LOG_NONE;

    const char* profile = baseline                                       ? "baseline"
                          : s.profile == ProfileLevel::h264MainAutoLevel ? "main"
                                                                         : "high";
    return x264_param_apply_profile(&p, profile) == 0;
}

} // namespace platform::x264backend
