#include "Platform/TextInputSources.hpp"

namespace platform::gnome {

namespace {

class GnomeInputSources final : public TextInputSources {
  public:
    std::optional<std::vector<TextInputSource>> inputSourceList(std::optional<std::string_view>,
                                                                bool) override {
        return std::nullopt;
    }
    std::optional<TextInputSource> currentKeyboardInputSource() override { return std::nullopt; }
    std::optional<TextInputSource> currentASCIICapableKeyboardInputSource() override { return std::nullopt; }
    int32_t selectInputSource(const TextInputSource&) override { return unavailable; }
};

} // namespace

std::shared_ptr<TextInputSources> makeTextInputSources() { return std::make_shared<GnomeInputSources>(); }

} // namespace platform::gnome
