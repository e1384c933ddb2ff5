// vantle-input-source: switches the keyboard input source to the next one in the cycle,
// lists the cycle, or prints the current source.

#include "InputSourceCommand.hpp"
#include "Platform/TextInputSources.hpp"

#include <iostream>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
    auto sources = platform::makeLinuxTextInputSources();
    return InputSourceCommand(*sources).run(arguments, std::cout, std::cerr);
}
