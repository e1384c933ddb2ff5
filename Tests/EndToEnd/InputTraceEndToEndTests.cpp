// The input injector in test mode, through the built helper: every event becomes one trace
// line on standard error, in request order.
#include "Support/Child.hpp"

#include <gtest/gtest.h>

#include <sstream>

namespace {

using namespace std::chrono_literals;
using testsupport::Child;

// rfind at position 0 is a prefix test, so only lines starting with "input " are kept and other
// standard error output is ignored.
std::vector<std::string> traceLines(const std::string& errors) {
    std::vector<std::string> lines;
    std::istringstream in(errors);
    for (std::string line; std::getline(in, line);)
        if (line.rfind("input ", 0) == 0) lines.push_back(line);
    return lines;
}

TEST(InputTraceEndToEnd, ScriptedSessionTracesLineForLine) {
    Child helper({VIVODO_HELPER_PATH}, {{"VANTLE_SCREEN_TEST_SOURCE", "1"}}, {"DISPLAY"});
    const char* requests[] = {
        R"({"t":"move","x":200,"y":400})",
        R"({"t":"button","button":0,"down":true})",
        R"({"t":"move","x":202,"y":400})", // a drag
        R"({"t":"button","button":0,"down":false})",
        R"({"t":"button","button":0,"down":true,"x":202,"y":400})", // second click: a double click
        R"({"t":"button","button":0,"down":false})",
        R"({"t":"button","button":2,"down":true,"x":0,"y":0})",
        R"({"t":"button","button":2,"down":false})",
        R"({"t":"wheel","dx":0,"dy":120})",
        R"({"t":"wheel","dx":0,"dy":0})",
        R"({"t":"wheel","dx":1,"dy":-3})",
        R"({"t":"kbd","code":"ShiftLeft","down":true})",
        R"({"t":"kbd","code":"ShiftRight","down":true})",
        R"({"t":"kbd","code":"ShiftLeft","down":false})",
        R"({"t":"kbd","code":"KeyA","down":true})",
        R"({"t":"kbd","code":"KeyA","down":false})",
        R"({"t":"kbd","code":"ShiftRight","down":false})",
        R"({"t":"kbd","code":"CapsLock","down":true})",
        R"({"t":"kbd","code":"CapsLock","down":false})",
        R"({"t":"text","text":"안녕 😀 a/b"})",
        R"({"t":"ime","mode":"alpha"})",
        R"({"t":"kbd","code":"ControlLeft","down":true})",
        R"({"t":"kbd","code":"KeyV","down":true})",
        R"({"t":"button","button":3,"down":true})",
        R"({"t":"releaseAll"})",
        R"({"t":"kbd","code":"KeyZ","down":true})", // held when the input ends
    };
    // All requests go in before input closes, and the trace is read only after exit, so the
    // comparison also covers what end of input releases.
    for (const char* r : requests)
        helper.send(r);
    helper.closeInput();
    ASSERT_EQ(helper.wait(20s), 0);

    // The lines follow request order: a move to 200,400 shows as 100,200, wheel dy 120 as 0,-100
    // and 1,-3 as -1,3, while the all-zero wheel request leaves no line. The second press at
    // 202,400 shows count=2. releaseAll lists ControlLeft and KeyV, then button 3 goes up as mouse
    // 26.
    const std::vector<std::string> expected = {
        "input mouse 5 100,200 count=0",
        "input mouse 1 100,200 count=1",
        "input mouse 6 101,200 count=0",
        "input mouse 2 101,200 count=1",
        "input mouse 1 101,200 count=2",
        "input mouse 2 101,200 count=2",
        "input mouse 3 0,0 count=1",
        "input mouse 4 0,0 count=1",
        "input wheel 0,-100",
        "input wheel -1,3",
        "input key ShiftLeft down vk=56 flags=20000",
        "input key ShiftRight down vk=60 flags=20000",
        "input key ShiftLeft up vk=56 flags=20000",
        "input key KeyA down vk=0 flags=20000",
        "input key KeyA up vk=0 flags=20000",
        "input key ShiftRight up vk=60 flags=0",
        "input key CapsLock down vk=57 flags=10000",
        "input key CapsLock up vk=57 flags=10000",
        "input text 안녕 😀 a/b",
        "input ime alpha",
        "input key ControlLeft down vk=59 flags=50000",
        "input key KeyV down vk=9 flags=50000",
        "input mouse 25 0,0 count=1",
        "input release ControlLeft",
        "input release KeyV",
        "input mouse 26 0,0 count=0",
        "input ime alpha", // still pinned: a character key checks the input source first
        "input key KeyZ down vk=6 flags=10000",
        // End of input releases what is still held.
        "input release KeyZ",
    };
    EXPECT_EQ(traceLines(helper.errorText()), expected);
    // Input requests must write nothing to standard output; a zero-timeout next finds no record.
    EXPECT_FALSE(helper.next(0ms)) << "input never writes records";
}

} // namespace
