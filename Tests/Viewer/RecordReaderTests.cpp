// Cutting the helper's output into records, and judging each record.
#include "RecordCheck.hpp"
#include "RecordReader.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using ScreenWire::Bytes;
using ScreenWire::Kind;
using viewer::ReadResult;
using viewer::RecordProblem;
using viewer::RecordReader;
using viewer::WireRecord;

// A 14-byte record header: kind, flags, an 8-byte timestamp, then a 4-byte length, both least
// significant byte first. For example, a length of 10 gives the bytes 0A 00 00 00.
Bytes header(uint8_t kind, uint8_t flags, uint64_t timestamp, uint32_t length) {
    Bytes out{kind, flags};
    for (int i = 0; i < 8; ++i)
        out.push_back(uint8_t(timestamp >> (8 * i)));
    for (int i = 0; i < 4; ++i)
        out.push_back(uint8_t(length >> (8 * i)));
    return out;
}

// Takes a by value and appends b, so test streams can be joined with +.
Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// The records read before the first problem, and that problem if there was one.
struct Outcome {
    std::vector<WireRecord> records;
    std::optional<RecordProblem> problem;
};

// Pulls records until next() needs more bytes or reports a problem; nothing is read after the
// first problem.
void drain(RecordReader& reader, Outcome& outcome) {
    while (!outcome.problem) {
        ReadResult result = reader.next();
        if (std::holds_alternative<std::monostate>(result)) return;
        if (auto* problem = std::get_if<RecordProblem>(&result))
            outcome.problem = *problem;
        else
            outcome.records.push_back(std::get<WireRecord>(result));
    }
}

// Reads the bytes delivered in pieces of `piece` bytes, then ends the stream.
Outcome read(const Bytes& bytes, size_t piece) {
    RecordReader reader;
    Outcome outcome;
    // Feeding stops at the first problem; the last piece may be shorter than the others.
    for (size_t at = 0; at < bytes.size() && !outcome.problem; at += piece) {
        reader.feed({bytes.data() + at, std::min(piece, bytes.size() - at)});
        drain(reader, outcome);
    }
    // Only at the end of the stream can a record left unfinished be named, so finish() reports it
    // here.
    if (!outcome.problem) outcome.problem = reader.finish();
    return outcome;
}

TEST(RecordReader, CutsRecordsAndNamesWhatIsBroken) {
    const Bytes video = ScreenWire::frame(Kind::video, ScreenWire::Flag::key, 1234, Bytes{0, 0, 0, 1, 0x65});
    const Bytes message = ScreenWire::message({{"t", "stats"}}, 99);
    const Bytes position = ScreenWire::frame(Kind::cursorPosition, 1, 5, ScreenWire::cursorPosition(-1, 2));
    struct Case {
        const char* name;
        Bytes bytes;
        size_t records;
        std::string problem; // empty: none
        // Where the broken record starts: the total size of the good records before it.
        uint64_t offset = 0;
    };
    // Most cases are named from the header alone, before any payload arrives. An unknown kind (0,
    // 6), a video length of 0xFFFFFFFF, a position payload of 9 instead of 8 bytes, and a shape of
    // 257 x 256 pixels plus its 8 extra bytes are all rejected that way. Truncations are named by
    // finish(), with the bytes that did arrive counted.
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
        // Whole, and a byte at a time: a pipe may cut the stream anywhere.
        for (size_t piece : {c.bytes.size() + 1, size_t(1)}) {
            SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(piece));
            auto outcome = read(c.bytes, piece);
            EXPECT_EQ(outcome.records.size(), c.records);
            if (c.problem.empty()) {
                EXPECT_FALSE(outcome.problem) << outcome.problem->message;
            } else {
                ASSERT_TRUE(outcome.problem);
                EXPECT_NE(outcome.problem->message.find(c.problem), std::string::npos)
                    << outcome.problem->message;
                // The offset must be the same however the stream was cut into pieces.
                EXPECT_EQ(outcome.problem->offset, c.offset);
            }
        }
    }
}

TEST(RecordReader, GivesFieldsBackAsWrittenAndStaysBrokenAfterAProblem) {
    RecordReader reader;
    // Every byte of the timestamp is different, so reading the bytes in the wrong order gives a
    // different number.
    auto record = ScreenWire::frame(Kind::video, 3, 0x0102030405060708ULL, Bytes{0, 0, 1, 9});
    reader.feed(record);
    auto first = reader.next();
    ASSERT_TRUE(std::holds_alternative<WireRecord>(first));
    const auto& video = std::get<WireRecord>(first);
    EXPECT_EQ(video.kind, Kind::video);
    EXPECT_EQ(video.flags, 3);
    EXPECT_EQ(video.timestamp, 0x0102030405060708ULL);
    EXPECT_EQ(video.payload, (Bytes{0, 0, 1, 9}));
    // After one whole record, the reader has counted exactly its bytes.
    EXPECT_EQ(reader.consumed(), record.size());

    // Kind 9 is unknown, so the header alone is a problem.
    reader.feed(header(9, 0, 0, 0));
    EXPECT_TRUE(std::holds_alternative<RecordProblem>(reader.next()));
    reader.feed(record); // a good record after a bad header cannot be trusted to be one
    EXPECT_TRUE(std::holds_alternative<RecordProblem>(reader.next()));
    // Even at the end of the stream, the reader still reports the earlier break.
    EXPECT_TRUE(reader.finish());
}

// The same judgements made through WireRecord, the type RecordReader hands out, so records cut
// from a stream are judged as the helper's own records are.
TEST(RecordCheck, AcceptsWhatTheHelperSendsAndNamesWhatItMustNot) {
    auto shape = ScreenWire::cursorShape(2, 1, 1, 0, Bytes(8, 255));
    auto record = [](Kind kind, uint8_t flags, Bytes payload) {
        // The timestamp is fixed at 1.
        return WireRecord{kind, flags, 1, std::move(payload)};
    };
    const std::string screen =
        R"({"width":1280,"height":720,"videoWidth":1280,"videoHeight":720,"monitor":0,"platform":"macOS"})";
    struct Case {
        const char* name;
        WireRecord record;
        std::string problem; // empty: sound
    };
    // Each expected problem is a phrase that must appear within checkRecord's text, not the whole
    // text.
    const Case cases[] = {
        {"key frame", record(Kind::video, 1, {0, 0, 0, 1, 0x67}), ""},
        {"refinement, three-byte start code", record(Kind::video, 2, {0, 0, 1, 0x41}), ""},
        {"video with flag 4", record(Kind::video, 4, {0, 0, 1, 0x41}), "unknown flags 0x04"},
        {"empty video", record(Kind::video, 1, {}), "empty payload"},
        {"video without a start code", record(Kind::video, 0, {0, 0, 2, 0x41}), "start code"},
        {"cursor shape", record(Kind::cursorShape, 0, shape), ""},
        {"cursor shape one pixel short", record(Kind::cursorShape, 0, Bytes(shape.begin(), shape.end() - 4)),
         "does not match its size"},
        {"cursor shape of width 0", record(Kind::cursorShape, 0, ScreenWire::cursorShape(0, 1, 0, 0, {})),
         "does not match its size"},
        {"cursor shape with flags", record(Kind::cursorShape, 1, shape), "unknown flags"},
        {"visible cursor", record(Kind::cursorPosition, 1, ScreenWire::cursorPosition(-5, 7)), ""},
        {"hidden cursor", record(Kind::cursorPosition, 0, ScreenWire::cursorPosition(0, 0)), ""},
        {"hidden cursor with a place", record(Kind::cursorPosition, 0, ScreenWire::cursorPosition(3, 0)),
         "hidden cursor"},
        {"cursor position of 5 bytes", record(Kind::cursorPosition, 1, Bytes(5, 0)), "5 bytes (8 expected)"},
        {"screen info", record(Kind::screen, 0, text(screen)), ""},
        {"screen info without video size", record(Kind::screen, 0, text(R"({"width":1280,"height":720})")),
         "\"videoWidth\""},
        {"screen info not JSON", record(Kind::screen, 0, text("{width")), "not a JSON object"},
        {"stats", record(Kind::message, 0, text(R"({"t":"stats","fps":30})")), ""},
        {"message that is an array", record(Kind::message, 0, text("[1]")), "not a JSON object"},
        {"message without t", record(Kind::message, 0, text(R"({"message":"x"})")), "without a text \"t\""},
        {"message with a number t", record(Kind::message, 0, text(R"({"t":5})")), "without a text \"t\""},
        {"message with flags", record(Kind::message, 2, text(R"({"t":"pong"})")), "unknown flags 0x02"},
    };
    for (const auto& c : cases) {
        auto problem = viewer::checkRecord(c.record);
        if (c.problem.empty()) {
            // The message is streamed only on failure, when problem holds a value.
            EXPECT_FALSE(problem) << c.name << ": " << *problem;
        } else {
            // Stops the test before an empty problem could be dereferenced below.
            ASSERT_TRUE(problem) << c.name;
            EXPECT_NE(problem->find(c.problem), std::string::npos) << c.name << ": " << *problem;
        }
    }
}

} // namespace
