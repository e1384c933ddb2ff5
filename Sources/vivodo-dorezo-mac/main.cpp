// vivodo-dorezo-mac: the screen helper. One-shot modes answer and exit; otherwise the
// helper runs until its standard input ends.

#include "Helper.hpp"
#include "Output.hpp"

#include "Permissions.hpp"

#include "Platform/Access.hpp"
#include "Platform/CompressionSessions.hpp"
#include "Platform/Dispatch.hpp"
#include "Platform/DisplayServices.hpp"
#include "Platform/EventPoster.hpp"
#include "Platform/Pasteboards.hpp"
#include "Platform/PixelBuffers.hpp"
#include "Platform/PowerAssertions.hpp"
#include "Platform/ScreenCapture.hpp"
#include "Platform/SessionInfo.hpp"
#include "Platform/SystemCursor.hpp"
#include "Platform/TextInputSources.hpp"
#include "Platform/choice/DesktopChoice.hpp"

#include "Platform/testmode/TestModePlatform.hpp"

#ifdef VIVODO_WITH_GNOME
#include "Platform/gnome/GnomePlatform.hpp"
#endif
#ifdef VIVODO_WITH_WLROOTS
#include "Platform/wlroots/WlrootsPlatform.hpp"
#endif

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

namespace Permissions = helper::Permissions;
using helper::Helper;
using helper::Output;
using helper::writeAll;

namespace ScreenWire = screenkit::ScreenWire;

namespace {

constexpr const char* usageText = "사용법: vivodo-dorezo-mac request <screenRecording|accessibility>\n";

// --help: every mode in one text, on standard output.
constexpr const char* helpText =
    "사용법: vivodo-dorezo-mac [--test-source]\n"
    "       vivodo-dorezo-mac check\n"
    "       vivodo-dorezo-mac request <screenRecording|accessibility>\n"
    "       vivodo-dorezo-mac --version\n"
    "       vivodo-dorezo-mac --help\n"
    "인자 없이 실행하면 표준 입력의 JSON 요청을 한 줄씩 읽고 표준 출력에 레코드를 써요.\n"
    "입력이 끝나면 종료해요. --test-source 또는 VANTLE_SCREEN_TEST_SOURCE=1: 시험 화면과 입력 기록.\n"
    "VIVODO_PRIMARY_SELECTION=1: 클립보드와 함께 X의 PRIMARY 선택도 주고받아요.\n"
    "VIVODO_CHANGE_NOTES=1: 앞 화면과 달라진 곳을 영상 단위 앞에 적어 보내요.\n";

bool testModeFrom(const std::vector<std::string>& arguments) {
    if (const char* value = std::getenv("VANTLE_SCREEN_TEST_SOURCE")) return value[0] != '\0';
    for (const auto& argument : arguments)
        if (argument == "--test-source") return true;
    return false;
}

// Test mode runs on no desktop at all, with the real encoder; its input is traced on
// standard error.
platform::Platform testModePlatform(const std::shared_ptr<Output>& output) {
    auto p = platform::testmode::bundle([output](std::string line) { output->diagnostic(line); });
    p.compression = platform::makeX264CompressionSessions();
    return p;
}

// The desktop to work with, by the rule the viewers share (Platform/choice): the X
// backend also when no desktop answers, so that its own errors say what is missing.
enum class Backend { x11, gnome, wlroots };

Backend chooseBackend() {
    const auto choice = platform::sessionDesktop();
    if (!choice.notice.empty()) std::fprintf(stderr, "vivodo-dorezo-mac: %s\n", choice.notice.c_str());
    switch (choice.desktop) {
    case platform::Desktop::gnome:
        return Backend::gnome;
    case platform::Desktop::wlroots:
        return Backend::wlroots;
    case platform::Desktop::x11:
    case platform::Desktop::none:
        break;
    }
    return Backend::x11;
}

platform::Platform linuxPlatform(Backend backend) {
    platform::Platform p;
    p.pixelBuffers = platform::makeMemoryPixelBuffers();
    p.compression = platform::makeX264CompressionSessions();
    p.pasteboards = platform::makeProcessPasteboards();
#ifdef VIVODO_WITH_WLROOTS
    if (backend == Backend::wlroots) {
        platform::wlroots::install(p);
        return p;
    }
#endif
#ifdef VIVODO_WITH_GNOME
    if (backend == Backend::gnome) {
        platform::gnome::install(p);
        return p;
    }
#else
    (void)backend;
#endif
    p.access = platform::makeLinuxAccess();
    p.session = platform::makeLinuxSessionInfo();
    p.displays = platform::makeLinuxDisplayServices();
    p.capture = platform::makeLinuxScreenCapture();
    p.events = platform::makeLinuxEventPoster();
    p.cursor = platform::makeLinuxSystemCursor();
    p.pasteboards = platform::makeLinuxPasteboards();
    p.power = platform::makeLinuxPowerAssertions();
    p.inputSources = platform::makeLinuxTextInputSources();
    return p;
}

// Only what the one-shot modes ask: access and the session's lock state.
platform::Platform permissionPlatform() {
    platform::Platform p;
    const Backend backend = chooseBackend();
#ifdef VIVODO_WITH_GNOME
    if (backend == Backend::gnome) {
        platform::gnome::install(p);
        return p;
    }
#endif
#ifdef VIVODO_WITH_WLROOTS
    if (backend == Backend::wlroots) {
        platform::wlroots::install(p);
        return p;
    }
#endif
    p.access = platform::makeLinuxAccess();
    p.session = platform::makeLinuxSessionInfo();
    return p;
}

int check(bool test) {
    bool screenRecording = true, accessibility = true, locked = false;
    if (!test) {
        auto p = permissionPlatform();
        screenRecording = p.access->preflightScreenCapture();
        accessibility = p.access->isProcessTrusted();
        locked = Permissions::isLocked(p.session);
    }
    auto bytes = ScreenWire::json(
        {{"screenRecording", screenRecording}, {"accessibility", accessibility}, {"locked", locked}});
    std::string line(bytes.begin(), bytes.end());
    line += '\n';
    writeAll(1, line.data(), line.size());
    return 0;
}

int request(bool test, const std::vector<std::string>& arguments) {
    if (test) return 0;
    if (arguments.size() < 2 || (arguments[1] != "screenRecording" && arguments[1] != "accessibility")) {
        std::fputs(usageText, stderr);
        return 2;
    }
    auto access = permissionPlatform().access;
    if (arguments[1] == "screenRecording")
        access->requestScreenCapture();
    else
        access->promptForTrust();
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    std::setvbuf(stderr, nullptr, _IOLBF, 0);
    std::signal(SIGPIPE, SIG_IGN);
    std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
    const bool test = testModeFrom(arguments);

    if (!arguments.empty()) {
        const std::string& mode = arguments[0];
        if (mode == "check") return check(test);
        if (mode == "request") return request(test, arguments);
        if (mode == "--version") {
            std::fputs("vivodo-dorezo-mac " VIVODO_VERSION "\n", stdout);
            return 0;
        }
        if (mode == "--help") {
            std::fputs(helpText, stdout);
            return 0;
        }
    }

    // There is no Dock on this desktop, so there is no activation policy to change.
    Helper::Options options;
    options.platform = test ? testModePlatform(options.output) : linuxPlatform(chooseBackend());
    // On request the selection of the moment (X's PRIMARY) is mirrored along with the
    // clipboard: what is selected in a terminal goes to the viewer, and the viewer's text
    // can be pasted with a middle click.
    if (const char* value = std::getenv("VIVODO_PRIMARY_SELECTION"); !test && value && value[0] == '1')
        options.platform.pasteboards = platform::withSelectionMirrored(options.platform.pasteboards);
    auto helper = Helper::make(std::move(options));
    helper->run();
    platform::Queue::runMain();
    return 0;
}
