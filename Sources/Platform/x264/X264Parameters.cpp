#include "Platform/x264/X264Parameters.hpp"

#include <algorithm>
#include <climits>
#include <cmath>

namespace platform::x264backend {

// Real time means one picture is encoded well inside its frame interval, with room left for
// capture, the rest of the helper and whatever the user runs. Measured on an 8-core x86-64
// machine with desktop-like content (text, edges, a scrolling window), x264 164, zero
// latency tuning, ABR with VBV:
//
//   picture    preset     1 slice   4 slices   8 slices   (median ms per picture)
//   1280x720   veryfast     4.2       2.1        3.5
//   1920x1080  superfast    7.1       5.6        7.3
//   1920x1080  veryfast    10.0       8.8       10.8
//   2560x1440  superfast   18.6       8.7       15.3
//   2560x1440  ultrafast   10.1       5.7        7.9
//
// Slices beyond four cost more in synchronisation than they win (and each slice costs a
// little compression), and half the cores is all the encoder may take; so the slice count
// is half the cores, at most four. The preset then follows from the work per slice thread,
// in 16x16 macroblocks per second: up to 30k (720p30 on four slices) veryfast, up to 130k
// (1080p30 to 1080p60 or 1440p30 on four slices) superfast, beyond that (1440p60, or any
// large picture on one or two cores) ultrafast.
RealTimeSetup realTimeSetup(int64_t width, int64_t height, double fps, unsigned cores) {
    int threads = static_cast<int>(std::clamp<unsigned>(cores / 2, 1, 4));
    double macroblocks =
        std::ceil(std::max<int64_t>(width, 1) / 16.0) * std::ceil(std::max<int64_t>(height, 1) / 16.0);
    double perThread = macroblocks * std::max(fps, 1.0) / threads;
    const char* preset = perThread <= 30000 ? "veryfast" : perThread <= 130000 ? "superfast" : "ultrafast";
    return {preset, threads};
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

    if (s.averageBitRate > 0) {
        p.rc.i_rc_method = X264_RC_ABR;
        p.rc.i_bitrate = clampInt(std::round(static_cast<double>(s.averageBitRate) / 1000), 1);
    }
    if (s.dataRateLimit) {
        double bits = static_cast<double>(s.dataRateLimit->bytes) * 8;
        p.rc.i_vbv_max_bitrate = clampInt(std::round(bits / s.dataRateLimit->seconds / 1000), 1);
        p.rc.i_vbv_buffer_size = clampInt(std::round(bits / 1000), 1);
    }
    if (s.minQP) p.rc.i_qp_min = static_cast<int>(*s.minQP);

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
