/*
 * Implements the tool's three commands on top of one platform source reader. run picks the command
 * from the first argument, and each command writes only to the streams it is given. list and next
 * both read the enabled keyboard sources, turn each one into a cycle value, and leave the choice
 * of order and successor to InputSourceCycle. next then matches the chosen value back to its
 * platform handle, because only the handle can be selected.
 */
#include "InputSourceCommand.hpp"

#include <array>
#include <ostream>
#include <utility>

namespace inputsource {

namespace {

constexpr std::string_view usage = "사용법: vantle-input-source next | list | current";
constexpr std::string_view nothingToSwitch = "바꿀 다른 입력 소스가 없어요";
constexpr std::string_view nothingToSwitchHint =
    "바꿀 다른 입력 소스가 없어요 (시스템 설정 > 키보드 > 입력 소스에서 둘 이상 켜 주세요)";

// The caller must drop sources without an identifier first, since it is dereferenced here. The
// name falls back to the identifier, and an unknown enabled or select-capable state counts as
// false.
InputSourceCycle::Source cycleValue(const platform::TextInputSource& source) {
    return InputSourceCycle::Source{
        *source.id,
        source.localizedName.value_or(*source.id),
        InputSourceCommand::kind(source),
        source.enabled.value_or(false),
        source.selectCapable.value_or(false),
    };
}

// Keeps the platform's order, so the cycle logic sees the sources in the same order as `all`.
std::vector<InputSourceCycle::Source> values(const std::vector<InputSourceCommand::EnabledSource>& all) {
    std::vector<InputSourceCycle::Source> result;
    result.reserve(all.size());
    for (const auto& entry : all)
        result.push_back(entry.source);
    return result;
}

} // namespace

InputSourceCycle::Kind InputSourceCommand::kind(const platform::TextInputSource& of) {
    using InputSourceCycle::Kind;
    namespace type = platform::inputSourceType;
    static constexpr std::array<std::pair<std::string_view, Kind>, 4> kinds{{
        {type::keyboardLayout, Kind::layout},
        {type::keyboardInputMode, Kind::inputMode},
        {type::keyboardInputMethodWithoutModes, Kind::inputMethod},
        {type::keyboardInputMethodModeEnabled, Kind::modeContainer},
    }};
    // A source with no type, or with a type not in the table, counts as other.
    if (!of.type) return Kind::other;
    for (const auto& [text, kind] : kinds) {
        if (*of.type == text) return kind;
    }
    return Kind::other;
}

std::vector<InputSourceCommand::EnabledSource> InputSourceCommand::enabledKeyboardSources() {
    std::vector<EnabledSource> result;
    auto listed = sources_.inputSourceList(platform::inputSourceCategory::keyboardInputSource, false);
    if (!listed) return result;
    for (auto& source : *listed) {
        if (!source.id) continue;
        // Built before the move on the next line, because it reads from `source`.
        auto value = cycleValue(source);
        result.push_back({std::move(source), std::move(value)});
    }
    return result;
}

std::optional<std::string> InputSourceCommand::currentIdentifier() {
    auto current = sources_.currentKeyboardInputSource();
    if (!current) return std::nullopt;
    return current->id;
}

int InputSourceCommand::run(const std::vector<std::string>& arguments, std::ostream& out, std::ostream& err) {
    // With no arguments the command is list, so a bare invocation only reads and never switches.
    const std::string command = arguments.empty() ? "list" : arguments.front();
    int status = 0;
    if (command == "next") {
        status = next(out, err);
    } else if (command == "list") {
        status = list(out);
    } else if (command == "current") {
        status = current(out);
    } else if (command == "--help" || command == "-h" || command == "help") {
        out << usage << '\n';
    } else {
        err << "모르는 명령: " << command << " (next | list | current)\n";
        status = 1;
    }
    // Both streams are flushed here, so everything is written before the exit status is returned.
    out.flush();
    err.flush();
    return status;
}

int InputSourceCommand::current(std::ostream& out) {
    // With no current source this prints an empty line and still succeeds.
    out << currentIdentifier().value_or("") << '\n';
    return 0;
}

int InputSourceCommand::list(std::ostream& out) {
    auto all = enabledKeyboardSources();
    auto sources = values(all);
    auto currentId = currentIdentifier();
    auto cycle = InputSourceCycle::candidates(sources);
    auto currentIndex = InputSourceCycle::index(currentId, cycle);
    // This is worked out over all sources, not only the cycle, so it matches what next would
    // select.
    auto following = InputSourceCycle::next(currentId, sources);

    out << "지금: " << currentId.value_or("모름") << '\n';
    for (std::size_t k = 0; k < cycle.size(); ++k) {
        const auto& candidate = cycle[k];
        char marker = ' ';
        // If the current source is also the following one, it shows '*' and not '>'.
        if (currentIndex == k) {
            marker = '*';
        } else if (following == candidate) {
            marker = '>';
        }
        out << marker << ' ' << candidate.id << '\t' << candidate.name << '\n';
    }
    // list still returns 0 here; only next treats having nothing to switch to as a failure.
    if (!following) out << nothingToSwitch << '\n';
    return 0;
}

int InputSourceCommand::next(std::ostream& out, std::ostream& err) {
    auto all = enabledKeyboardSources();
    auto target = InputSourceCycle::next(currentIdentifier(), values(all));
    if (target) {
        for (const auto& entry : all) {
            // The first entry whose cycle value equals the target supplies the handle that gets
            // selected.
            if (entry.source != *target) continue;
            std::int32_t status = sources_.selectInputSource(entry.handle);
            if (status != platform::TextInputSources::noErr) {
                err << "TISSelectInputSource 오류 " << status << '\n';
                return 1;
            }
            out << target->id << '\n';
            return 0;
        }
    }
    // Reached when there is no target, or when no entry matches it. Both cases exit with status 1.
    err << nothingToSwitchHint << '\n';
    return 1;
}

} // namespace inputsource
