// H.264 compression sessions on libx264. Each session owns one x264 encoder and one
// thread: pictures are queued by encodeFrame and encoded on that thread, which also calls
// the output handlers, one per picture, in the order the pictures came in (x264 runs
// without reordering in real time; otherwise each output finds its own handler through
// the picture's opaque pointer).
//
// The x264 encoder is opened lazily (prepareToEncodeFrames or the first picture), because
// the properties that shape it arrive one at a time after creation.

#include "Platform/CompressionSessions.hpp"
#include "Platform/Thread.hpp"
#include "Platform/x264/X264Parameters.hpp"
#include "Platform/x264/X264Steps.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <thread>

namespace platform {

namespace {

using x264backend::SessionSettings;
namespace status = compressionStatus;

constexpr int maxSide = 16384;

std::optional<double> number(const PropertyValue& value) {
    if (auto i = std::get_if<int64_t>(&value)) return static_cast<double>(*i);
    if (auto d = std::get_if<double>(&value)) return std::isfinite(*d) ? std::optional(*d) : std::nullopt;
    return std::nullopt;
}

bool isBaseline(ProfileLevel profile) {
    return profile == ProfileLevel::h264BaselineAutoLevel ||
           profile == ProfileLevel::h264ConstrainedBaselineAutoLevel;
}

// Checks one property against what x264 can do and records it in `s`.
int32_t apply(SessionSettings& s, SessionProperty property, const PropertyValue& value) {
    switch (property) {
    case SessionProperty::realTime:
        if (auto b = std::get_if<bool>(&value)) return s.realTime = *b, 0;
        return status::parameter;
    case SessionProperty::profileLevel:
        if (auto p = std::get_if<ProfileLevel>(&value)) {
            // Baseline has no CABAC.
            if (isBaseline(*p) && s.entropyMode == EntropyMode::cabac) return status::propertyNotSupported;
            s.profile = *p;
            return 0;
        }
        return status::parameter;
    case SessionProperty::allowFrameReordering:
        if (auto b = std::get_if<bool>(&value)) return s.allowFrameReordering = *b, 0;
        return status::parameter;
    case SessionProperty::averageBitRate:
        if (auto n = number(value); n && *n >= 0 && *n <= 1e12) return s.averageBitRate = std::llround(*n), 0;
        return status::parameter;
    case SessionProperty::dataRateLimits: {
        auto limits = std::get_if<std::vector<int64_t>>(&value);
        if (!limits || limits->empty() || limits->size() % 2 != 0) return status::parameter;
        for (auto v : *limits)
            if (v <= 0 || v > (int64_t(1) << 40)) return status::parameter;
        // x264 has one VBV, so it can keep one limit, not several windows.
        if (limits->size() > 2) return status::propertyNotSupported;
        s.dataRateLimit = SessionSettings::DataRateLimit{(*limits)[0], static_cast<double>((*limits)[1])};
        return 0;
    }
    case SessionProperty::expectedFrameRate:
        if (auto n = number(value); n && *n >= 0 && *n <= 1000) return s.expectedFrameRate = *n, 0;
        return status::parameter;
    case SessionProperty::maxKeyFrameInterval:
        if (auto i = std::get_if<int64_t>(&value); i && *i >= 0) return s.maxKeyFrameInterval = *i, 0;
        return status::parameter;
    case SessionProperty::maxKeyFrameIntervalDuration:
        if (auto n = number(value); n && *n >= 0) return s.maxKeyFrameIntervalDuration = *n, 0;
        return status::parameter;
    case SessionProperty::minAllowedFrameQP:
        if (auto i = std::get_if<int64_t>(&value); i && *i >= 0 && *i <= 51) return s.minQP = *i, 0;
        return status::parameter;
    case SessionProperty::h264EntropyMode:
        if (auto e = std::get_if<EntropyMode>(&value)) {
            if (*e == EntropyMode::cabac && isBaseline(s.profile)) return status::propertyNotSupported;
            s.entropyMode = *e;
            return 0;
        }
        return status::parameter;
    case SessionProperty::colorPrimaries:
        if (auto c = std::get_if<ColorStandard>(&value)) return s.colorPrimaries = *c, 0;
        return status::parameter;
    case SessionProperty::transferFunction:
        if (auto c = std::get_if<ColorStandard>(&value)) return s.transferFunction = *c, 0;
        return status::parameter;
    case SessionProperty::yCbCrMatrix:
        if (auto c = std::get_if<ColorStandard>(&value)) return s.yCbCrMatrix = *c, 0;
        return status::parameter;
    case SessionProperty::usingHardwareAcceleratedVideoEncoder:
        return status::propertyReadOnly;
    case SessionProperty::changedAreas:
        if (auto b = std::get_if<bool>(&value)) return s.changedAreas = *b, 0;
        return status::parameter;
    }
    return status::propertyNotSupported;
}

// Properties x264_encoder_reconfig can change in a running stream.
bool changeableWhileEncoding(SessionProperty property) {
    return property == SessionProperty::averageBitRate || property == SessionProperty::dataRateLimits ||
           property == SessionProperty::minAllowedFrameQP;
}

// The picture a decoder of the stream holds: x264's reconstruction of the picture coded
// last, which is what any decoder makes of it. x264's own account of the macroblocks it left
// alone (mb_info with b_mb_info_update) is not enough: a macroblock it keeps on a "constant"
// hint whose predicted motion is not zero is coded as a zero vector with a residual, which
// may change its pixels, and the loop filter of its changed neighbours reaches into it;
// neither clears the flag. Comparing the pictures themselves leaves nothing out.
class DecodedPicture {
  public:
    // Where `image` (NV12, the reconstruction of the picture just coded) differs from the
    // picture kept, in whole macroblocks, joined into rectangles; the kept picture becomes
    // `image`. Absent for a key frame or when no picture is kept.
    std::optional<std::vector<PictureChanges::Rect>> follow(const x264_image_t& image, bool key, int width,
                                                            int height) {
        if ((image.i_csp & X264_CSP_MASK) != X264_CSP_NV12 || image.i_plane < 2 || !image.plane[0] ||
            !image.plane[1] || width <= 0 || height <= 0) {
            kept_ = false;
            return std::nullopt;
        }
        const auto w = static_cast<size_t>(width);
        const int chromaHeight = height / 2;
        const size_t size = w * static_cast<size_t>(height + chromaHeight);
        const bool compare = kept_ && !key && planes_.size() == size;
        planes_.resize(size);
        const int columns = (width + 15) / 16, rows = (height + 15) / 16;
        changed_.assign(static_cast<size_t>(columns), 0);
        std::vector<PictureChanges::Rect> areas;
        // Rectangles that reach down to the row above, which a run of the same columns extends.
        std::vector<size_t> open, stillOpen;

        // One line of samples: a line that differs is searched macroblock by macroblock
        // (a chroma line's 16 bytes are the same macroblock's 8 Cb/Cr pairs), then kept.
        auto line = [&](const uint8_t* source, uint8_t* kept) {
            if (compare && std::memcmp(kept, source, w) != 0) {
                for (size_t c = 0; c < changed_.size(); ++c) {
                    const size_t from = c * 16;
                    if (!changed_[c] &&
                        std::memcmp(kept + from, source + from, std::min<size_t>(16, w - from)) != 0)
                        changed_[c] = 1;
                }
            } else if (compare) {
                return;
            }
            std::memcpy(kept, source, w);
        };
        for (int row = 0; row < rows; ++row) {
            std::fill(changed_.begin(), changed_.end(), uint8_t{0});
            for (int y = row * 16; y < std::min(row * 16 + 16, height); ++y)
                line(image.plane[0] + static_cast<ptrdiff_t>(y) * image.i_stride[0],
                     planes_.data() + static_cast<size_t>(y) * w);
            for (int y = row * 8; y < std::min(row * 8 + 8, chromaHeight); ++y)
                line(image.plane[1] + static_cast<ptrdiff_t>(y) * image.i_stride[1],
                     planes_.data() + static_cast<size_t>(height + y) * w);
            if (!compare) continue;
            stillOpen.clear();
            const int top = row * 16, bottom = std::min(top + 16, height);
            for (int c = 0; c < columns;) {
                if (!changed_[static_cast<size_t>(c)]) {
                    ++c;
                    continue;
                }
                const int first = c;
                while (c < columns && changed_[static_cast<size_t>(c)])
                    ++c;
                const int left = first * 16, right = std::min(c * 16, width);
                auto above = std::find_if(open.begin(), open.end(), [&](size_t i) {
                    return areas[i].x == left && areas[i].width == right - left;
                });
                if (above != open.end()) {
                    areas[*above].height = bottom - areas[*above].y;
                    stillOpen.push_back(*above);
                } else {
                    stillOpen.push_back(areas.size());
                    areas.push_back({left, top, right - left, bottom - top});
                }
            }
            open.swap(stillOpen);
        }
        kept_ = true;
        if (!compare) return std::nullopt;
        return areas;
    }
    // The decoder starts again (a new encoder): nothing to compare with.
    void forget() { kept_ = false; }

  private:
    std::vector<uint8_t> planes_;  // luma lines, then interleaved chroma lines, without padding
    std::vector<uint8_t> changed_; // per macroblock column of the row being compared
    bool kept_ = false;
};

struct Job {
    // A picture to encode, or (without a handler) a barrier that completeFrames waits on.
    std::shared_ptr<PixelBuffer> buffer;
    MediaTime presentationTime;
    bool forceKeyFrame = false;
    std::optional<int32_t> quantizer;
    // The buffer's change attachment, merged with those of pictures given up before it.
    std::shared_ptr<const PictureChanges> changes;
    // A newer picture came in before this one was started: it is handed back as dropped.
    bool superseded = false;
    CompressionOutputHandler handler;
    std::shared_ptr<std::promise<void>> done;
};

struct Delivery {
    CompressionOutputHandler handler;
    int32_t status = 0;
    uint32_t flags = 0;
    std::shared_ptr<const EncodedSample> sample;
};

class Core {
  public:
    Core(int width, int height, bool lowLatency) {
        settings_.width = width;
        settings_.height = height;
        // Low-latency rate control is what zero-latency tuning gives.
        settings_.realTime = lowLatency;
        realTime_ = lowLatency;
        cores_ = std::max(1u, std::thread::hardware_concurrency());
    }
    ~Core() { close(); }

    bool invalid() const { return invalid_.load(); }

    // What changed from the picture before `skipped` to the one after it, when the two
    // attachments chain.
    static std::shared_ptr<const PictureChanges>
    throughSkipped(const std::shared_ptr<const PictureChanges>& skipped,
                   const std::shared_ptr<const PictureChanges>& next) {
        if (!skipped || !next || skipped->picture == 0 || next->previous != skipped->picture) return nullptr;
        auto merged = std::make_shared<PictureChanges>(*next);
        merged->previous = skipped->previous;
        merged->rectangles.insert(merged->rectangles.end(), skipped->rectangles.begin(),
                                  skipped->rectangles.end());
        return merged;
    }

    int32_t setProperty(SessionProperty property, const PropertyValue& value) {
        if (invalid()) return status::invalidSession;
        std::lock_guard guard(encoderMutex_);
        if (started_ && !changeableWhileEncoding(property))
            return property == SessionProperty::usingHardwareAcceleratedVideoEncoder
                       ? status::propertyReadOnly
                       : status::propertyNotSupported;
        SessionSettings changed = settings_;
        if (int32_t result = apply(changed, property, value); result != 0) return result;
        if (encoder_) {
            x264_param_t p;
            if (!x264backend::parameters(changed, cores_, p)) return status::propertyNotSupported;
            x264backend::applyStep(steps_.step(), p);
            if (x264_encoder_reconfig(encoder_, &p) < 0) return status::propertyNotSupported;
        }
        settings_ = changed;
        values_[property] = value;
        realTime_ = settings_.realTime;
        return 0;
    }

    PropertyRead copyProperty(SessionProperty property) {
        if (invalid()) return {status::invalidSession, std::nullopt};
        if (property == SessionProperty::usingHardwareAcceleratedVideoEncoder)
            return {0, PropertyValue(false)};
        std::lock_guard guard(encoderMutex_);
        auto found = values_.find(property);
        if (found == values_.end()) return {0, std::nullopt};
        return {0, found->second};
    }

    int32_t prepare() {
        if (invalid()) return status::invalidSession;
        std::lock_guard guard(encoderMutex_);
        return openLocked() ? 0 : status::encoderMalfunction;
    }

    int32_t submit(Job job) {
        {
            std::lock_guard guard(mutex_);
            if (invalid_) return status::invalidSession;
            if (job.handler && realTime_.load()) {
                // A real-time stream that fell behind shows the newest picture rather than
                // queueing latency: pictures still waiting are given up (their handlers hear
                // so, in order), but a key frame one of them asked for moves to this one.
                for (auto& waiting : jobs_) {
                    if (!waiting.handler || waiting.superseded) continue;
                    waiting.superseded = true;
                    job.forceKeyFrame = job.forceKeyFrame || waiting.forceKeyFrame;
                    // A key frame at a refinement's fine quantiser would cost several key
                    // frames; it is coded as an ordinary one.
                    if (job.forceKeyFrame) job.quantizer.reset();
                    job.changes = throughSkipped(waiting.changes, job.changes);
                    waiting.buffer.reset();
                }
            }
            jobs_.push_back(std::move(job));
        }
        wake_.notify_one();
        return 0;
    }

    int32_t completeFrames() {
        if (invalid()) return status::invalidSession;
        if (std::this_thread::get_id() == worker_) {
            // Called from an output handler: the queued pictures are behind us on this very
            // thread, so encode them here.
            drain();
            return 0;
        }
        auto done = std::make_shared<std::promise<void>>();
        auto finished = done->get_future();
        Job barrier;
        barrier.done = done;
        if (int32_t result = submit(std::move(barrier)); result != 0) return result;
        // Also wakes when invalidate drops the barrier.
        finished.wait();
        return 0;
    }

    void invalidate() {
        std::deque<Job> dropped;
        {
            std::lock_guard guard(mutex_);
            invalid_ = true;
            dropped.swap(jobs_);
        }
        wake_.notify_all();
        {
            std::lock_guard guard(encoderMutex_);
            pending_.clear();
        }
        // Handlers and buffers of dropped pictures go here, outside every lock.
        dropped.clear();
    }

    // The session's thread.
    void run() {
        worker_ = std::this_thread::get_id();
        for (;;) {
            Job job;
            {
                std::unique_lock lock(mutex_);
                wake_.wait(lock, [&] { return invalid_ || !jobs_.empty(); });
                if (invalid_) break;
                job = std::move(jobs_.front());
                jobs_.pop_front();
            }
            process(job);
        }
        std::lock_guard guard(encoderMutex_);
        close();
    }

  private:
    void drain() {
        for (;;) {
            Job job;
            {
                std::lock_guard guard(mutex_);
                if (invalid_ || jobs_.empty()) break;
                job = std::move(jobs_.front());
                jobs_.pop_front();
            }
            process(job);
        }
        deliver(flush());
    }

    void process(Job& job) {
        if (!job.handler) {
            deliver(flush());
            job.done->set_value();
            return;
        }
        if (job.superseded) {
            pictureGivenUp();
            std::vector<Delivery> dropped;
            dropped.push_back({std::move(job.handler), 0, encodeInfo::frameDropped, nullptr});
            deliver(std::move(dropped));
            return;
        }
        deliver(encode(job));
    }

    void deliver(std::vector<Delivery> deliveries) {
        for (auto& d : deliveries) {
            if (invalid()) return;
            d.handler(d.status, d.flags, std::move(d.sample));
        }
    }

    bool openLocked() {
        if (encoder_) return true;
        x264_param_t p;
        if (!x264backend::parameters(settings_, cores_, p)) return false;
        encoder_ = x264_encoder_open(&p);
        if (!encoder_) return false;
        started_ = true;
        steps_ = x264backend::StepPolicy{};
        x264_nal_t* nals = nullptr;
        int count = 0;
        parameterSets_.clear();
        if (x264_encoder_headers(encoder_, &nals, &count) < 0) {
            close();
            return false;
        }
        for (int i = 0; i < count; ++i) {
            if (nals[i].i_type != NAL_SPS && nals[i].i_type != NAL_PPS) continue;
            // Each payload starts with its own 4-byte length; the set itself follows.
            if (nals[i].i_payload <= 4) continue;
            parameterSets_.emplace_back(nals[i].p_payload + 4, nals[i].p_payload + nals[i].i_payload);
        }
        return true;
    }

    // With encoderMutex_ held (or from the destructor).
    void close() {
        if (encoder_) x264_encoder_close(encoder_);
        encoder_ = nullptr;
        lastPicture_ = 0;
        ordinaryAccount_ = {};
        decoded_.forget();
    }

    // Fills unchanged_ with one byte per macroblock, X264_MBINFO_CONSTANT where the
    // changes leave it alone. False when they do not describe a change from the picture
    // encoded last (a re-encoded picture, a skipped one, another source).
    bool unchangedMacroblocks(const std::shared_ptr<const PictureChanges>& changes) {
        if (!changes || lastPicture_ == 0 || changes->previous != lastPicture_ ||
            changes->picture == lastPicture_ || !settings_.realTime)
            return false;
        const int columns = (settings_.width + 15) / 16, rows = (settings_.height + 15) / 16;
        unchanged_.assign(static_cast<size_t>(columns) * rows, X264_MBINFO_CONSTANT);
        uint8_t* map = unchanged_.data();
        for (const auto& r : changes->rectangles) {
            const int left = std::max(r.x, 0), top = std::max(r.y, 0);
            const int right = std::min(r.x + r.width, settings_.width);
            const int bottom = std::min(r.y + r.height, settings_.height);
            if (left >= right || top >= bottom) continue;
            const int first = left / 16, count = (right - 1) / 16 - first + 1;
            for (int row = top / 16; row <= (bottom - 1) / 16; ++row)
                std::memset(map + static_cast<size_t>(row) * columns + first, 0, static_cast<size_t>(count));
        }
        return true;
    }

    std::shared_ptr<const EncodedSample> sample(x264_nal_t* nals, int count, int size,
                                                const x264_picture_t& out, MediaTime presentationTime) {
        auto result = std::make_shared<EncodedSample>();
        std::vector<uint8_t> data;
        if (count > 0 && size > 0) {
            // x264 lays the payloads out back to back, each behind its 4-byte length.
            data.assign(nals[0].p_payload, nals[0].p_payload + size);
        }
        result->data = std::move(data);
        result->notSync = !out.b_keyframe;
        result->format = H264FormatDescription{parameterSets_, 4};
        result->presentationTime = presentationTime;
        if (out.i_qpplus1 > 0) result->quantizer = out.i_qpplus1 - 1;
        result->cheaperSteps = static_cast<int>(steps_.step());
        // Real time only: there the picture out is the one just put in, and every one is a
        // reference a decoder keeps.
        if (settings_.changedAreas && settings_.realTime)
            result->changedAreas =
                decoded_.follow(out.img, out.b_keyframe, settings_.width, settings_.height);
        return result;
    }

    // One output picture of x264 goes to the handler of the picture it came from.
    void collect(x264_nal_t* nals, int count, int size, const x264_picture_t& out,
                 std::vector<Delivery>& into) {
        auto found = pending_.find(reinterpret_cast<intptr_t>(out.opaque));
        if (found == pending_.end()) return;
        Delivery d{std::move(found->second.handler), 0, 0,
                   sample(nals, count, size, out, found->second.time)};
        pending_.erase(found);
        into.push_back(std::move(d));
    }

    std::vector<Delivery> encode(Job& job) {
        std::vector<Delivery> deliveries;
        std::lock_guard guard(encoderMutex_);
        auto fail = [&](int32_t code) {
            deliveries.push_back({std::move(job.handler), code, encodeInfo::frameDropped, nullptr});
            return std::move(deliveries);
        };
        if (!openLocked()) return fail(status::encoderMalfunction);
        PixelBuffer& buffer = *job.buffer;
        if (buffer.pixelFormat() != pixelFormat420v || buffer.width() != settings_.width ||
            buffer.height() != settings_.height)
            return fail(status::parameter);
        if (buffer.lockBaseAddress(LockFlags::readOnly) != 0) return fail(status::parameter);

        x264_picture_t in, out;
        x264_picture_init(&in);
        in.img.i_csp = X264_CSP_NV12;
        in.img.i_plane = 2;
        for (size_t plane = 0; plane < 2; ++plane) {
            // The capture's own planes, read in place.
            in.img.plane[plane] = buffer.baseAddress(plane);
            in.img.i_stride[plane] = static_cast<int>(buffer.bytesPerRow(plane));
        }
        if (!in.img.plane[0] || !in.img.plane[1]) {
            buffer.unlockBaseAddress(LockFlags::readOnly);
            return fail(status::parameter);
        }
        in.i_pts = nextPts_++;
        in.i_type = job.forceKeyFrame ? X264_TYPE_IDR : X264_TYPE_AUTO;
        if (x264backend::constantQuality(settings_)) {
            // A refinement changes the rate factor for its picture, and the next picture
            // changes it back; x264 takes the change with the picture that follows it.
            std::optional<int32_t> wanted;
            if (job.quantizer) wanted = std::clamp(*job.quantizer, 0, 51);
            const auto now = std::chrono::steady_clock::now();
            const double fps =
                settings_.expectedFrameRate > 0 ? settings_.expectedFrameRate : x264backend::defaultFrameRate;
            double intervals = 1;
            if (lastEncoded_)
                intervals = std::clamp(std::chrono::duration<double>(now - *lastEncoded_).count() * fps, 1.0,
                                       x264backend::creditableIntervals(settings_));
            lastEncoded_ = now;
            // Whole intervals, so that a stream at its frame rate is not reconfigured.
            intervals = std::floor(intervals);
            const double buffer = wanted ? refinementBuffer(now) : 0;
            const double ordinary = !wanted && ordinaryAccount_.held ? ordinaryAccount_.fill : 0;
            if (wanted != settings_.refinementQP || intervals != settings_.intervalsSincePrevious ||
                buffer != settings_.refinementBuffer || ordinary != settings_.ordinaryBuffer) {
                SessionSettings changed = settings_;
                changed.refinementQP = wanted;
                changed.intervalsSincePrevious = intervals;
                changed.refinementBuffer = buffer;
                changed.ordinaryBuffer = ordinary;
                x264_param_t p;
                if (x264backend::parameters(changed, cores_, p)) {
                    // The cheaper analysis the encoder stepped down to holds through a refinement.
                    x264backend::applyStep(steps_.step(), p);
                    if (x264_encoder_reconfig(encoder_, &p) == 0) settings_ = changed;
                }
            }
        } else if (job.quantizer) {
            in.i_qpplus1 = std::clamp(*job.quantizer, 0, 51) + 1;
        }
        // Kept by us, not handed to x264 to free: with sliced threads x264 frees it when its
        // last slice thread is done, while the others may still read it. Real-time x264
        // has finished the picture when encode returns, so the map can be reused then.
        if (unchangedMacroblocks(job.changes)) in.prop.mb_info = unchanged_.data();
        const uint64_t picture = job.changes ? job.changes->picture : 0;
        intptr_t id = nextId_++;
        in.opaque = reinterpret_cast<void*>(id);
        pending_[id] = {std::move(job.handler), job.presentationTime};

        x264_nal_t* nals = nullptr;
        int count = 0;
        const auto started = std::chrono::steady_clock::now();
        int size = x264_encoder_encode(encoder_, &nals, &count, &in, &out);
        const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - started;
        // x264 has copied the picture into its own frame by now.
        buffer.unlockBaseAddress(LockFlags::readOnly);
        job.buffer.reset();
        lastPicture_ = size < 0 ? 0 : picture;
        if (size < 0) {
            decoded_.forget();
            auto handler = std::move(pending_[id].handler);
            pending_.erase(id);
            deliveries.push_back(
                {std::move(handler), status::encoderMalfunction, encodeInfo::frameDropped, nullptr});
            return deliveries;
        }
        if (size > 0) collect(nals, count, size, out, deliveries);
        if (x264backend::constantQuality(settings_)) {
            recent_.emplace_back(std::chrono::steady_clock::now(), size);
            account(size);
        }
        if (settings_.realTime) {
            const double fps =
                settings_.expectedFrameRate > 0 ? settings_.expectedFrameRate : x264backend::defaultFrameRate;
            if (auto step = steps_.encoded(took.count(), 1000.0 / fps)) changeStep(*step);
        }
        return deliveries;
    }

    // What a refinement of a still screen may spend, in bytes: what the stream's limit
    // leaves in the window behind it. (Measured: a buffer held to twice the one before,
    // against x264 coding a picture coarser in a buffer under half full, made the first
    // two refinements smaller and coarser, not finer.)
    double refinementBuffer(std::chrono::steady_clock::time_point now) {
        const auto& limit = *settings_.dataRateLimit;
        const auto window = std::chrono::duration<double>(std::max(limit.seconds, 1e-3));
        while (!recent_.empty() && recent_.front().first + window <= now)
            recent_.pop_front();
        double spent = 0;
        for (const auto& sent : recent_)
            spent += sent.second;
        // A window already spent still leaves x264 a buffer to code the picture in: the
        // smallest it takes, which codes next to nothing.
        return std::max(std::floor(static_cast<double>(limit.bytes) - spent), 1000.0);
    }

    // The ordinary pictures' own VBV account, as x264 keeps it but without the refinements'
    // bytes: each picture spends its bytes and is credited its interval's share of the
    // rate, up to the ordinary buffer. While x264's fill may still hold a refinement's
    // budget, ordinary pictures get this fill as their buffer (x264 plans a picture within
    // the smaller of its fill and its buffer), until the account is full again after an
    // ordinary picture, when x264's fill is the ordinary one.
    void account(int bytes) {
        const auto& limit = *settings_.dataRateLimit;
        const double seconds = std::max(limit.seconds, 1e-3);
        const double full = static_cast<double>(limit.bytes) / 3;
        const double fps =
            settings_.expectedFrameRate > 0 ? settings_.expectedFrameRate : x264backend::defaultFrameRate;
        const double credit = static_cast<double>(limit.bytes) * 2 / 3 / seconds / fps *
                              std::max(settings_.intervalsSincePrevious, 1.0);
        auto& a = ordinaryAccount_;
        if (!a.opened) a = {.fill = full * 0.9, .held = false, .opened = true};
        if (settings_.refinementQP) {
            a.fill = std::min(full, a.fill + credit);
            a.held = true;
            return;
        }
        const bool heldThisPicture = settings_.ordinaryBuffer > 0;
        a.fill = std::min(full, std::max(0.0, a.fill - bytes) + credit);
        if (heldThisPicture && a.fill >= full) a.held = false;
    }

    // The newest-first path gave a picture up: the encoder may be falling behind.
    void pictureGivenUp() {
        std::lock_guard guard(encoderMutex_);
        if (!encoder_ || !settings_.realTime) return;
        if (auto step = steps_.dropped()) changeStep(*step);
    }

    // With encoderMutex_ held and the encoder open. Should x264 refuse, the policy still
    // moves on (it only ever asks for analysis x264 can change), and the next step retries.
    void changeStep(x264backend::Step step) {
        x264_param_t p;
        if (!x264backend::parameters(settings_, cores_, p)) return;
        x264backend::applyStep(step, p);
        x264_encoder_reconfig(encoder_, &p);
    }

    // Pictures x264 still holds (only outside real time). x264 takes no picture after a
    // flush, so the next one opens a fresh encoder, which starts with an IDR.
    std::vector<Delivery> flush() {
        std::vector<Delivery> deliveries;
        std::lock_guard guard(encoderMutex_);
        if (!encoder_ || x264_encoder_delayed_frames(encoder_) == 0) return deliveries;
        while (x264_encoder_delayed_frames(encoder_) > 0) {
            x264_nal_t* nals = nullptr;
            int count = 0;
            x264_picture_t out;
            int size = x264_encoder_encode(encoder_, &nals, &count, nullptr, &out);
            if (size < 0) break;
            if (size > 0) collect(nals, count, size, out, deliveries);
        }
        for (auto& [id, waiting] : pending_)
            deliveries.push_back(
                {std::move(waiting.handler), status::encoderMalfunction, encodeInfo::frameDropped, nullptr});
        pending_.clear();
        close();
        return deliveries;
    }

    struct Pending {
        CompressionOutputHandler handler;
        MediaTime time;
    };

    std::mutex mutex_; // jobs_ and invalid_ transitions
    std::condition_variable wake_;
    std::deque<Job> jobs_;
    std::atomic<bool> invalid_{false};
    std::atomic<bool> realTime_{false};
    std::atomic<std::thread::id> worker_{};

    std::mutex encoderMutex_; // everything below
    SessionSettings settings_;
    std::map<SessionProperty, PropertyValue> values_;
    unsigned cores_ = 1;
    x264_t* encoder_ = nullptr;
    bool started_ = false;
    std::vector<std::vector<uint8_t>> parameterSets_;
    std::map<intptr_t, Pending> pending_;
    int64_t nextPts_ = 0;
    std::optional<std::chrono::steady_clock::time_point> lastEncoded_; // of a peak-limited stream
    // The pictures of a peak-limited stream within its limit's window: when, and bytes.
    std::deque<std::pair<std::chrono::steady_clock::time_point, int>> recent_;
    struct OrdinaryAccount {
        double fill = 0;     // bytes
        bool held = false;   // x264's fill may hold more than this account
        bool opened = false; // x264 starts its fill at 90 % of the buffer
    } ordinaryAccount_;
    intptr_t nextId_ = 1;
    x264backend::StepPolicy steps_;  // how far the running encoder has stepped down
    uint64_t lastPicture_ = 0;       // the change number of the picture x264 coded last, 0 if unknown
    std::vector<uint8_t> unchanged_; // the macroblock map of the picture being encoded
    DecodedPicture decoded_;         // with changedAreas: the picture a decoder holds
};

class X264CompressionSession final : public CompressionSession {
  public:
    X264CompressionSession(int width, int height, bool lowLatency)
        : core_(std::make_shared<Core>(width, height, lowLatency)) {
        thread_ = Thread([core = core_] { core->run(); });
    }
    ~X264CompressionSession() override {
        core_->invalidate();
        // The last reference may go from an output handler, on the session's own thread:
        // that thread then ends once the handler returns, and the thread yard joins it.
        if (thread_.isCurrent())
            thread_.release();
        else
            thread_.join();
    }

    int32_t setProperty(SessionProperty property, const PropertyValue& value) override {
        return core_->setProperty(property, value);
    }
    PropertyRead copyProperty(SessionProperty property) override { return core_->copyProperty(property); }
    int32_t prepareToEncodeFrames() override { return core_->prepare(); }

    int32_t encodeFrame(std::shared_ptr<PixelBuffer> imageBuffer, MediaTime presentationTime, MediaTime,
                        std::optional<FrameProperties> frameProperties,
                        CompressionOutputHandler handler) override {
        if (!imageBuffer || !handler) return status::parameter;
        Job job;
        job.buffer = std::move(imageBuffer);
        job.presentationTime = presentationTime;
        job.forceKeyFrame = frameProperties && frameProperties->forceKeyFrame;
        job.changes = job.buffer->changes();
        if (frameProperties) job.quantizer = frameProperties->baseFrameQP;
        job.handler = std::move(handler);
        return core_->submit(std::move(job));
    }

    // x264 finishes pictures in order, so completing up to any time means completing all.
    int32_t completeFrames(MediaTime) override { return core_->completeFrames(); }
    void invalidate() override { core_->invalidate(); }

  private:
    std::shared_ptr<Core> core_;
    Thread thread_;
};

class X264CompressionSessions final : public CompressionSessions {
  public:
    SessionCreation create(int32_t width, int32_t height, CodecType codec,
                           const EncoderSpecification& specification) override {
        // Software only: a hardware encoder is what this machine does not have.
        if (codec != CodecType::h264 || specification.enableHardwareAcceleratedVideoEncoder)
            return {status::couldNotFindEncoder, nullptr};
        // 4:2:0 needs even sides.
        if (width <= 0 || height <= 0 || width > maxSide || height > maxSide || width % 2 != 0 ||
            height % 2 != 0)
            return {status::parameter, nullptr};
        return {0, std::make_shared<X264CompressionSession>(width, height,
                                                            specification.enableLowLatencyRateControl)};
    }
    std::optional<bool> hardwareEncoderListed(CodecType) override { return false; }
};

} // namespace

std::shared_ptr<CompressionSessions> makeX264CompressionSessions() {
    return std::make_shared<X264CompressionSessions>();
}

} // namespace platform
