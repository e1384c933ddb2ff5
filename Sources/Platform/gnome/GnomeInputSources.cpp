// GNOME keeps the user's input sources in its settings, org.gnome.desktop.input-sources:
// "sources" lists them in order as (type, name) pairs, ("xkb", "de+neo") or ("ibus",
// "hangul"), and GNOME Shell keeps the one in use first in "mru-sources". They are read
// with the gsettings tool, so no settings library comes into the process. GNOME Shell
// offers no way for another program to switch the source, so selecting is refused.

#include "Platform/TextInputSources.hpp"

#include <array>
#include <cstdio>
#include <memory>
#include <sys/wait.h>

namespace platform::gnome {

namespace {

struct Entry {
    std::string type; // "xkb" or "ibus"
    std::string name;
};

// The output of `gsettings get org.gnome.desktop.input-sources <key>`; absent when it
// could not be run.
std::optional<std::string> readSetting(const char* key) {
    std::string command =
        std::string("gsettings get org.gnome.desktop.input-sources ") + key + " 2>/dev/null";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return std::nullopt;
    std::string out;
    std::array<char, 4096> chunk{};
    size_t n = 0;
    while ((n = std::fread(chunk.data(), 1, chunk.size(), pipe)) > 0 && out.size() < (1u << 20))
        out.append(chunk.data(), n);
    int status = ::pclose(pipe);
    if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
    return out;
}

// "[('xkb', 'us'), ('ibus', 'hangul')]" or "@a(ss) []": the quoted strings, in pairs.
std::vector<Entry> parseSources(const std::string& text) {
    std::vector<std::string> strings;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\'') continue;
        std::string value;
        for (++i; i < text.size() && text[i] != '\''; ++i) {
            if (text[i] == '\\' && i + 1 < text.size()) ++i;
            value.push_back(text[i]);
        }
        strings.push_back(value);
    }
    std::vector<Entry> entries;
    for (size_t i = 0; i + 1 < strings.size(); i += 2)
        entries.push_back(Entry{strings[i], strings[i + 1]});
    return entries;
}

TextInputSource sourceOf(const Entry& entry, uint64_t handle) {
    TextInputSource source;
    source.handle = handle;
    source.enabled = true;
    // Marked selectable so the list shows the user's cycle; selecting then says it cannot.
    source.selectCapable = true;
    source.category = std::string(inputSourceCategory::keyboardInputSource);
    source.localizedName = entry.name;
    if (entry.type == "xkb") {
        std::string id = entry.name;
        for (auto& c : id)
            if (c == '+') c = '.';
        source.id = "org.xkb.layout." + id;
        source.type = std::string(inputSourceType::keyboardLayout);
    } else {
        source.id = "org.freedesktop." + entry.type + "." + entry.name;
        source.type = std::string(inputSourceType::keyboardInputMethodWithoutModes);
    }
    return source;
}

class GnomeInputSources final : public TextInputSources {
  public:
    std::optional<std::vector<TextInputSource>> inputSourceList(std::optional<std::string_view> category,
                                                                bool) override {
        auto entries = sources();
        if (!entries) return std::nullopt;
        std::vector<TextInputSource> list;
        if (category && *category != inputSourceCategory::keyboardInputSource) return list;
        for (size_t i = 0; i < entries->size(); ++i)
            list.push_back(sourceOf((*entries)[i], i));
        return list;
    }

    std::optional<TextInputSource> currentKeyboardInputSource() override {
        auto entries = sources();
        if (!entries || entries->empty()) return std::nullopt;
        if (auto recent = readSetting("mru-sources")) {
            for (const auto& used : parseSources(*recent)) {
                for (size_t i = 0; i < entries->size(); ++i) {
                    const auto& entry = (*entries)[i];
                    if (entry.type == used.type && entry.name == used.name) return sourceOf(entry, i);
                }
            }
        }
        return sourceOf(entries->front(), 0);
    }

    std::optional<TextInputSource> currentASCIICapableKeyboardInputSource() override {
        return currentKeyboardInputSource();
    }

    int32_t selectInputSource(const TextInputSource&) override { return unavailable; }

  private:
    static std::optional<std::vector<Entry>> sources() {
        auto text = readSetting("sources");
        if (!text) return std::nullopt;
        return parseSources(*text);
    }
};

} // namespace

std::shared_ptr<TextInputSources> makeTextInputSources() { return std::make_shared<GnomeInputSources>(); }

} // namespace platform::gnome
