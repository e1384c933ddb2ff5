// Cutting a byte stream into records, in pieces of any size, and naming what is broken.
#include "ScreenKit/ScreenWireReader.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ScreenWire = screenkit::ScreenWire;

namespace {

using ScreenWire::Bytes;
using ScreenWire::Kind;
using ScreenWire::Reader;
using ScreenWire::ReadProblem;
using ScreenWire::Record;

// Builds a raw 14-byte record header by hand, so tests can write kinds and lengths that frame()
// would refuse or never produce. It holds kind, flags, then the timestamp and length, each least
// significant byte first; for example header(1, 1, 7, 10) gives 01 01 07 00 00 00 00 00 00 00 0A
// 00 00 00.
Bytes header(uint8_t kind, uint8_t flags, uint64_t timestamp, uint32_t length) {
    Bytes out{kind, flags};
    for (int i = 0; i < 8; ++i)
        out.push_back(uint8_t(timestamp >> (8 * i)));
    for (int i = 0; i < 4; ++i)
        out.push_back(uint8_t(length >> (8 * i)));
    return out;
}

// The left operand is taken by value and extended, so chains such as `video + message + position`
// leave the constants untouched.
Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Holds what one read run yields: the cut records, the concatenated raw bytes of records from
// nextWhole(), and the problem the reader reported, if any.
struct Outcome {
    std::vector<Record> records;
    Bytes passedOn; // the whole records' bytes, one after another
    std::optional<ReadProblem> problem;
};

// Pulls every record the reader can cut from what it has so far. With `whole`, nextWhole() is
// used, and its records carry their own bytes and a payload; without it, next() hands back Records
// directly.
void drain(Reader& reader, Outcome& outcome, bool whole) {
    if (whole) {
        while (auto record = reader.nextWhole()) {
            // The payload is copied into a Record of its own, so both modes can later be compared
            // field by field.
            auto payload = record->payload();
            outcome.records.push_back(
                {record->kind, record->flags, record->timestamp, Bytes(payload.begin(), payload.end())});
            // Moving passedOn into operator+ appends the record's bytes without copying what has
            // been gathered so far.
            outcome.passedOn = std::move(outcome.passedOn) + record->bytes;
        }
    } else {
        while (auto record = reader.next())
            outcome.records.push_back(std::move(*record));
    }
    outcome.problem = reader.problem();
}

// Reads the bytes delivered in pieces of `piece` bytes, then ends the stream.
Outcome read(const Bytes& bytes, size_t piece, bool whole = false) {
    Reader reader;
    Outcome outcome;
    // Feeding stops once a problem shows. A piece larger than the input means a single feed; with
    // 3 bytes and piece 1, feeds start at 0, 1 and 2.
    for (size_t at = 0; at < bytes.size() && !outcome.problem; at += piece) {
        reader.feed({bytes.data() + at, std::min(piece, bytes.size() - at)});
        drain(reader, outcome, whole);
    }
    // finish() is asked only when feeding found nothing wrong. A stream cut off mid-record can
    // only be named here, because while feeding, more bytes could still have come.
    if (!outcome.problem) outcome.problem = reader.finish();
    return outcome;
}

// Each case gives the bytes, how many records come out before the stream stops, a part of the
// expected message, and the expected offset, which is where the broken record starts.
TEST(ScreenWireReader, CutsRecordsAndNamesWhatIsBroken) {
    const Bytes video = ScreenWire::frame(Kind::video, ScreenWire::Flag::key, 1234, Bytes{0, 0, 0, 1, 0x65});
    const Bytes message = ScreenWire::message({{"t", "stats"}}, 99);
    const Bytes position = ScreenWire::frame(Kind::cursorPosition, 1, 5, ScreenWire::cursorPosition(-1, 2));
    struct Case {
        const char* name;
        Bytes bytes;
        size_t records;
        std::string problem; // empty: none
        uint64_t offset = 0;
    };
    // In "truncated header", video stays whole and 9 of position's 14 header bytes follow, so one
    // record is cut and the problem sits at video.size(). The cursor image case claims 8 + 257 *
    // 256 * 4 = 263176 bytes, one row beyond 256 x 256.
    const Case cases[] = {
        {"three good records", video + message + position, 3, ""},
        {"nothing at all", {}, 0, ""},
        {"empty payload", ScreenWire::frame(Kind::message, 0, 1, {}), 1, ""},
        {"truncated header", video + Bytes(position.begin(), position.begin() + 9), 1,
         "ended inside a record header (9 of 14 bytes)", video.size()},
        {"short payload", message + header(1, 1, 7, 10) + Bytes{0, 0, 1}, 1,
         "ended inside a record payload (3 of 10 bytes)", message.size()},
        {"kind 0", header(0, 0, 0, 0), 0, "unknown record kind 0", 0},
        {"kind 6 after a good record", video + header(6, 0, 0, 4) + Bytes{1, 2, 3, 4}, 1,
         "unknown record kind 6", video.size()},
        {"absurd video length", header(1, 1, 0, 0xFFFFFFFF), 0,
         "video record claims 4294967295 payload bytes", 0},
        {"cursor position longer than a position", header(4, 1, 0, 9) + Bytes(9, 0), 0,
         "cursorPosition record claims 9 payload bytes", 0},
        {"cursor image above 256 x 256", header(2, 0, 0, 8 + 257 * 256 * 4), 0, "cursorShape record claims",
         0},
    };
    for (const auto& c : cases) {
        // Whole, and a byte at a time: a pipe may cut the stream anywhere. Records read with
        // their bytes kept are the same records, and their bytes are the stream's own.
        for (auto [piece, whole] : {std::pair{c.bytes.size() + 1, false}, std::pair{size_t(1), false},
                                    std::pair{c.bytes.size() + 1, true}, std::pair{size_t(1), true}}) {
            // Labels any failure with the case and the way it was fed, since the same case runs
            // four times.
            SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(piece) +
                         (whole ? ", kept whole" : ""));
            auto outcome = read(c.bytes, piece, whole);
            EXPECT_EQ(outcome.records.size(), c.records);
            if (whole) {
                // The same bytes read again with next() are the reference, and both modes must
                // agree on every field of every record.
                const auto kept = read(c.bytes, piece, false);
                ASSERT_EQ(outcome.records.size(), kept.records.size());
                for (size_t i = 0; i < kept.records.size(); ++i) {
                    EXPECT_EQ(outcome.records[i].kind, kept.records[i].kind);
                    EXPECT_EQ(outcome.records[i].flags, kept.records[i].flags);
                    EXPECT_EQ(outcome.records[i].timestamp, kept.records[i].timestamp);
                    EXPECT_EQ(outcome.records[i].payload, kept.records[i].payload);
                }
                // The kept bytes must be exactly a prefix of the input, one header plus payload
                // per good record. For "short payload" that is just message.size() bytes, never
                // the partial record after it.
                size_t size = 0;
                for (const auto& record : kept.records)
                    size += ScreenWire::headerSize + record.payload.size();
                ASSERT_EQ(outcome.passedOn.size(), size);
                EXPECT_EQ(outcome.passedOn, Bytes(c.bytes.begin(), c.bytes.begin() + ptrdiff_t(size)));
            }
            if (c.problem.empty()) {
                // The streamed text is evaluated only when the check fails, that is, when a
                // problem exists, so the dereference never meets an empty optional.
                EXPECT_FALSE(outcome.problem) << outcome.problem->message;
            } else {
                ASSERT_TRUE(outcome.problem);
                // Only a substring is matched, which lets the cursor image case leave out the
                // claimed length.
                EXPECT_NE(outcome.problem->message.find(c.problem), std::string::npos)
                    << outcome.problem->message;
                EXPECT_EQ(outcome.problem->offset, c.offset);
            }
        }
    }
}

TEST(ScreenWireReader, GivesFieldsBackAsWrittenAndStaysBrokenAfterAProblem) {
    Reader reader;
    auto record = ScreenWire::frame(Kind::video, 3, 0x0102030405060708ULL, Bytes{0, 0, 1, 9});
    reader.feed(record);
    auto video = reader.next();
    ASSERT_TRUE(video);
    EXPECT_EQ(video->kind, Kind::video);
    EXPECT_EQ(video->flags, 3);
    EXPECT_EQ(video->timestamp, 0x0102030405060708ULL);
    EXPECT_EQ(video->payload, (Bytes{0, 0, 1, 9}));
    // consumed() has counted exactly the one frame taken as a record.
    EXPECT_EQ(reader.consumed(), record.size());

    EXPECT_FALSE(reader.next()) << "nothing more yet";
    EXPECT_FALSE(reader.problem());

    // Kind 9 is outside 1 to 5, so this header stops the reader for good.
    reader.feed(header(9, 0, 0, 0));
    EXPECT_FALSE(reader.next());
    ASSERT_TRUE(reader.problem());
    reader.feed(record); // a good record after a bad header cannot be trusted to be one
    EXPECT_FALSE(reader.next());
    EXPECT_TRUE(reader.problem());
    // finish() still reports the earlier problem instead of starting afresh.
    EXPECT_TRUE(reader.finish());
}

} // namespace
