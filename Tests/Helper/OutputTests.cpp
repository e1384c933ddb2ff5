#include "LineReader.hpp"
#include "Output.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <thread>

namespace {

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
    std::string drain() {
        closeWrite();
        std::string all;
        char buffer[4096];
        ssize_t n;
        while ((n = ::read(read, buffer, sizeof buffer)) > 0) all.append(buffer, size_t(n));
        return all;
    }
};

TEST(Output, WritesRecordsWholeAndErrorsToBoth) {
    Pipe out, err;
    Output output(out.write, err.write);
    output.send(ScreenWire::frame(ScreenWire::Kind::video, 1, 7, ScreenWire::Bytes{9, 9}));
    EXPECT_TRUE(output.message({{"t", "pong"}}));
    output.error("모니터를 찾지 못했어요");
    std::string records = out.drain();
    const std::string pong = R"({"t":"pong"})";
    const std::string error = R"({"message":"모니터를 찾지 못했어요","t":"error"})";
    ASSERT_EQ(records.size(), 16 + 14 + pong.size() + 14 + error.size());
    EXPECT_EQ(records.substr(30, pong.size()), pong);
    EXPECT_EQ(records.substr(30 + pong.size() + 14), error);
    EXPECT_EQ(err.drain(), "모니터를 찾지 못했어요\n");
}

TEST(Output, DropsEverythingAfterAFailedWrite) {
    signal(SIGPIPE, SIG_IGN);
    Pipe out, err;
    out.closeRead();
    Output output(out.write, err.write);
    output.send(ScreenWire::frame(ScreenWire::Kind::screen, 0, 0, ScreenWire::Bytes{1}));
    EXPECT_TRUE(output.broken());
    EXPECT_FALSE(output.message({{"t", "pong"}}));
    output.error("still on stderr");
    EXPECT_EQ(err.drain(), "still on stderr\n");
}

TEST(Output, ConcurrentRecordsNeverInterleave) {
    Pipe out, err;
    Output output(out.write, err.write);
    std::string received;
    std::thread reader([&] {
        char buffer[65536];
        ssize_t n;
        while ((n = ::read(out.read, buffer, sizeof buffer)) > 0) received.append(buffer, size_t(n));
    });
    // Records larger than the pipe buffer force partial writes.
    std::vector<std::thread> writers;
    for (uint8_t id = 1; id <= 4; ++id)
        writers.emplace_back([&output, id] {
            for (int i = 0; i < 20; ++i)
                output.send(ScreenWire::frame(ScreenWire::Kind::video, id, 0, ScreenWire::Bytes(100000, id)));
        });
    for (auto& w : writers) w.join();
    out.closeWrite();
    reader.join();
    size_t at = 0, count = 0;
    while (at < received.size()) {
        ASSERT_LE(at + 14, received.size());
        uint8_t id = uint8_t(received[at + 1]);
        uint32_t length;
        memcpy(&length, received.data() + at + 10, 4);
        ASSERT_EQ(length, 100000u);
        for (size_t i = 0; i < length; ++i) ASSERT_EQ(uint8_t(received[at + 14 + i]), id);
        at += 14 + length;
        ++count;
    }
    EXPECT_EQ(count, 80u);
}

TEST(LineReader, SplitsLinesAndSkipsOverlongOnes) {
    Pipe in;
    std::string data = "a\r\n\nbb\n" + std::string(300, 'x') + "\nc\nlast";
    std::thread writer([&] {
        writeAll(in.write, data.data(), data.size());
        in.closeWrite();
    });
    LineReader reader(in.read, 100);
    std::vector<std::string> lines;
    while (auto line = reader.next()) lines.push_back(*line);
    writer.join();
    EXPECT_EQ(lines, (std::vector<std::string>{"a", "", "bb", "c", "last"}));
}

} // namespace
