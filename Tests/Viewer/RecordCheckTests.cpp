// Judging each record the helper sends.
#include "RecordCheck.hpp"

#include <gtest/gtest.h>

#include <string>

namespace ScreenWire = screenkit::ScreenWire;

namespace {

using ScreenWire::Bytes;
using ScreenWire::Kind;
using ScreenWire::Record;

Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

TEST(RecordCheck, AcceptsWhatTheHelperSendsAndNamesWhatItMustNot) {
    // A 2 x 1 shape with four bytes per pixel, so 8 pixel bytes. Dropping 4 of them below leaves
    // it one pixel short of its stated size.
    auto shape = ScreenWire::cursorShape(2, 1, 1, 0, Bytes(8, 255));
    // The timestamp is always 1; only the kind, flags and payload change from case to case.
    auto record = [](Kind kind, uint8_t flags, Bytes payload) {
        return Record{kind, flags, 1, std::move(payload)};
    };
    // Complete screen info. The "without video size" case drops videoWidth and videoHeight, and
    // the problem must name "videoWidth".
    const std::string screen =
        R"({"width":1280,"height":720,"videoWidth":1280,"videoHeight":720,"monitor":0,"platform":"macOS"})";
    struct Case {
        const char* name;
        Record record;
        std::string problem; // empty: sound
    };
    // Video accepts flags 1 and 2 and either a four-byte or a three-byte start code; any other
    // flag or start is named. A hidden cursor (flags 0) must sit at (0, 0), and a position payload
    // must be exactly 8 bytes. A shape of width 0 is rejected even with no pixel bytes. Messages
    // must be JSON objects with a text "t".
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
            // GoogleTest builds the streamed message only when the check fails, which is exactly
            // when problem holds a value, so the dereference is reached only then.
            EXPECT_FALSE(problem) << c.name << ": " << *problem;
        } else {
            // An ASSERT leaves the whole test on failure, so the dereference below never meets an
            // empty problem.
            ASSERT_TRUE(problem) << c.name;
            // The check is only that the expected phrase appears somewhere in the problem text,
            // not that the two are equal.
            EXPECT_NE(problem->find(c.problem), std::string::npos) << c.name << ": " << *problem;
        }
    }
}

} // namespace
