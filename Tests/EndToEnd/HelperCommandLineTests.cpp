// The helper's one-shot modes, run as a user would run them.
#include "Support/Child.hpp"

#include <gtest/gtest.h>

namespace {

using testsupport::Child;

struct Outcome {
    int status;
    std::string out, err;
};

Outcome runHelper(std::vector<std::string> args, Child::Env env = {}) {
    args.insert(args.begin(), VIVODO_HELPER_PATH);
    // No X server for these: the answers must not depend on one.
    Child child(args, env, {"DISPLAY", "VANTLE_SCREEN_TEST_SOURCE"});
    child.closeInput();
    auto status = child.wait(std::chrono::seconds(20));
    Outcome o{status.value_or(-1), {}, child.errorText()};
    while (auto r = child.next(std::chrono::milliseconds(0))) {
        (void)r;
    }
    return o;
}

// Standard output of one-shot modes is text, not records; read it raw.
std::string stdoutOf(std::vector<std::string> args, Child::Env env, int& status) {
    std::string command;
    for (auto& [k, v] : env)
        command += k + "='" + v + "' ";
    command += std::string("env -u DISPLAY ") + (env.empty() ? "-u VANTLE_SCREEN_TEST_SOURCE " : "") +
               VIVODO_HELPER_PATH;
    for (auto& a : args)
        command += " '" + a + "'";
    command += " </dev/null 2>/dev/null";
    FILE* pipe = popen(command.c_str(), "r");
    std::string out;
    char buffer[256];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0)
        out.append(buffer, n);
    int raw = pclose(pipe);
    status = WEXITSTATUS(raw);
    return out;
}

const std::string usage = "사용법: vivodo-dorezo-mac request <screenRecording|accessibility>\n";

TEST(HelperCommandLine, OneShotModes) {
    struct Case {
        std::vector<std::string> args;
        Child::Env env;
        int status;
        std::string out;
    };
    const Case cases[] = {
        {{"--version"}, {}, 0, "vivodo-dorezo-mac 1\n"},
        {{"check"},
         {{"VANTLE_SCREEN_TEST_SOURCE", "1"}},
         0,
         "{\"accessibility\":true,\"locked\":false,\"screenRecording\":true}\n"},
        // Without a display nothing is allowed; the answer is still one line of JSON.
        {{"check"}, {}, 0, "{\"accessibility\":false,\"locked\":false,\"screenRecording\":false}\n"},
        {{"request", "screenRecording"}, {}, 0, ""},
        {{"request", "accessibility"}, {}, 0, ""},
        {{"request", "bogus"}, {{"VANTLE_SCREEN_TEST_SOURCE", "1"}}, 0, ""},
        {{"request"}, {}, 2, ""},
        {{"request", "Accessibility"}, {}, 2, ""},
    };
    for (const auto& c : cases) {
        int status = -1;
        std::string out = stdoutOf(c.args, c.env, status);
        EXPECT_EQ(status, c.status) << c.args[0] << " " << (c.args.size() > 1 ? c.args[1] : "");
        EXPECT_EQ(out, c.out) << c.args[0];
    }
    // --help answers with every mode instead of starting a session that waits for input.
    int status = -1;
    const std::string help = stdoutOf({"--help"}, {}, status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(help.rfind("사용법: vivodo-dorezo-mac", 0), 0u) << help;
    EXPECT_NE(help.find("request <screenRecording|accessibility>"), std::string::npos) << help;
    EXPECT_EQ(runHelper({"request"}).err, usage);
    EXPECT_EQ(runHelper({"request", "x"}).err, usage);
}

TEST(HelperCommandLine, TestModeSwitch) {
    // An empty variable switches test mode off even with the argument; the argument alone
    // switches it on. "check" is only a mode as the first argument.
    int status = -1;
    EXPECT_EQ(stdoutOf({"check", "--test-source"}, {{"VANTLE_SCREEN_TEST_SOURCE", ""}}, status),
              "{\"accessibility\":false,\"locked\":false,\"screenRecording\":false}\n");
    EXPECT_EQ(stdoutOf({"check", "--test-source"}, {}, status),
              "{\"accessibility\":true,\"locked\":false,\"screenRecording\":true}\n");
}

} // namespace
