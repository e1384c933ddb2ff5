// Annex B conversion of one 1080p-sized key frame against plain copies of the same bytes:
// the conversion sits on the encoder's output path once per picture and should cost about
// what a copy costs.

#include "ScreenKit/AnnexB.hpp"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

namespace AnnexB = screenkit::AnnexB;

namespace {

struct AccessUnit {
    std::vector<uint8_t> avcc;
    std::vector<AnnexB::Bytes> parameterSets;
};

// An IDR picture as a hardware encoder delivers it at 1080p: an SEI unit and four slices
// of about 25 KB each, with a sequence and a picture parameter set beside them.
const AccessUnit& keyFrame() {
    static const AccessUnit unit = [] {
        AccessUnit u;
        std::mt19937 random(1080);
        auto add = [&](uint8_t header, size_t size) {
            for (int shift = 24; shift >= 0; shift -= 8)
                u.avcc.push_back(uint8_t(size >> shift));
            u.avcc.push_back(header);
            for (size_t i = 1; i < size; ++i)
                u.avcc.push_back(uint8_t(random()));
        };
        add(0x06, 640);
        for (size_t size : {24'817u, 25'403u, 26'131u, 24'962u})
            add(0x65, size);
        u.parameterSets = {{0x67, 0x64, 0x00, 0x2A, 0xAC, 0x2B, 0x40, 0x3C, 0x01, 0x13, 0xF2, 0xE0,
                            0x22, 0x00, 0x00, 0x03, 0x00, 0x02, 0x00, 0x00, 0x03, 0x00, 0x79, 0x08},
                           {0x68, 0xEE, 0x3C, 0xB0}};
        return u;
    }();
    return unit;
}

void FromAVCC(benchmark::State& state) {
    const AccessUnit& unit = keyFrame();
    for (auto _ : state) {
        AnnexB::Bytes out = AnnexB::fromAVCC(unit.avcc, 4, unit.parameterSets);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(unit.avcc.size()));
}

// The same bytes into a new buffer, allocation included, as the conversion does.
void CopyIntoNewBuffer(benchmark::State& state) {
    const AccessUnit& unit = keyFrame();
    for (auto _ : state) {
        std::vector<uint8_t> out(unit.avcc.size() + 44);
        std::memcpy(out.data(), unit.avcc.data(), unit.avcc.size());
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(unit.avcc.size()));
}

// A bare memcpy into a buffer that already exists: the floor.
void Memcpy(benchmark::State& state) {
    const AccessUnit& unit = keyFrame();
    std::vector<uint8_t> out(unit.avcc.size());
    for (auto _ : state) {
        std::memcpy(out.data(), unit.avcc.data(), unit.avcc.size());
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(unit.avcc.size()));
}

BENCHMARK(FromAVCC);
BENCHMARK(CopyIntoNewBuffer);
BENCHMARK(Memcpy);

} // namespace
