#pragma once
// The input source tool's commands: `list` shows the cycle, `current` prints the current
// source, `next` switches to the source after it. Reads and selects through the platform's
// text input sources; everything it prints goes to the streams it is given.

#include "InputSourceCycle/InputSourceCycle.hpp"
#include "Platform/TextInputSources.hpp"

#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

namespace inputsource {

class InputSourceCommand {
  public:
    // A source as the platform reported it (what gets selected) with its cycle value
    // (what the cycle logic sees).
    struct EnabledSource {
        platform::TextInputSource handle;
        InputSourceCycle::Source source;
    };

    explicit InputSourceCommand(platform::TextInputSources& sources) : sources_(sources) {}

    // Runs the command named by the first argument ("list" when there is none; further
    // arguments are ignored) and returns the exit status.
    int run(const std::vector<std::string>& arguments, std::ostream& out, std::ostream& err);

    // The enabled keyboard sources in the platform's order; sources without an identifier
    // are left out, an unreadable list gives none.
    std::vector<EnabledSource> enabledKeyboardSources();
    // The current keyboard source's identifier.
    std::optional<std::string> currentIdentifier();
    static InputSourceCycle::Kind kind(const platform::TextInputSource& of);

  private:
    int list(std::ostream& out);
    int current(std::ostream& out);
    int next(std::ostream& out, std::ostream& err);

    platform::TextInputSources& sources_;
};

} // namespace inputsource
