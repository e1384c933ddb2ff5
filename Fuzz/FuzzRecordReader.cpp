// The viewer's record reader and checker on any byte stream, cut into pieces of any size.
// Pieces never change what is read, no record is lost or altered (writing the records again
// gives back the bytes they were read from), and the checker judges every one.
#include "RecordCheck.hpp"
#include "ScreenKit/ScreenWireReader.hpp"

#include <cstdlib>
#include <vector>

namespace ScreenWire = screenkit::ScreenWire;

namespace {

std::vector<ScreenWire::Record> readAll(ScreenWire::Reader& reader) {
    std::vector<ScreenWire::Record> records;
    while (auto r = reader.next())
        records.push_back(std::move(*r));
    return records;
}

bool same(const ScreenWire::Record& a, const ScreenWire::Record& b) {
    return a.kind == b.kind && a.flags == b.flags && a.timestamp == b.timestamp && a.payload == b.payload;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const size_t piece = size_t(data[0]) + 1;
    const std::span<const uint8_t> stream(data + 1, size - 1);

    ScreenWire::Reader whole;
    whole.feed(stream);
    auto expected = readAll(whole);

    ScreenWire::Reader pieces;
    std::vector<ScreenWire::Record> got;
    for (size_t at = 0; at < stream.size(); at += piece) {
        pieces.feed(stream.subspan(at, std::min(piece, stream.size() - at)));
        auto some = readAll(pieces);
        got.insert(got.end(), std::make_move_iterator(some.begin()), std::make_move_iterator(some.end()));
    }
    if (got.size() != expected.size()) std::abort();
    ScreenWire::Bytes rewritten;
    for (size_t i = 0; i < got.size(); ++i) {
        if (!same(got[i], expected[i])) std::abort();
        auto bytes = ScreenWire::frame(got[i].kind, got[i].flags, got[i].timestamp, got[i].payload);
        rewritten.insert(rewritten.end(), bytes.begin(), bytes.end());
        (void)viewer::checkRecord(got[i]);
    }
    if (whole.consumed() != rewritten.size() ||
        !std::equal(rewritten.begin(), rewritten.end(), stream.begin()))
        std::abort();
    if (bool(whole.problem()) != bool(pieces.problem())) std::abort();
    return 0;
}
