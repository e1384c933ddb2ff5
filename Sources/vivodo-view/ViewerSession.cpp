/*
 * Runs one viewer session. It starts the helper as a child process, queues the start request, and
 * then in a single poll loop reads the helper's binary records from its standard output and its
 * log text from its standard error. The same loop writes queued request lines to the helper's
 * input and, with forward, passes on lines typed on standard input. Video records go to
 * stream.h264 and the decoder; every other record is logged to records.jsonl and updates the
 * cursor, display size or summary. Duration, interrupt, end of typed input, a broken record or an
 * early end of output all stop the session by closing the helper's input, and the helper is killed
 * if it outlives the grace period. finish waits for the exit, flushes the decoder, writes the last
 * picture and summary.json, and returns 1 on any failure.
 */
#include "ViewerSession.hpp"

#include "ChildProcess.hpp"
#include "CursorOverlay.hpp"
#include "CursorRecords.hpp"
#include "LiveStatus.hpp"
#include "PictureWriter.hpp"
#include "RecordCheck.hpp"
#include "RecordLog.hpp"
#include "ScreenKit/ScreenWireReader.hpp"
#include "SessionSummary.hpp"
#include "VideoDecoder.hpp"

#include "ScreenKit/ScreenRequest.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <unistd.h>

namespace ScreenWire = screenkit::ScreenWire;
using screenkit::ScreenRequest;

namespace viewer {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Interval between redraws of the live status line on standard error.
constexpr auto statusEvery = 250ms;
// latest.png is rewritten at most once per interval, and only when something changed.
constexpr auto pictureEvery = 1s;
constexpr auto graceAfterInputEnd = 5s; // the helper cleans up and exits when its input ends
constexpr auto graceAfterBrokenRecord = 2s;
constexpr auto graceAfterKill = 2s;
// Each readOutput call reads 64 KiB chunks until about 1 MiB has been taken, i.e. 16 chunks, then
// returns to poll.
constexpr size_t readChunk = 64 * 1024;
constexpr size_t readPerTurn = 1024 * 1024; // so a flood of video cannot starve the other pipes
// Number of trailing standard-error lines of the helper kept for the failure report.
constexpr size_t helperLinesKept = 5;

// Interrupts reach the loop through a pipe, so poll wakes for them without races.
int interruptPipe[2] = {-1, -1};

// Does nothing but one write(), which may be called from a signal handler. errno is saved and
// restored because the handler can interrupt code that is about to read it. The pipe is
// non-blocking, so a full pipe drops the byte instead of stalling the handler.
extern "C" void onInterrupt(int) {
    int saved = errno;
    char byte = 1;
    [[maybe_unused]] auto ignored = ::write(interruptPipe[1], &byte, 1);
    errno = saved;
}

class InterruptGuard {
  public:
    InterruptGuard() {
        // If the pipe cannot be made, SIGINT and SIGTERM keep their previous disposition, fd()
        // returns -1, and the loop does not watch it.
        if (::pipe2(interruptPipe, O_CLOEXEC | O_NONBLOCK) != 0) interruptPipe[0] = interruptPipe[1] = -1;
        struct sigaction action {};
        action.sa_handler = onInterrupt;
        sigemptyset(&action.sa_mask);
        if (interruptPipe[1] >= 0) {
            ::sigaction(SIGINT, &action, &oldInt_);
            ::sigaction(SIGTERM, &action, &oldTerm_);
            installed_ = true;
        }
        // SIGPIPE is ignored so that writing to a helper that closed its input fails with an error
        // instead of killing the viewer; writeInput then drops the queued input.
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        sigemptyset(&ignore.sa_mask);
        ::sigaction(SIGPIPE, &ignore, &oldPipe_);
    }
    // Restores the old handlers before closing the pipe, so no handler can write to a closed
    // descriptor.
    ~InterruptGuard() {
        if (installed_) {
            ::sigaction(SIGINT, &oldInt_, nullptr);
            ::sigaction(SIGTERM, &oldTerm_, nullptr);
        }
        ::sigaction(SIGPIPE, &oldPipe_, nullptr);
        for (int& fd : interruptPipe) {
            if (fd >= 0) ::close(fd);
            fd = -1;
        }
    }
    InterruptGuard(const InterruptGuard&) = delete;
    InterruptGuard& operator=(const InterruptGuard&) = delete;
    int fd() const { return interruptPipe[0]; }

  private:
    // The dispositions in force before the constructor, put back by the destructor.
    struct sigaction oldInt_ {
    }, oldTerm_{}, oldPipe_{};
    bool installed_ = false;
};

class Session {
  public:
    Session(const SessionPlan& plan, std::ostream& out, std::ostream& err)
        : plan_(plan), out_(out), err_(err) {}

    // prepare runs before the spawn, so an unwritable output folder or a missing decoder fails
    // without starting the helper.
    int run() {
        if (!prepare()) return 1;
        InterruptGuard interrupts;
        std::string why;
        std::vector<std::pair<std::string, std::string>> env;
        // In test mode the helper gets this variable in its environment.
        if (plan_.testMode) env.emplace_back("VANTLE_SCREEN_TEST_SOURCE", "1");
        helper_ = ChildProcess::spawn(plan_.helper, {}, env, why);
        if (!helper_) {
            err_ << "vivodo-view: cannot start the helper: " << why << "\n";
            return 1;
        }
        started_ = Clock::now();
        // Converts the duration in fractional seconds to clock ticks, e.g. 2.5 becomes 2.5 s after
        // started_.
        if (plan_.options.duration)
            durationEnd_ = started_ + std::chrono::duration_cast<Clock::duration>(
                                          std::chrono::duration<double>(*plan_.options.duration));
        // Set to the start time, so the first status line appears on the first turn of the loop.
        nextStatus_ = started_;
        nextPicture_ = started_ + pictureEvery;
        // Goes through the input queue, so a full pipe delays the request rather than losing it.
        sendLine(plan_.options.startRequest().dump());
        loop(interrupts.fd());
        return finish();
    }

  private:
    enum class Phase { running, stopping };

    std::filesystem::path file(const char* name) const { return plan_.options.out / name; }

    // Creates the output folder, clears results left by an earlier session and opens the three
    // files and the decoder. Any failure is reported on err_ and prevents the helper from
    // starting.
    bool prepare() {
        std::error_code error;
        std::filesystem::create_directories(plan_.options.out, error);
        if (error) {
            err_ << "vivodo-view: cannot create " << plan_.options.out.string() << ": " << error.message()
                 << "\n";
            return false;
        }
        // A picture or summary left by an earlier session must not pass for this one's.
        for (const char* name : {"latest.png", "summary.json"})
            std::filesystem::remove(file(name), error);
        // All three files are truncated, so they hold only this session's data.
        stream_.open(file("stream.h264"), std::ios::binary | std::ios::trunc);
        log_.open(file("records.jsonl"), std::ios::trunc);
        helperLog_.open(file("helper.log"), std::ios::binary | std::ios::trunc);
        if (!stream_ || !log_ || !helperLog_) {
            err_ << "vivodo-view: cannot write into " << plan_.options.out.string() << "\n";
            return false;
        }
        std::string why;
        decoder_ = VideoDecoder::create(why);
        if (!decoder_) {
            err_ << "vivodo-view: " << why << "\n";
            return false;
        }
        return true;
    }

    // --- the loop --------------------------------------------------------------------

    void loop(int interruptFd) {
        for (;;) {
            // The loop ends only when both the output and error pipes are closed; the input pipe
            // plays no part in this.
            if (helper_->output() < 0 && helper_->errors() < 0) break;
            auto now = Clock::now();
            if (killedAt_ && now >= *killedAt_ + graceAfterKill) break; // someone else holds our pipes

            std::vector<pollfd> fds;
            auto watch = [&](int fd, short events) {
                if (fd >= 0) fds.push_back({fd, events, 0});
            };
            // A value of -1 from any of these accessors is skipped by watch, so closed pipes drop
            // out of the poll set.
            watch(interruptFd, POLLIN);
            watch(helper_->output(), POLLIN);
            watch(helper_->errors(), POLLIN);
            // The input pipe is watched only while bytes are queued; an idle writable pipe would
            // otherwise wake poll at once on every turn.
            if (!pendingInput_.empty()) watch(helper_->input(), POLLOUT);
            // Typed input stops being read once stopping has begun, since no more lines can be
            // sent.
            if (plan_.options.forward && stdinOpen_ && phase_ == Phase::running) watch(STDIN_FILENO, POLLIN);

            // EINTR is treated as a turn with no events, and the deadlines are still checked
            // below.
            int rc = ::poll(fds.data(), fds.size(), timeoutMs(now));
            if (rc < 0 && errno != EINTR) {
                fail(std::string("poll: ") + std::strerror(errno));
                killHelper();
                break;
            }
            for (const auto& entry : fds) {
                if (entry.revents == 0) continue;
                if (entry.fd == interruptFd)
                    onInterrupt(interruptFd);
                else if (entry.fd == helper_->output())
                    readOutput();
                else if (entry.fd == helper_->errors())
                    readErrors();
                else if (entry.fd == helper_->input())
                    writeInput();
                else if (entry.fd == STDIN_FILENO)
                    readTyped();
            }
            // Runs after the events of every turn, so deadlines are checked whether poll woke for
            // I/O or timed out.
            onTime(Clock::now());
        }
    }

    // Sleeps until the earliest deadline that matters now, with a cap of 1 s. Rounding up stops
    // poll from waking just before a deadline and spinning; e.g. 0.3 ms left gives 1 ms. A
    // deadline already past gives 0.
    int timeoutMs(Clock::time_point now) const {
        Clock::time_point next = now + 1s;
        if (plan_.liveStatus) next = std::min(next, nextStatus_);
        if (pictureDirty_) next = std::min(next, nextPicture_);
        if (durationEnd_ && phase_ == Phase::running) next = std::min(next, *durationEnd_);
        // The stop deadline counts only until the kill; after that, the kill grace is the limit.
        if (stopDeadline_ && !killedAt_) next = std::min(next, *stopDeadline_);
        if (killedAt_) next = std::min(next, *killedAt_ + graceAfterKill);
        auto wait = std::chrono::ceil<std::chrono::milliseconds>(next - now).count();
        return static_cast<int>(std::clamp<int64_t>(wait, 0, 1000));
    }

    void onTime(Clock::time_point now) {
        // An expired duration starts the same stop as a first interrupt.
        if (durationEnd_ && phase_ == Phase::running && now >= *durationEnd_) beginStop(graceAfterInputEnd);
        // If the helper has not ended by the stop deadline, it is killed. A failure reason is
        // recorded only if none was recorded before, so the first cause stays in reason_.
        if (stopDeadline_ && !killedAt_ && now >= *stopDeadline_) {
            if (!failed_)
                fail("the helper did not end within " + std::to_string(graceAfterInputEnd.count()) +
                     " s after its input was closed");
            killHelper();
        }
        if (plan_.liveStatus && now >= nextStatus_) {
            // A carriage return followed by erase-to-end-of-line makes each status line overwrite
            // the previous one.
            err_ << "\r\033[K" << status_.line(ScreenWire::nowMicroseconds()) << std::flush;
            statusShown_ = true;
            nextStatus_ = now + statusEvery;
        }
        // The picture timer advances whether or not a picture was written, so a change waits at
        // most one interval.
        if (now >= nextPicture_) {
            if (pictureDirty_) writePicture();
            nextPicture_ = now + pictureEvery;
        }
    }

    // Each byte read stands for one signal. The first begins a graceful stop; any later one kills
    // the helper once. Example: two quick Ctrl-C read together as 2 bytes stop and then kill in
    // the same call.
    void onInterrupt(int fd) {
        char bytes[16];
        ssize_t n = ::read(fd, bytes, sizeof bytes);
        for (ssize_t i = 0; i < n; ++i) {
            if (++interrupts_ == 1) {
                note("stopping: the helper's input is closed (interrupt again to kill it)");
                beginStop(graceAfterInputEnd);
            } else if (!killedAt_) {
                fail("stopped by a second interrupt");
                killHelper();
            }
        }
    }

    // The helper's one way to end is the end of its input.
    void beginStop(Clock::duration grace) {
        // Only the first stop counts; a later call cannot shorten or extend the grace.
        if (phase_ == Phase::stopping) return;
        phase_ = Phase::stopping;
        // Stops sendLine from queuing more and makes writeInput close the input once the queue
        // drains, so lines already queued still reach the helper.
        closeInputWhenSent_ = true;
        if (pendingInput_.empty()) helper_->closeInput();
        stopDeadline_ = Clock::now() + grace;
    }

    void killHelper() {
        if (killedAt_) return;
        // killedAt_ marks the start of the last grace, after which the loop gives up on the pipes.
        helper_->signal(SIGKILL);
        killedAt_ = Clock::now();
    }

    // --- the helper's standard output ------------------------------------------------

    void readOutput() {
        // Reads until the pipe is empty (EAGAIN), the 1 MiB turn limit is reached, or the output
        // ends.
        uint8_t buffer[readChunk];
        size_t total = 0;
        while (total < readPerTurn) {
            ssize_t n = ::read(helper_->output(), buffer, sizeof buffer);
            if (n > 0) {
                total += size_t(n);
                if (broken_) continue; // drained so the helper is not stuck on a full pipe
                // The arrival time is taken once per chunk and shared by every record completed in
                // that chunk.
                reader_.feed({buffer, size_t(n)});
                takeRecords(ScreenWire::nowMicroseconds());
                continue;
            }
            if (n < 0 && (errno == EINTR)) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
            // End of output (or a read error, which ends it just the same).
            helper_->closeOutput();
            onOutputEnd();
            return;
        }
    }

    // When the reader reports a problem with the data left at the end, this counts as a broken
    // record, which handles the stop itself.
    void onOutputEnd() {
        if (!broken_) {
            if (auto problem = reader_.finish()) {
                brokenRecord(*problem);
                return;
            }
        }
        // Output ending while the session still runs is a failure. endedEarly_ makes finish add
        // the helper's exit to the reason.
        if (phase_ == Phase::running) {
            endedEarly_ = true;
            fail("the helper ended its output before the session was over");
        }
        beginStop(graceAfterInputEnd);
    }

    // From here on, output is drained unread. A broken record found while running gets the shorter
    // grace.
    void brokenRecord(const ScreenWire::ReadProblem& problem) {
        broken_ = true;
        fail("broken record at byte " + std::to_string(problem.offset) + ": " + problem.message);
        if (phase_ == Phase::running) beginStop(graceAfterBrokenRecord);
    }

    void takeRecords(uint64_t arrival) {
        while (auto record = reader_.next()) {
            if (auto problem = checkRecord(*record)) {
                // The reader has moved past it; its start is where the reader was before.
                brokenRecord(
                    {*problem, reader_.consumed() - ScreenWire::headerSize - record->payload.size()});
                return;
            }
            take(*record, arrival);
        }
        // Once next() yields nothing, the reader may still hold the problem that made it stop.
        if (auto problem = reader_.problem()) brokenRecord(*problem);
    }

    void take(const ScreenWire::Record& record, uint64_t arrival) {
        using ScreenWire::Kind;
        // Video records are not logged to records.jsonl; they go to stream.h264 instead.
        if (record.kind == Kind::video) {
            takeVideo(record, arrival);
            return;
        }
        writeLog(logEntry(record, arrival));
        switch (record.kind) {
        // The display size from screen records is used by writePicture to scale the cursor into
        // picture pixels.
        case Kind::screen: {
            ++summary_.screens;
            auto body = nlohmann::json::parse(record.payload.begin(), record.payload.end(), nullptr, false);
            displayWidth_ = body["width"].get<int64_t>();
            displayHeight_ = body["height"].get<int64_t>();
            break;
        }
        case Kind::cursorShape:
            ++summary_.cursorShapes;
            cursorShape_ = cursorShapeOf(record.payload);
            // A cursor change marks the picture dirty only after a frame has been decoded, since
            // before that there is nothing to draw on.
            pictureDirty_ = pictureDirty_ || summary_.decodedFrames > 0;
            break;
        case Kind::cursorPosition:
            ++summary_.cursorPositions;
            cursorPosition_ = cursorPositionOf(record);
            pictureDirty_ = pictureDirty_ || summary_.decodedFrames > 0;
            break;
        case Kind::message: {
            auto body = nlohmann::json::parse(record.payload.begin(), record.payload.end(), nullptr, false);
            summary_.addMessage(body);
            auto type = body["t"].get<std::string>();
            if (type == "error") {
                note("helper error: " + summary_.helperErrors.back());
            } else if (type == "stats") {
                // encodeMs is optional and is used only when it is a number.
                if (auto ms = body.find("encodeMs"); ms != body.end() && ms->is_number())
                    status_.encodeMs(ms->get<double>());
            }
            break;
        }
        case Kind::video:
            break;
        }
    }

    void takeVideo(const ScreenWire::Record& record, uint64_t arrival) {
        // status_ reads the last latency in the summary, so summary_.addVideo has to come first.
        summary_.addVideo(record, arrival);
        status_.video(arrival, record.payload.size(), summary_.latenciesMs.back());
        // The payload goes into stream.h264 before decoding, so the file keeps what arrived even
        // when the decoder refuses it.
        stream_.write(reinterpret_cast<const char*>(record.payload.data()),
                      static_cast<std::streamsize>(record.payload.size()));
        countDecoded(decoder_->decode(record.payload));
    }

    void countDecoded(const VideoDecoder::Result& result) {
        summary_.decodedFrames += result.pictures;
        if (result.pictures > 0) pictureDirty_ = true;
        if (result.error) {
            // Only the first decoder error is printed; the rest are only counted.
            if (summary_.decodeErrors++ == 0) note("the decoder refused a video record: " + *result.error);
        }
    }

    void writeLog(const nlohmann::json& entry) {
        // With the replace handler, invalid UTF-8 becomes U+FFFD instead of throwing. The flush
        // after each line keeps records.jsonl current if the viewer is stopped.
        log_ << entry.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << '\n';
        log_.flush();
    }

    void writePicture() {
        // Cleared first, so a missing picture does not cause a retry on every tick.
        pictureDirty_ = false;
        auto picture = decoder_->latest();
        if (!picture) return;
        summary_.videoWidth = picture->width;
        summary_.videoHeight = picture->height;
        if (cursorShape_ && cursorPosition_) {
            // Maps display coordinates to picture pixels. Example: a 1280x720 picture of a
            // 2560x1440 display gives a scale of 0.5 by 0.5. If no screen record has arrived, the
            // default DisplayScale is used.
            DisplayScale scale;
            if (displayWidth_ > 0 && displayHeight_ > 0)
                scale = {double(picture->width) / double(displayWidth_),
                         double(picture->height) / double(displayHeight_)};
            drawCursor(*picture, *cursorShape_, *cursorPosition_, scale);
        }
        // The writer is created on the first picture, so no writer exists when nothing was ever
        // decoded.
        if (!pictureWriter_) pictureWriter_ = std::make_unique<PictureWriter>(file("latest.png"));
        pictureWriter_->post(std::move(*picture));
        notePictureProblem();
    }

    // Only the first picture problem is printed. It does not make the session fail.
    void notePictureProblem() {
        if (!pictureWriter_) return;
        if (auto problem = pictureWriter_->takeProblem()) {
            if (!pictureFailed_) note(*problem);
            pictureFailed_ = true;
        }
    }

    // --- the helper's standard error -------------------------------------------------

    void readErrors() {
        // Drains standard error until EAGAIN. Every byte goes to helper.log, flushed each time.
        char buffer[4096];
        for (;;) {
            ssize_t n = ::read(helper_->errors(), buffer, sizeof buffer);
            if (n > 0) {
                helperLog_.write(buffer, n);
                helperLog_.flush();
                keepLines(std::string_view(buffer, size_t(n)));
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
            // End of file, or any other read error, closes the error pipe.
            helper_->closeErrors();
            return;
        }
    }

    void keepLines(std::string_view text) {
        for (char c : text) {
            if (c != '\n') {
                if (helperPartial_.size() < 1000) helperPartial_ += c;
                continue;
            }
            if (!helperPartial_.empty()) helperLines_.push_back(std::move(helperPartial_));
            helperPartial_.clear();
            if (helperLines_.size() > helperLinesKept) helperLines_.pop_front();
        }
    }

    // --- requests to the helper ------------------------------------------------------

    void sendLine(const std::string& line) {
        // After the input is closed or a stop has begun, new lines are dropped.
        if (helper_->input() < 0 || closeInputWhenSent_) return;
        pendingInput_ += line;
        pendingInput_ += '\n';
        writeInput();
    }

    void writeInput() {
        while (!pendingInput_.empty() && helper_->input() >= 0) {
            // A partial write removes only the bytes written; the rest waits for POLLOUT.
            ssize_t n = ::write(helper_->input(), pendingInput_.data(), pendingInput_.size());
            if (n > 0) {
                pendingInput_.erase(0, size_t(n));
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
            // The helper no longer reads; its output will tell why.
            pendingInput_.clear();
            helper_->closeInput();
        }
        // Carries out the close that beginStop deferred until the queue was empty.
        if (pendingInput_.empty() && closeInputWhenSent_) helper_->closeInput();
    }

    void readTyped() {
        char buffer[4096];
        ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
        // No data right now. Only end of file or a real error ends typed input.
        if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) return;
        if (n <= 0) {
            // Any unterminated last line is still sent before the stop begins.
            stdinOpen_ = false;
            if (!typedPartial_.empty()) forwardTyped(std::exchange(typedPartial_, {}));
            beginStop(graceAfterInputEnd);
            return;
        }
        for (ssize_t i = 0; i < n; ++i) {
            if (buffer[i] == '\n')
                forwardTyped(std::exchange(typedPartial_, {}));
            else
                typedPartial_ += buffer[i];
        }
    }

    void forwardTyped(std::string line) {
        // Trailing CR, spaces and tabs are trimmed, so CRLF input works, and blank lines are
        // dropped.
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t'))
            line.pop_back();
        if (line.find_first_not_of(" \t") == std::string::npos) return;
        // Sent all the same: whoever types a line the helper skips may be testing just that.
        if (!ScreenRequest::parse(line)) note("the helper will skip this line: it is not a request it knows");
        sendLine(line);
    }

    // --- the end ---------------------------------------------------------------------

    int finish() {
        // The wait is shorter after a kill, since the helper has already been told to die.
        auto exit = helper_->waitFor(killedAt_ ? std::chrono::milliseconds(graceAfterKill)
                                               : std::chrono::milliseconds(graceAfterInputEnd));
        // If the helper is still alive, it is killed and waited for once more.
        if (!exit) {
            if (!failed_) fail("the helper did not end after its output closed");
            helper_->signal(SIGKILL);
            exit = helper_->waitFor(graceAfterKill);
        }
        summary_.helperExit = exit ? exit->describe() : "still running";
        if (endedEarly_ && exit) reason_ += " (" + exit->describe() + ")";
        // An unclean exit counts as a failure only when the viewer did not kill the helper and no
        // earlier reason exists.
        if (!failed_ && exit && !exit->clean() && !killedAt_)
            fail("the helper ended with " + exit->describe());

        // The decoder is flushed after the helper is gone, so its last pictures are counted, and
        // the final picture is written without waiting for the timer.
        countDecoded(decoder_->flush());
        if (pictureDirty_) writePicture();
        // finish runs before notePictureProblem, so a problem with the last write can still be
        // reported.
        if (pictureWriter_) pictureWriter_->finish();
        notePictureProblem();
        stream_.flush();
        // Stream errors are checked only here, after the flush, since earlier writes are not
        // checked.
        if (!stream_) fail("cannot write " + file("stream.h264").string());
        if (!log_) fail("cannot write " + file("records.jsonl").string());

        summary_.seconds = std::chrono::duration<double>(Clock::now() - started_).count();
        summary_.failed = failed_;
        summary_.reason = reason_;
        auto json = summary_.json();
        json["helper"] = plan_.helper.string();
        json["testMode"] = plan_.testMode;
        json["request"] = plan_.options.startRequest();
        json["out"] = plan_.options.out.string();
        {
            // summary.json is written even for a failed session, and failing to write it makes the
            // session fail.
            std::ofstream summaryFile(file("summary.json"), std::ios::trunc);
            summaryFile << json.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) << '\n';
            if (!summaryFile) {
                summary_.failed = failed_ = true;
                note("cannot write " + file("summary.json").string());
            }
        }

        clearStatus();
        out_ << summary_.text();
        // The picture line is printed only when frames were decoded and the file exists.
        if (summary_.decodedFrames > 0 && std::filesystem::exists(file("latest.png")))
            out_ << "picture: " << file("latest.png").string() << "\n";
        out_ << "stream: " << file("stream.h264").string() << ", records: " << file("records.jsonl").string()
             << ", summary: " << file("summary.json").string() << "\n";
        out_.flush();
        if (failed_) {
            err_ << "vivodo-view: " << reason_ << "\n";
            // An unfinished last line of the helper's standard error is shown too.
            if (!helperPartial_.empty()) helperLines_.push_back(helperPartial_);
            if (!helperLines_.empty()) {
                err_ << "the helper's last lines on standard error:\n";
                for (const auto& line : helperLines_)
                    err_ << "  " << line << "\n";
            }
            err_.flush();
        }
        return failed_ ? 1 : 0;
    }

    // Keeps the first reason; later failures do not replace it.
    void fail(std::string reason) {
        if (failed_) return;
        failed_ = true;
        reason_ = std::move(reason);
    }

    // Erases the status line so that the next text starts on a clean line.
    void clearStatus() {
        if (!statusShown_) return;
        err_ << "\r\033[K" << std::flush;
        statusShown_ = false;
    }

    // Clears the status line first, so the message is not mixed into it.
    void note(const std::string& text) {
        clearStatus();
        err_ << "vivodo-view: " << text << "\n" << std::flush;
    }

    const SessionPlan& plan_;
    std::ostream& out_;
    std::ostream& err_;

    // stream.h264, records.jsonl and helper.log, all opened in prepare.
    std::ofstream stream_, log_, helperLog_;
    std::unique_ptr<VideoDecoder> decoder_;
    // Compresses pictures beside the reading loop.
    std::unique_ptr<PictureWriter> pictureWriter_;
    std::optional<ChildProcess> helper_;
    ScreenWire::Reader reader_;
    SessionSummary summary_;
    LiveStatus status_;

    std::optional<CursorShape> cursorShape_;
    std::optional<CursorPosition> cursorPosition_;
    int64_t displayWidth_ = 0, displayHeight_ = 0;

    Phase phase_ = Phase::running;
    std::string pendingInput_;
    // Set by beginStop: no more lines are accepted, and the input is closed once pendingInput_ is
    // empty.
    bool closeInputWhenSent_ = false;
    // Becomes false at end of typed input, after which standard input is no longer watched.
    bool stdinOpen_ = true;
    std::string typedPartial_;
    std::string helperPartial_;
    std::deque<std::string> helperLines_;

    Clock::time_point started_, nextStatus_, nextPicture_;
    // durationEnd_ comes from --duration, stopDeadline_ from beginStop, and killedAt_ from
    // killHelper.
    std::optional<Clock::time_point> durationEnd_, stopDeadline_, killedAt_;
    int interrupts_ = 0;
    // Set by the first broken record; from then on, output is read and discarded.
    bool broken_ = false;
    bool endedEarly_ = false;
    bool failed_ = false;
    std::string reason_;
    bool pictureDirty_ = false;
    bool pictureFailed_ = false;
    bool statusShown_ = false;
};

} // namespace

// Runs one session and returns its exit status: 0 when it ended cleanly, 1 on failure.
int runSession(const SessionPlan& plan, std::ostream& out, std::ostream& err) {
    return Session(plan, out, err).run();
}

} // namespace viewer
