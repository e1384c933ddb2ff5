// What the output's writer thread costs: video records sent through Output against the same
// records written straight to the pipe, and the time from handing a record over to the
// parent having read it, both ways.
//
//   OutputBenchmark --benchmark_filter=Throughput   # cost per record; ratio = Output / plain
//   OutputBenchmark --benchmark_filter=Latency      # median and p99 in microseconds
//
// A reader thread drains the pipe as a parent that keeps up would. The output's budget is
// set far above what is sent, so nothing is dropped and both sides write every byte.
#include "Output.hpp"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

using helper::Output;
using helper::OutputLimits;
using helper::writeAll;

namespace ScreenWire = screenkit::ScreenWire;

namespace {

using Clock = std::chrono::steady_clock;

struct Pipe {
    int read = -1, write = -1;
    Pipe() {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) std::abort();
        read = fds[0];
        write = fds[1];
    }
    ~Pipe() {
        if (write >= 0) ::close(write);
        if (read >= 0) ::close(read);
    }
    void closeWrite() {
        ::close(write);
        write = -1;
    }
};

// Reads everything until the pipe closes; counts bytes, and records when `wanted` bytes
// in total have arrived.
struct Drain {
    explicit Drain(int fd) : thread([this, fd] { run(fd); }) {}
    ~Drain() { thread.join(); }
    void run(int fd) {
        std::vector<char> buffer(1 << 20);
        ssize_t n;
        while ((n = ::read(fd, buffer.data(), buffer.size())) > 0)
            received.fetch_add(uint64_t(n), std::memory_order_release);
    }
    void waitFor(uint64_t bytes) const {
        while (received.load(std::memory_order_acquire) < bytes)
            std::this_thread::yield();
    }
    std::atomic<uint64_t> received{0};
    std::thread thread;
};

ScreenWire::Bytes videoRecord(size_t size) {
    return ScreenWire::frame(ScreenWire::Kind::video, 0, 1, ScreenWire::Bytes(size, 0x42));
}

const OutputLimits nothingDropped{.minimumBudget = size_t(1) << 32};

void BM_PlainWriteThroughput(benchmark::State& state) {
    const size_t size = size_t(state.range(0));
    Pipe pipe;
    uint64_t sent = 0;
    {
        Drain drain(pipe.read);
        for (auto _ : state) {
            auto record = videoRecord(size);
            writeAll(pipe.write, record.data(), record.size());
            sent += record.size();
        }
        drain.waitFor(sent);
        pipe.closeWrite();
    }
    state.SetBytesProcessed(int64_t(sent));
}

void BM_OutputThroughput(benchmark::State& state) {
    const size_t size = size_t(state.range(0));
    Pipe pipe;
    uint64_t sent = 0;
    Output::Counts counts;
    {
        Drain drain(pipe.read);
        Output output(pipe.write, 2, nothingDropped);
        for (auto _ : state) {
            auto record = videoRecord(size);
            sent += record.size();
            output.send(std::move(record));
        }
        // The writer's work is part of the cost: the clock runs until the parent has it all.
        drain.waitFor(sent);
        counts = output.counts();
        pipe.closeWrite();
    }
    state.SetBytesProcessed(int64_t(sent));
    state.counters["dropped"] = double(counts.droppedVideo);
}

// One record at a time: handed over, then waited for at the reading end.
template <bool throughOutput> void latency(benchmark::State& state) {
    const size_t size = size_t(state.range(0));
    Pipe pipe;
    std::vector<double> micros;
    {
        Drain drain(pipe.read);
        std::optional<Output> output;
        if (throughOutput) output.emplace(pipe.write, 2, nothingDropped);
        uint64_t sent = 0;
        for (auto _ : state) {
            auto record = videoRecord(size);
            sent += record.size();
            const auto start = Clock::now();
            if (throughOutput)
                output->send(std::move(record));
            else
                writeAll(pipe.write, record.data(), record.size());
            drain.waitFor(sent);
            micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
        }
        output.reset();
        pipe.closeWrite();
    }
    std::sort(micros.begin(), micros.end());
    state.counters["median_us"] = micros[micros.size() / 2];
    state.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
}

void BM_PlainWriteLatency(benchmark::State& state) { latency<false>(state); }
void BM_OutputLatency(benchmark::State& state) { latency<true>(state); }

// Typical P frame, a busy P frame, a key frame.
#define SIZES Arg(2 << 10)->Arg(30 << 10)->Arg(200 << 10)

BENCHMARK(BM_PlainWriteThroughput)->SIZES->UseRealTime()->MeasureProcessCPUTime();
BENCHMARK(BM_OutputThroughput)->SIZES->UseRealTime()->MeasureProcessCPUTime();
BENCHMARK(BM_PlainWriteLatency)->SIZES->UseRealTime()->Iterations(5000);
BENCHMARK(BM_OutputLatency)->SIZES->UseRealTime()->Iterations(5000);

} // namespace
