// Keyboard layouts of an X server as text input sources. XKB keeps up to four layout
// groups in one keymap; the locked group is the layout in use, and locking another group
// is what a layout switch shortcut does. The layout and variant names behind the groups
// come from the _XKB_RULES_NAMES root property that setxkbmap and desktop settings write.

#include "Platform/TextInputSources.hpp"
#include "Platform/linux/XkbGroups.hpp"

#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XKBstr.h>
#include <X11/keysym.h>

#include <algorithm>
#include <bitset>
#include <cstdlib>
#include <mutex>
#include <utility>

namespace platform {

namespace {

std::vector<std::string> splitCommas(std::string_view text) {
    std::vector<std::string> parts;
    while (true) {
        auto comma = text.find(',');
        parts.emplace_back(text.substr(0, comma));
        if (comma == std::string_view::npos) break;
        text.remove_prefix(comma + 1);
    }
    return parts;
}

struct RulesNames {
    std::vector<std::string> layouts;
    std::vector<std::string> variants;
};

// The property holds five NUL-terminated texts: rules, model, layouts, variants, options.
RulesNames readRulesNames(Display* display) {
    RulesNames names;
    Atom property = XInternAtom(display, "_XKB_RULES_NAMES", True);
    if (property == None) return names;
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(display, DefaultRootWindow(display), property, 0, 4096, False, XA_STRING, &type,
                           &format, &count, &after, &data) != Success ||
        !data) {
        return names;
    }
    std::vector<std::string> fields;
    if (type == XA_STRING && format == 8) {
        std::string_view text(reinterpret_cast<const char*>(data), count);
        std::size_t start = 0;
        while (start <= text.size()) {
            auto end = std::min(text.find('\0', start), text.size());
            fields.emplace_back(text.substr(start, end - start));
            start = end + 1;
        }
    }
    XFree(data);
    if (fields.size() > 2 && !fields[2].empty()) names.layouts = splitCommas(fields[2]);
    if (fields.size() > 3 && !fields[3].empty()) names.variants = splitCommas(fields[3]);
    return names;
}

std::string identifier(const RulesNames& names, unsigned group) {
    std::string layout = group < names.layouts.size() ? names.layouts[group] : std::string();
    std::string variant = group < names.variants.size() ? names.variants[group] : std::string();
    if (layout.empty()) return "org.xkb.group." + std::to_string(group + 1);
    std::string id = "org.xkb.layout." + layout;
    if (!variant.empty()) id += "." + variant;
    return id;
}

// A layout types ASCII when its plain and shifted levels give all 26 Latin letters
// somewhere on the keyboard. Looking at every key, not at fixed positions, keeps Dvorak
// and AZERTY in and Cyrillic, Greek or Arabic out.
bool typesLatinLetters(XkbDescPtr keymap, unsigned group) {
    std::bitset<26> letters;
    for (int key = keymap->min_key_code; key <= keymap->max_key_code; ++key) {
        auto code = static_cast<KeyCode>(key);
        if (XkbKeyNumGroups(keymap, code) == 0) continue;
        unsigned used =
            x11::groupIntoRange(group, XkbKeyNumGroups(keymap, code), XkbKeyGroupInfo(keymap, code));
        int width = XkbKeyGroupWidth(keymap, code, used);
        for (int level = 0; level < width && level < 2; ++level) {
            KeySym symbol = XkbKeySymEntry(keymap, code, level, used);
            if (symbol >= XK_a && symbol <= XK_z) letters.set(symbol - XK_a);
            if (symbol >= XK_A && symbol <= XK_Z) letters.set(symbol - XK_A);
        }
    }
    return letters.all();
}

std::optional<std::string> atomName(Display* display, Atom atom) {
    if (atom == None) return std::nullopt;
    char* text = XGetAtomName(display, atom);
    if (!text) return std::nullopt;
    std::string name(text);
    XFree(text);
    if (name.empty()) return std::nullopt;
    return name;
}

// What one look at the server tells: a source per layout group, and which of them is
// in use.
struct Layouts {
    std::vector<TextInputSource> sources;
    std::optional<std::size_t> current;

    std::optional<TextInputSource> currentSource() const {
        if (!current || *current >= sources.size()) return std::nullopt;
        return sources[*current];
    }
};

Layouts readLayouts(Display* display) {
    Layouts layouts;
    XkbDescPtr keymap = XkbGetMap(display, XkbKeyTypesMask | XkbKeySymsMask, XkbUseCoreKbd);
    if (!keymap) return layouts;
    if (XkbGetControls(display, XkbAllControlsMask, keymap) != Success || !keymap->ctrls) {
        XkbFreeKeyboard(keymap, 0, True);
        return layouts;
    }
    bool named = XkbGetNames(display, XkbGroupNamesMask, keymap) == Success && keymap->names;
    auto rules = readRulesNames(display);
    unsigned count = std::min<unsigned>(keymap->ctrls->num_groups, XkbNumKbdGroups);
    for (unsigned group = 0; group < count; ++group) {
        TextInputSource source;
        source.handle = group;
        source.id = identifier(rules, group);
        // Two groups must never share an identifier, or the cycle could not get past the
        // first; the rules names can disagree with a keymap loaded by other means.
        for (const auto& earlier : layouts.sources) {
            if (earlier.id == source.id) *source.id += "#" + std::to_string(group + 1);
        }
        if (named) source.localizedName = atomName(display, keymap->names->groups[group]);
        source.category = std::string(inputSourceCategory::keyboardInputSource);
        source.type = std::string(inputSourceType::keyboardLayout);
        source.enabled = true;
        source.selectCapable = true;
        source.asciiCapable = typesLatinLetters(keymap, group);
        layouts.sources.push_back(std::move(source));
    }
    // The locked group outlives a keymap with fewer groups; the server then types with
    // it brought into range by the keyboard's group wrap rule, and so do we.
    XkbStateRec state{};
    if (count > 0 && XkbGetState(display, XkbUseCoreKbd, &state) == Success) {
        layouts.current = x11::groupIntoRange(state.locked_group, count, keymap->ctrls->groups_wrap);
    }
    XkbFreeKeyboard(keymap, 0, True);
    return layouts;
}

class XkbInputSources final : public TextInputSources {
  public:
    explicit XkbInputSources(std::optional<std::string> displayName) : displayName_(std::move(displayName)) {}
    ~XkbInputSources() override {
        if (display_) XCloseDisplay(display_);
    }
    XkbInputSources(const XkbInputSources&) = delete;
    XkbInputSources& operator=(const XkbInputSources&) = delete;

    std::optional<std::vector<TextInputSource>> inputSourceList(std::optional<std::string_view> category,
                                                                bool /*includeAllInstalled*/) override {
        // Every group of the keymap is enabled; XKB has no installed-but-off layouts.
        std::lock_guard lock(mutex_);
        Display* display = connection();
        if (!display) return std::nullopt;
        if (category && *category != inputSourceCategory::keyboardInputSource)
            return std::vector<TextInputSource>{};
        return readLayouts(display).sources;
    }

    std::optional<TextInputSource> currentKeyboardInputSource() override {
        std::lock_guard lock(mutex_);
        Display* display = connection();
        if (!display) return std::nullopt;
        return readLayouts(display).currentSource();
    }

    std::optional<TextInputSource> currentASCIICapableKeyboardInputSource() override {
        std::lock_guard lock(mutex_);
        Display* display = connection();
        if (!display) return std::nullopt;
        auto layouts = readLayouts(display);
        auto now = layouts.currentSource();
        if (now && now->asciiCapable.value_or(false)) return now;
        for (const auto& source : layouts.sources) {
            if (source.asciiCapable.value_or(false)) return source;
        }
        return std::nullopt;
    }

    std::int32_t selectInputSource(const TextInputSource& source) override {
        std::lock_guard lock(mutex_);
        Display* display = connection();
        if (!display) return unavailable;
        // The handle is a group number; it names the same layout only while the keymap
        // has not changed since the source was listed.
        auto layouts = readLayouts(display);
        if (source.handle >= layouts.sources.size() || layouts.sources[source.handle].id != source.id) {
            return paramErr;
        }
        auto group = static_cast<unsigned>(source.handle);
        if (!XkbLockGroup(display, XkbUseCoreKbd, group)) return unavailable;
        // The server applies the lock before it answers the requests after it, so once
        // XSync returns every client reads the new group.
        XSync(display, False);
        if (readLayouts(display).current != source.handle) return unavailable;
        return noErr;
    }

  private:
    Display* connection() {
        if (display_) return display_;
        const char* name = displayName_ ? displayName_->c_str() : std::getenv("DISPLAY");
        if (!name || !*name) return nullptr;
        Display* display = XOpenDisplay(name);
        if (!display) return nullptr;
        int opcode = 0, event = 0, error = 0, major = XkbMajorVersion, minor = XkbMinorVersion;
        if (!XkbQueryExtension(display, &opcode, &event, &error, &major, &minor)) {
            XCloseDisplay(display);
            return nullptr;
        }
        display_ = display;
        return display_;
    }

    std::mutex mutex_;
    std::optional<std::string> displayName_;
    Display* display_ = nullptr; // one connection, used under mutex_ only
};

} // namespace

std::shared_ptr<TextInputSources> makeLinuxTextInputSources(std::optional<std::string> displayName) {
    return std::make_shared<XkbInputSources>(std::move(displayName));
}

} // namespace platform
