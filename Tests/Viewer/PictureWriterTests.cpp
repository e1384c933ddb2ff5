// The viewer's picture writer: the reading loop hands pictures over without waiting for
// the file to be written.

#include "PictureWriter.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

namespace {

using namespace std::chrono_literals;
using viewer::Picture;
using viewer::PictureWriter;

Picture picture(int width) { return Picture{width, 1, std::vector<uint8_t>(size_t(width) * 4, 0)}; }

// A write that blocks until the test opens the gate, recording the widths it wrote.
struct Gate {
    std::mutex mutex;
    std::condition_variable changed;
    bool open = false;
    int entered = 0;
    std::vector<int> written;

    PictureWriter::Write write(std::optional<std::string> answer = std::nullopt) {
        return [this, answer](const std::filesystem::path&, const Picture& p) {
            std::unique_lock lock(mutex);
            ++entered;
            changed.notify_all();
            changed.wait(lock, [&] { return open; });
            written.push_back(p.width);
            return answer;
        };
    }
    bool waitEntered(int count) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, 30s, [&] { return entered >= count; });
    }
    void release() {
        std::lock_guard guard(mutex);
        open = true;
        changed.notify_all();
    }
};

TEST(PictureWriter, PostingNeverWaitsForAWriteAndOnlyTheNewestWaitingPictureIsWritten) {
    Gate gate;
    PictureWriter writer("latest.png", gate.write());
    writer.post(picture(1));
    ASSERT_TRUE(gate.waitEntered(1));
    // The first write is stuck; the reading loop goes on handing pictures over.
    writer.post(picture(2));
    writer.post(picture(3));
    gate.release();
    writer.finish();
    EXPECT_EQ(gate.written, (std::vector<int>{1, 3}));
    EXPECT_FALSE(writer.takeProblem());
}

TEST(PictureWriter, AFailureIsReportedOnceAndAWaitingPictureIsWrittenBeforeTheEnd) {
    Gate gate;
    {
        PictureWriter writer("latest.png", gate.write("disk full"));
        writer.post(picture(1));
        ASSERT_TRUE(gate.waitEntered(1));
        writer.post(picture(2));
        gate.release();
        writer.finish();
        EXPECT_EQ(writer.takeProblem(), "disk full");
        EXPECT_FALSE(writer.takeProblem());
        writer.post(picture(3));
    }
    EXPECT_EQ(gate.written, (std::vector<int>{1, 2, 3}));
}

} // namespace
