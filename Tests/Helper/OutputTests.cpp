/*
 * Tests an Output that sends framed records to a parent's standard output and text lines to its
 * standard error, and a LineReader that splits input into lines. Each record here is a 14-byte
 * header, with the kind in byte 0, the flags in byte 1 and a 4-byte payload length at offset 10,
 * followed by the payload. Message records carry JSON bodies. Pipes stand in for the parent, and
 * threads read them, hold them back or fill them, to check ordering, dropping under stalls, the
 * drop notes on standard error, and that a stuck reader never blocks the caller.
 */
#include "LineReader.hpp"
#include "Output.hpp"

#include "Support/Eventually.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <csignal>
#include <cstring>
#include <future>
#include <map>
#include <mutex>
#include <thread>

using helper::LineReader;
using helper::Output;
using helper::OutputLimits;
using helper::writeAll;

namespace ScreenWire = screenkit::ScreenWire;

namespace {

// Owns both ends of a pipe opened with O_CLOEXEC; a closed end is marked -1, so closing twice and
// the destructor are harmless.
struct Pipe {
    int read = -1, write = -1;
    Pipe() {
        int fds[2];
        EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
        read = fds[0];
        write = fds[1];
    }
    ~Pipe() {
        closeRead();
        closeWrite();
    }
    void closeRead() {
        if (read >= 0) ::close(read);
        read = -1;
    }
    void closeWrite() {
        if (write >= 0) ::close(write);
        write = -1;
    }
    // The write end is closed first so that read returns 0 once the buffered bytes are taken;
    // otherwise the loop would wait for more input.
    std::string drain() {
        closeWrite();
        std::string all;
        char buffer[4096];
        ssize_t n;
        while ((n = ::read(read, buffer, sizeof buffer)) > 0)
            all.append(buffer, size_t(n));
        return all;
    }
};

// The video frame with a 2-byte payload is 16 bytes, so the pong body starts after that record and
// its own 14-byte header, at 30. The error record's keys come out in sorted order, and the same
// text goes to standard error with a newline.
TEST(Output, WritesRecordsWholeAndErrorsToBoth) {
    Pipe out, err;
    Output output(out.write, err.write);
    output.send(ScreenWire::frame(ScreenWire::Kind::video, 1, 7, ScreenWire::Bytes{9, 9}));
    EXPECT_TRUE(output.message({{"t", "pong"}}));
    output.error("모니터를 찾지 못했어요");
    ASSERT_TRUE(output.flush());
    std::string records = out.drain();
    const std::string pong = R"({"t":"pong"})";
    const std::string error = R"({"message":"모니터를 찾지 못했어요","t":"error"})";
    ASSERT_EQ(records.size(), 16 + 14 + pong.size() + 14 + error.size());
    EXPECT_EQ(records.substr(30, pong.size()), pong);
    EXPECT_EQ(records.substr(30 + pong.size() + 14), error);
    EXPECT_EQ(err.drain(), "모니터를 찾지 못했어요\n");
}

TEST(Output, DropsEverythingAfterAFailedWrite) {
    // Ignoring SIGPIPE turns the write to a pipe with no reader into a failed call instead of
    // ending the process.
    signal(SIGPIPE, SIG_IGN);
    Pipe out, err;
    out.closeRead();
    Output output(out.write, err.write);
    output.send(ScreenWire::frame(ScreenWire::Kind::screen, 0, 0, ScreenWire::Bytes{1}));
    // flush still succeeds once the output is broken; later messages report false, while errors
    // keep going to standard error.
    ASSERT_TRUE(output.flush());
    EXPECT_TRUE(output.broken());
    EXPECT_FALSE(output.message({{"t", "pong"}}));
    output.error("still on stderr");
    ASSERT_TRUE(output.flush());
    EXPECT_EQ(err.drain(), "still on stderr\n");
}

TEST(Output, ConcurrentRecordsNeverInterleave) {
    Pipe out, err;
    // A budget above everything sent: this is about whole records, not about dropping.
    Output output(out.write, err.write, OutputLimits{.minimumBudget = size_t(64) << 20});
    std::string received;
    // Each 100000-byte record is larger than the pipe buffer, so without this concurrent reader
    // the writers would block.
    std::thread reader([&] {
        char buffer[65536];
        ssize_t n;
        while ((n = ::read(out.read, buffer, sizeof buffer)) > 0)
            received.append(buffer, size_t(n));
    });
    // Records larger than the pipe buffer force partial writes.
    std::vector<std::thread> writers;
    // Each writer tags its records with its id as the flags byte and fills the payload with the
    // same id, so any interleaving shows as a byte that does not match its header.
    for (uint8_t id = 1; id <= 4; ++id)
        writers.emplace_back([&output, id] {
            for (int i = 0; i < 20; ++i)
                output.send(ScreenWire::frame(ScreenWire::Kind::video, id, 0, ScreenWire::Bytes(100000, id)));
        });
    for (auto& w : writers)
        w.join();
    ASSERT_TRUE(output.flush());
    // Closed only after flush, so the reader thread sees end of file after every record has been
    // written.
    out.closeWrite();
    reader.join();
    size_t at = 0, count = 0;
    while (at < received.size()) {
        ASSERT_LE(at + 14, received.size());
        uint8_t id = uint8_t(received[at + 1]);
        uint32_t length;
        memcpy(&length, received.data() + at + 10, 4);
        ASSERT_EQ(length, 100000u);
        for (size_t i = 0; i < length; ++i)
            ASSERT_EQ(uint8_t(received[at + 14 + i]), id);
        at += 14 + length;
        ++count;
    }
    // 4 writers times 20 records each.
    EXPECT_EQ(count, 80u);
}

// Records as the parent sees them: kind, flags and a sequence number in the first payload
// bytes.
struct Seen {
    // Byte 0 of the header.
    uint8_t kind = 0;
    // Byte 1 of the header.
    uint8_t flags = 0;
    // First 4 payload bytes in host byte order, or 0 when the payload is shorter than 4 bytes.
    uint32_t sequence = 0;
};

std::vector<Seen> parse(const std::string& bytes) {
    std::vector<Seen> seen;
    size_t at = 0;
    // Walks whole headers only; a record whose payload runs past the end is reported but still
    // counted.
    while (at + 14 <= bytes.size()) {
        uint32_t length;
        memcpy(&length, bytes.data() + at + 10, 4);
        EXPECT_LE(at + 14 + length, bytes.size()) << "a record was cut short";
        Seen s{uint8_t(bytes[at]), uint8_t(bytes[at + 1]), 0};
        if (length >= 4) memcpy(&s.sequence, bytes.data() + at + 14, 4);
        seen.push_back(s);
        at += 14 + length;
    }
    // Fails when a partial header is left over at the end.
    EXPECT_EQ(at, bytes.size());
    return seen;
}

// The bodies of the message records among `bytes`.
std::vector<nlohmann::json> bodies(const std::string& bytes) {
    std::vector<nlohmann::json> result;
    // Skips every record that is not a message, stepping over it by its length field.
    for (size_t at = 0; at + 14 <= bytes.size();) {
        uint32_t length;
        memcpy(&length, bytes.data() + at + 10, 4);
        if (uint8_t(bytes[at]) == uint8_t(ScreenWire::Kind::message))
            result.push_back(nlohmann::json::parse(bytes.substr(at + 14, length)));
        at += 14 + length;
    }
    return result;
}

// The payload is filled with 0x5a and then starts with the sequence, so size must be at least 4.
ScreenWire::Bytes numbered(ScreenWire::Kind kind, uint8_t flags, uint32_t sequence, size_t size) {
    ScreenWire::Bytes payload(size, 0x5a);
    memcpy(payload.data(), &sequence, 4);
    return ScreenWire::frame(kind, flags, 0, payload);
}

// A reader of the pipe that can be held back, as a parent that stops reading and resumes.
struct Parent {
    Pipe& pipe;
    std::string received;
    std::thread thread;
    explicit Parent(Pipe& p) : pipe(p) {}
    // Reads until end of file, which comes only after the write end is closed.
    void startReading() {
        thread = std::thread([this] {
            char buffer[65536];
            ssize_t n;
            while ((n = ::read(pipe.read, buffer, sizeof buffer)) > 0)
                received.append(buffer, size_t(n));
        });
    }
    // Starts the reader if it was never started, so the join always has a thread; closing the
    // write end first lets the read loop end.
    std::string finish() {
        pipe.closeWrite();
        if (!thread.joinable()) startReading();
        thread.join();
        return received;
    }
};

TEST(Output, AStalledParentCostsStaleRecordsOnlyAndVideoResumesOnAKeyFrame) {
    Pipe out, err;
    auto output = std::make_unique<Output>(out.write, err.write, OutputLimits{.minimumBudget = 256 << 10});
    std::atomic<int> asks{0};
    output->onKeyFrameWanted([&asks] { ++asks; });

    // Nobody reads: a 64 KiB pipe and a 256 KiB budget cannot take a megabyte of video.
    // Every call returns at once; the test would hang here otherwise.
    uint32_t video = 0;
    // Video starts with a key frame at sequence 0; after it come 100 rounds of video, cursor
    // positions and replies, with stats at i = 0, 20, 40, 60 and 80.
    output->send(numbered(ScreenWire::Kind::video, ScreenWire::Flag::key, video++, 10000));
    for (int i = 0; i < 100; ++i) {
        output->send(numbered(ScreenWire::Kind::video, 0, video++, 10000));
        output->send(numbered(ScreenWire::Kind::cursorPosition, 0, uint32_t(i), 8));
        ASSERT_TRUE(output->message({{"t", "pong"}, {"c", i}}));
        if (i % 20 == 0) output->message({{"t", "stats"}, {"fps", i}});
    }
    auto counts = output->counts();
    EXPECT_GT(counts.droppedVideo, 0u);
    EXPECT_GT(counts.replaced, 0u) << "late positions and stats give way to newer ones";
    // The queue may exceed the budget by at most one video record of 10000 payload bytes and a
    // 14-byte header.
    EXPECT_LE(counts.queuedBytes, size_t(256 << 10) + 10014);
    EXPECT_EQ(asks.load(), 0) << "no key frame is asked for while the queue is still full";
    // While the queue stays full, even a key frame is dropped.
    output->send(numbered(ScreenWire::Kind::video, ScreenWire::Flag::key, video++, 200000));
    EXPECT_EQ(output->counts().droppedVideo, counts.droppedVideo + 1);

    Parent parent(out);
    parent.startReading();
    // Reading drains the queue, and only then is a key frame asked for, once.
    ASSERT_TRUE(testsupport::eventually([&] { return asks.load() == 1; }));
    // The controller answers with a key frame; the units after it follow as usual.
    output->send(numbered(ScreenWire::Kind::video, ScreenWire::Flag::key, video++, 10000));
    for (int i = 0; i < 5; ++i)
        output->send(numbered(ScreenWire::Kind::video, 0, video++, 10000));
    output->send(numbered(ScreenWire::Kind::cursorPosition, 0, 1000, 8));
    ASSERT_TRUE(output->flush());
    EXPECT_EQ(asks.load(), 1);
    // The output is ended before the parent finishes, so all its writes are over before the write
    // end is closed.
    output.reset();
    const auto seen = parse(parent.finish());

    std::map<uint8_t, std::vector<Seen>> byKind;
    for (const auto& s : seen)
        byKind[s.kind].push_back(s);
    const auto& videos = byKind[uint8_t(ScreenWire::Kind::video)];
    ASSERT_FALSE(videos.empty());
    EXPECT_EQ(videos.front().flags, ScreenWire::Flag::key);
    for (size_t i = 1; i < videos.size(); ++i) {
        EXPECT_GT(videos[i].sequence, videos[i - 1].sequence) << "video keeps its order";
        // A jump in sequence means dropped video, which is allowed only when a key frame follows.
        if (videos[i].sequence != videos[i - 1].sequence + 1) {
            EXPECT_EQ(videos[i].flags, ScreenWire::Flag::key)
                << "after a gap the parent gets a key frame first";
        }
    }
    // video - 1 is the sequence of the last frame sent, so the newest frame survives.
    EXPECT_EQ(videos.back().sequence, video - 1);

    const auto& positions = byKind[uint8_t(ScreenWire::Kind::cursorPosition)];
    ASSERT_FALSE(positions.empty());
    EXPECT_EQ(positions.back().sequence, 1000u);
    for (size_t i = 1; i < positions.size(); ++i)
        EXPECT_GT(positions[i].sequence, positions[i - 1].sequence);

    std::vector<int> pongs, stats;
    for (const auto& body : bodies(parent.received)) {
        if (body["t"] == "pong") pongs.push_back(body["c"].get<int>());
        if (body["t"] == "stats") stats.push_back(body["fps"].get<int>());
    }
    std::vector<int> all(100);
    for (int i = 0; i < 100; ++i)
        all[size_t(i)] = i;
    EXPECT_EQ(pongs, all) << "every reply arrives, in order";
    ASSERT_FALSE(stats.empty());
    // 80 is the last stats value sent in the loop.
    EXPECT_EQ(stats.back(), 80) << "the latest second's stats survive";
    EXPECT_NE(err.drain().find("키 프레임"), std::string::npos);
}

// Fills the pipe to the brim, so the next blocking write waits for a reader; returns the
// bytes written.
size_t fill(int fd) {
    // Writes 4096-byte blocks without blocking until the pipe refuses more, then restores the old
    // flags so later writes block; the returned count lets the tests strip this filler with
    // substr.
    const int flags = fcntl(fd, F_GETFL);
    fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    size_t total = 0;
    const std::string block(4096, '\0');
    ssize_t n;
    while ((n = ::write(fd, block.data(), block.size())) > 0)
        total += size_t(n);
    fcntl(fd, F_SETFL, flags);
    return total;
}

TEST(Output, KeptRecordsStayWithinTheHardCapDroppingTheOldestFirst) {
    Pipe out, err;
    const size_t stuck = fill(out.write);
    // With the pipe already full, every record piles up in the queue against the 16 KiB cap.
    auto output = std::make_unique<Output>(out.write, err.write, OutputLimits{.keptCap = 16 << 10});
    // Enough to fill the cap several times over.
    for (int i = 0; i < 3000; ++i)
        output->message({{"t", "pong"}, {"c", i}, {"pad", std::string(100, 'x')}});
    const auto counts = output->counts();
    EXPECT_GT(counts.droppedKept, 0u);
    // The cap, plus the batch the writer took before the pipe stopped it (64 records).
    EXPECT_LE(counts.queuedBytes, size_t(16 << 10) + 64 * 200);
    Parent parent(out);
    // A zero timeout makes flush return false at once while the pipe is still full.
    EXPECT_FALSE(output->flush(std::chrono::milliseconds(0))) << "nobody has read yet";
    parent.startReading();
    ASSERT_TRUE(output->flush());
    output.reset();
    std::vector<int> pongs;
    for (const auto& body : bodies(parent.finish().substr(stuck)))
        pongs.push_back(body["c"].get<int>());
    ASSERT_FALSE(pongs.empty());
    EXPECT_EQ(pongs.back(), 2999) << "the newest reply is kept";
    EXPECT_TRUE(std::is_sorted(pongs.begin(), pongs.end()));
    // Each of the 3000 replies is either delivered or counted as dropped.
    EXPECT_EQ(pongs.size() + counts.droppedKept, 3000u);
    EXPECT_NE(err.drain().find("버렸어요"), std::string::npos) << "standard error says so";
}

// Standard error as it arrives, readable while the output is still alive.
struct ErrorLines {
    Pipe& pipe;
    // Guards text, which the reader thread appends to while droppedNoted reads it.
    std::mutex mutex;
    std::string text;
    std::thread thread;
    explicit ErrorLines(Pipe& p) : pipe(p) {
        thread = std::thread([this] {
            char buffer[4096];
            ssize_t n;
            while ((n = ::read(pipe.read, buffer, sizeof buffer)) > 0) {
                std::lock_guard guard(mutex);
                text.append(buffer, size_t(n));
            }
        });
    }
    // Closing the write end ends the read loop, so the join returns.
    ~ErrorLines() {
        pipe.closeWrite();
        thread.join();
    }
    // The sum of the counts in the kept-record drop notes so far.
    uint64_t droppedNoted() {
        std::lock_guard guard(mutex);
        uint64_t sum = 0;
        const std::string marker = "기록 ";
        // stoull skips the space after the marker and reads the number that follows, adding up
        // every note seen so far.
        for (size_t at = text.find(marker); at != std::string::npos; at = text.find(marker, at + 1))
            sum += std::stoull(text.substr(at + marker.size()));
        return sum;
    }
};

TEST(Output, BeyondTheHardCapRepliesGoFirstAndScreenRecordsAndTheLatestStatusNever) {
    Pipe out, err;
    const size_t stuck = fill(out.write);
    ErrorLines errors(err);
    auto output = std::make_unique<Output>(out.write, err.write, OutputLimits{.keptCap = 16 << 10});
    // A stall: large replies, then a rebuild's screen record and status changes among more
    // replies and clipboard texts, each batch alone past the cap.
    const std::string pad(400, 'x');
    int replies = 0;
    auto pongs = [&](int n) {
        for (int i = 0; i < n; ++i)
            output->message({{"t", "pong"}, {"c", replies++}, {"pad", pad}});
    };
    // Screen records 1 and 2 and statuses 1 and 2 are mixed with 200 replies and 100 clipboard
    // texts, each batch alone larger than the cap.
    output->send(numbered(ScreenWire::Kind::screen, 0, 1, 600));
    pongs(100);
    output->message({{"t", "status"}, {"n", 1}});
    for (int i = 0; i < 100; ++i)
        output->message({{"t", "clipboard"}, {"text", pad}});
    output->error("보낸 적 없는 오류");
    output->send(numbered(ScreenWire::Kind::screen, 0, 2, 600));
    output->message({{"t", "status"}, {"n", 2}});
    pongs(100);
    const auto counts = output->counts();
    EXPECT_GT(counts.droppedKept, 0u);

    Parent parent(out);
    parent.startReading();
    ASSERT_TRUE(output->flush());
    // Nothing follows the drops: the note still comes, and counts every record.
    EXPECT_TRUE(testsupport::eventually([&] { return errors.droppedNoted() == counts.droppedKept; }))
        << errors.droppedNoted() << " noted, " << counts.droppedKept << " dropped";
    output.reset();
    const std::string received = parent.finish().substr(stuck);

    std::vector<uint32_t> screens;
    for (const auto& s : parse(received))
        if (s.kind == uint8_t(ScreenWire::Kind::screen)) screens.push_back(s.sequence);
    EXPECT_EQ(screens, (std::vector<uint32_t>{1, 2})) << "every screen record, in order";
    std::vector<int> statuses;
    size_t kept = 0;
    bool error = false;
    for (const auto& body : bodies(received)) {
        if (body["t"] == "status") statuses.push_back(body["n"].get<int>());
        if (body["t"] == "pong" || body["t"] == "clipboard") ++kept;
        if (body["t"] == "error") error = true;
    }
    ASSERT_FALSE(statuses.empty());
    EXPECT_EQ(statuses.back(), 2) << "the latest status arrives";
    EXPECT_TRUE(error) << "replies and clipboard texts go before an error";
    // 200 replies plus 100 clipboard texts.
    EXPECT_EQ(kept + counts.droppedKept, 300u) << "the count is exact";
}

TEST(Output, AParentThatNeverReadsStandardErrorStallsNobody) {
    Pipe out, err;
    // Standard error is full before the output exists, so any blocking write to it would wait for
    // good.
    const size_t stuck = fill(err.write);
    Output output(out.write, err.write);
    // Far more than the pipe and the line budget together: with synchronous writes the
    // first of these would block for good.
    auto said = std::async(std::launch::async, [&] {
        for (int i = 0; i < 3000; ++i)
            output.diagnostic("line " + std::to_string(i) + std::string(80, '.'));
    });
    // Ten seconds bounds the wait, so a blocked diagnostic fails the test instead of hanging it.
    ASSERT_EQ(said.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_TRUE(output.message({{"t", "pong"}}));

    Parent parent(err);
    parent.startReading();
    ASSERT_TRUE(output.flush());
    output.diagnostic("last");
    ASSERT_TRUE(output.flush());
    const std::string text = parent.finish().substr(stuck);
    // After the filler is stripped, the earliest lines come first and the later ones are dropped.
    EXPECT_EQ(text.find("line 0."), 0u) << "the first lines are kept";
    EXPECT_NE(text.find("줄을 버렸어요\nlast\n"), std::string::npos)
        << "the drop is told before the next line";
    // Standard output gets only the one pong record, header included.
    EXPECT_EQ(out.drain().size(), 14 + std::string(R"({"t":"pong"})").size());
}

// The standard error writer is joined when the output ends, even in the middle of a write
// that a parent who never reads would hold up for good.
TEST(Output, EndsWhileItsStandardErrorWriterIsStuck) {
    Pipe out, err;
    fill(err.write);
    auto output = std::make_unique<Output>(out.write, err.write);
    // Longer than PIPE_BUF, so the write into the full pipe can neither complete nor go through as
    // one piece.
    output->diagnostic(std::string(3 * PIPE_BUF, 'x'));
    auto ended = std::async(std::launch::async, [&] { output.reset(); });
    EXPECT_EQ(ended.wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

TEST(LineReader, SplitsLinesAndSkipsOverlongOnes) {
    Pipe in;
    // With a limit of 100, the 300-byte line is skipped, the carriage return before a newline is
    // removed, the empty line is kept and the unterminated last line comes at end of file.
    std::string data = "a\r\n\nbb\n" + std::string(300, 'x') + "\nc\nlast";
    // The writer closes its end when done, which is what lets next return nothing at the end.
    std::thread writer([&] {
        writeAll(in.write, data.data(), data.size());
        in.closeWrite();
    });
    LineReader reader(in.read, 100);
    std::vector<std::string> lines;
    while (auto line = reader.next())
        lines.push_back(*line);
    writer.join();
    EXPECT_EQ(lines, (std::vector<std::string>{"a", "", "bb", "c", "last"}));
}

TEST(LineReader, AWakeEndsTheWaitForInputWithoutTheHalfLine) {
    Pipe in;
    const int wake = ::eventfd(0, EFD_CLOEXEC);
    ASSERT_GE(wake, 0);
    const std::string data = "whole\nhalf";
    writeAll(in.write, data.data(), data.size());
    // The eventfd is passed as the wake descriptor, which next watches alongside the input.
    LineReader reader(in.read, LineReader::defaultLimit, wake);
    EXPECT_EQ(reader.next(), "whole");
    const uint64_t one = 1;
    // Writing 1 to the eventfd wakes the reader while "half" still waits for its newline.
    ASSERT_EQ(::write(wake, &one, sizeof one), ssize_t(sizeof one));
    EXPECT_EQ(reader.next(), std::nullopt) << "the input is still open and its last line unfinished";
    EXPECT_TRUE(reader.woken());
    ::close(wake);
}

} // namespace
