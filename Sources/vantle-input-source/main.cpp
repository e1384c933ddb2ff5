// vantle-input-source: switches the keyboard input source to the next one in the cycle,
// lists the cycle, or prints the current source.

#include "InputSourceCommand.hpp"
#include "Platform/TextInputSources.hpp"

#ifdef VIVODO_WITH_GNOME
#include "Platform/gnome/GnomePlatform.hpp"
#endif

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

using inputsource::InputSourceCommand;

int main(int argc, char** argv) {
    std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
    if (arguments.size() == 1 && arguments[0] == "--version") {
        std::cout << "vantle-input-source " VIVODO_VERSION "\n";
        return 0;
    }
    std::shared_ptr<platform::TextInputSources> sources;
#ifdef VIVODO_WITH_GNOME
    // The helper's choice of desktop: GNOME on Wayland keeps its sources in its settings.
    const char* forced = std::getenv("VIVODO_BACKEND");
    const std::string backend = forced ? forced : "";
    if (backend == "gnome" ||
        (backend != "x11" && platform::gnome::isGnomeWaylandSession(std::chrono::milliseconds(2000))))
        sources = platform::gnome::makeTextInputSources();
#endif
    if (!sources) sources = platform::makeLinuxTextInputSources();
    return InputSourceCommand(*sources).run(arguments, std::cout, std::cerr);
}
