// The web server's relay of the helper's output: a 1080p stream cut into records as the
// server reads it (64 KiB reads) and made into the shared bytes every page is sent. Rebuilt
// is how the records used to be relayed (payload copied out, framed again, the new header
// read once more for the send queue); as they came keeps each record's bytes, read once.

#include "ScreenKit/ScreenWireReader.hpp"

#include <benchmark/benchmark.h>

#include <memory>
#include <random>

namespace ScreenWire = screenkit::ScreenWire;

namespace {

// Two seconds of a 1080p stream at 30 fps and about 8 Mbit/s: a 200 KB key frame, then
// pictures of about 33 KB, each with a cursor position beside it.
const ScreenWire::Bytes& stream() {
    static const ScreenWire::Bytes bytes = [] {
        std::mt19937 random(1080);
        ScreenWire::Bytes out;
        for (int i = 0; i < 60; ++i) {
            ScreenWire::Bytes payload(i == 0 ? 200'000 : 30'000 + random() % 6'000);
            for (auto& b : payload)
                b = uint8_t(random());
            auto video = ScreenWire::frame(ScreenWire::Kind::video, i == 0 ? ScreenWire::Flag::key : 0,
                                           uint64_t(i) * 33'333, payload);
            auto position = ScreenWire::frame(ScreenWire::Kind::cursorPosition, 1, uint64_t(i) * 33'333,
                                              ScreenWire::cursorPosition(i, i));
            out.insert(out.end(), video.begin(), video.end());
            out.insert(out.end(), position.begin(), position.end());
        }
        return out;
    }();
    return bytes;
}

struct Relayed {
    std::shared_ptr<const ScreenWire::Bytes> bytes;
    ScreenWire::Kind kind;
    bool key;
};

template <class Relay> void relayStream(benchmark::State& state, Relay relay) {
    const auto& bytes = stream();
    size_t records = 0;
    for (auto _ : state) {
        ScreenWire::Reader reader;
        for (size_t at = 0; at < bytes.size(); at += 64 * 1024) {
            reader.feed(
                std::span<const uint8_t>(bytes).subspan(at, std::min<size_t>(64 * 1024, bytes.size() - at)));
            records += relay(reader);
        }
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes.size()));
    state.counters["records"] = benchmark::Counter(double(records), benchmark::Counter::kIsRate);
}

void BM_RelayRebuilt(benchmark::State& state) {
    relayStream(state, [](ScreenWire::Reader& reader) {
        size_t n = 0;
        while (auto record = reader.next()) {
            auto bytes = std::make_shared<const ScreenWire::Bytes>(
                ScreenWire::frame(record->kind, record->flags, record->timestamp, record->payload));
            Relayed out{bytes, *ScreenWire::kindFromRaw((*bytes)[0]),
                        (*bytes)[0] == 1 && ((*bytes)[1] & ScreenWire::Flag::key) != 0};
            benchmark::DoNotOptimize(out);
            ++n;
        }
        return n;
    });
}

void BM_RelayAsTheyCame(benchmark::State& state) {
    relayStream(state, [](ScreenWire::Reader& reader) {
        size_t n = 0;
        while (auto record = reader.nextWhole()) {
            Relayed out{std::make_shared<const ScreenWire::Bytes>(std::move(record->bytes)), record->kind,
                        record->kind == ScreenWire::Kind::video &&
                            (record->flags & ScreenWire::Flag::key) != 0};
            benchmark::DoNotOptimize(out);
            ++n;
        }
        return n;
    });
}

} // namespace

BENCHMARK(BM_RelayRebuilt);
BENCHMARK(BM_RelayAsTheyCame);
