// Keyboard layouts of an X server as text input sources. XKB keeps up to four layout
// groups in one keymap; the locked group is the layout in use, and locking another group
// is what a layout switch shortcut does. The layout and variant names behind the groups
// come from the _XKB_RULES_NAMES root property that setxkbmap and desktop settings write.

#include "Platform/TextInputSources.hpp"
#include "Platform/linux/XConnection.hpp"
#include "Platform/linux/XkbGroups.hpp"

#include <xcb/xcb.h>
#include <xkbcommon/xkbcommon-keysyms.h>
#include <xkbcommon/xkbcommon-x11.h>
#include <xkbcommon/xkbcommon.h>

#include <algorithm>
#include <bitset>
#include <cstdarg>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <utility>

namespace platform {

namespace {

// XKB keeps up to four groups.
constexpr unsigned maxGroups = 4;

struct Unref {
    void operator()(xkb_context* context) const { xkb_context_unref(context); }
    void operator()(xkb_keymap* keymap) const { xkb_keymap_unref(keymap); }
    void operator()(xkb_state* state) const { xkb_state_unref(state); }
};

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
RulesNames readRulesNames(x11::XConnection& connection) {
    RulesNames names;
    xcb_connection_t* c = connection.xcb();
    // A server nobody set a layout on has no such property, nor its name.
    const xcb_atom_t rules = connection.existingAtom("_XKB_RULES_NAMES");
    if (rules == XCB_ATOM_NONE) return names;
    auto property = connection.reply<xcb_get_property_reply>(
        xcb_get_property(c, 0, connection.root(), rules, XCB_ATOM_STRING, 0, 4096));
    if (!property) return names;
    std::vector<std::string> fields;
    if (property->type == XCB_ATOM_STRING && property->format == 8) {
        std::string_view text(static_cast<const char*>(xcb_get_property_value(property.get())),
                              static_cast<std::size_t>(xcb_get_property_value_length(property.get())));
        std::size_t start = 0;
        while (start <= text.size()) {
            auto end = std::min(text.find('\0', start), text.size());
            fields.emplace_back(text.substr(start, end - start));
            start = end + 1;
        }
    }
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
bool typesLatinLetters(xkb_keymap* keymap, unsigned group) {
    // The state tells each key's own group for `group`: wrapped, clamped or redirected as
    // the key says.
    std::unique_ptr<xkb_state, Unref> state(xkb_state_new(keymap));
    if (!state) return false;
    xkb_state_update_mask(state.get(), 0, 0, 0, 0, 0, group);
    std::bitset<26> letters;
    for (xkb_keycode_t key = xkb_keymap_min_keycode(keymap); key <= xkb_keymap_max_keycode(keymap); ++key) {
        if (xkb_keymap_num_layouts_for_key(keymap, key) == 0) continue;
        xkb_layout_index_t used = xkb_state_key_get_layout(state.get(), key);
        xkb_level_index_t width = xkb_keymap_num_levels_for_key(keymap, key, used);
        for (xkb_level_index_t level = 0; level < width && level < 2; ++level) {
            const xkb_keysym_t* syms = nullptr;
            if (xkb_keymap_key_get_syms_by_level(keymap, key, used, level, &syms) < 1) continue;
            xkb_keysym_t symbol = syms[0];
            if (symbol >= XKB_KEY_a && symbol <= XKB_KEY_z) letters.set(symbol - XKB_KEY_a);
            if (symbol >= XKB_KEY_A && symbol <= XKB_KEY_Z) letters.set(symbol - XKB_KEY_A);
        }
    }
    return letters.all();
}

std::optional<std::string> groupName(xkb_keymap* keymap, unsigned group) {
    const char* text = xkb_keymap_layout_get_name(keymap, group);
    if (!text || !*text) return std::nullopt;
    return std::string(text);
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

Layouts readLayouts(x11::XConnection& connection, xkb_context* context, int32_t device) {
    Layouts layouts;
    xcb_connection_t* c = connection.xcb();
    std::unique_ptr<xkb_keymap, Unref> keymap(
        xkb_x11_keymap_new_from_device(context, c, device, XKB_KEYMAP_COMPILE_NO_FLAGS));
    if (!keymap) return layouts;
    auto controls =
        connection.reply<xcb_xkb_get_controls_reply>(xcb_xkb_get_controls(c, XCB_XKB_ID_USE_CORE_KBD));
    if (!controls) return layouts;
    auto rules = readRulesNames(connection);
    unsigned count = std::min<unsigned>(controls->numGroups, maxGroups);
    for (unsigned group = 0; group < count; ++group) {
        TextInputSource source;
        source.handle = group;
        source.id = identifier(rules, group);
        // Two groups must never share an identifier, or the cycle could not get past the
        // first; the rules names can disagree with a keymap loaded by other means.
        for (const auto& earlier : layouts.sources) {
            if (earlier.id == source.id) *source.id += "#" + std::to_string(group + 1);
        }
        source.localizedName = groupName(keymap.get(), group);
        source.category = std::string(inputSourceCategory::keyboardInputSource);
        source.type = std::string(inputSourceType::keyboardLayout);
        source.enabled = true;
        source.selectCapable = true;
        source.asciiCapable = typesLatinLetters(keymap.get(), group);
        layouts.sources.push_back(std::move(source));
    }
    // The locked group outlives a keymap with fewer groups; the server then types with
    // it brought into range by the keyboard's group wrap rule, and so do we.
    if (count > 0) {
        if (auto state =
                connection.reply<xcb_xkb_get_state_reply>(xcb_xkb_get_state(c, XCB_XKB_ID_USE_CORE_KBD)))
            layouts.current = x11::groupIntoRange(state->lockedGroup, count, controls->groupsWrap);
    }
    return layouts;
}

class XkbInputSources final : public TextInputSources {
  public:
    explicit XkbInputSources(std::optional<std::string> displayName)
        : displayName_(displayName),
          // Asked again at every call while no server answers, as the tool asks once.
          connection_(std::move(displayName), std::chrono::milliseconds(0)),
          context_(xkb_context_new(static_cast<xkb_context_flags>(XKB_CONTEXT_NO_DEFAULT_INCLUDES |
                                                                  XKB_CONTEXT_NO_ENVIRONMENT_NAMES))) {
        // A keymap the library cannot read is no layouts, and no message of ours.
        if (context_)
            xkb_context_set_log_fn(context_.get(), [](xkb_context*, xkb_log_level, const char*, va_list) {});
    }
    XkbInputSources(const XkbInputSources&) = delete;
    XkbInputSources& operator=(const XkbInputSources&) = delete;

    std::optional<std::vector<TextInputSource>> inputSourceList(std::optional<std::string_view> category,
                                                                bool /*includeAllInstalled*/) override {
        // Every group of the keymap is enabled; XKB has no installed-but-off layouts.
        std::lock_guard lock(mutex_);
        x11::XConnection* connection = connect();
        if (!connection) return std::nullopt;
        if (category && *category != inputSourceCategory::keyboardInputSource)
            return std::vector<TextInputSource>{};
        return readLayouts(*connection, context_.get(), device_).sources;
    }

    std::optional<TextInputSource> currentKeyboardInputSource() override {
        std::lock_guard lock(mutex_);
        x11::XConnection* connection = connect();
        if (!connection) return std::nullopt;
        return readLayouts(*connection, context_.get(), device_).currentSource();
    }

    std::optional<TextInputSource> currentASCIICapableKeyboardInputSource() override {
        std::lock_guard lock(mutex_);
        x11::XConnection* connection = connect();
        if (!connection) return std::nullopt;
        auto layouts = readLayouts(*connection, context_.get(), device_);
        auto now = layouts.currentSource();
        if (now && now->asciiCapable.value_or(false)) return now;
        for (const auto& source : layouts.sources) {
            if (source.asciiCapable.value_or(false)) return source;
        }
        return std::nullopt;
    }

    std::int32_t selectInputSource(const TextInputSource& source) override {
        std::lock_guard lock(mutex_);
        x11::XConnection* connection = connect();
        if (!connection) return unavailable;
        // The handle is a group number; it names the same layout only while the keymap
        // has not changed since the source was listed.
        auto layouts = readLayouts(*connection, context_.get(), device_);
        if (source.handle >= layouts.sources.size() || layouts.sources[source.handle].id != source.id) {
            return paramErr;
        }
        auto group = static_cast<uint8_t>(source.handle);
        xcb_xkb_latch_lock_state(connection->xcb(), XCB_XKB_ID_USE_CORE_KBD, 0, 0, 1, group, 0, 0, 0);
        // The server applies the lock before it answers the requests after it, so once
        // the round trip is back every client reads the new group.
        connection->sync();
        if (readLayouts(*connection, context_.get(), device_).current != source.handle) return unavailable;
        return noErr;
    }

  private:
    // The connection, when its server answers and has XKB.
    x11::XConnection* connect() {
        const char* name = displayName_ ? displayName_->c_str() : std::getenv("DISPLAY");
        if (!name || !*name || !context_) return nullptr;
        auto attempt = connection_.connect();
        if (attempt.dropped) device_ = -1;
        if (attempt.opened) {
            xcb_connection_t* c = attempt.connection->xcb();
            if (xkb_x11_setup_xkb_extension(c, XKB_X11_MIN_MAJOR_XKB_VERSION, XKB_X11_MIN_MINOR_XKB_VERSION,
                                            XKB_X11_SETUP_XKB_EXTENSION_NO_FLAGS, nullptr, nullptr, nullptr,
                                            nullptr) == 1)
                device_ = xkb_x11_get_core_keyboard_device_id(c);
        }
        return attempt.connection && device_ >= 0 ? attempt.connection : nullptr;
    }

    std::mutex mutex_;
    const std::optional<std::string> displayName_;
    x11::ReconnectingConnection connection_; // used under mutex_ only
    std::unique_ptr<xkb_context, Unref> context_;
    int32_t device_ = -1; // the core keyboard's, on the connection held
};

} // namespace

std::shared_ptr<TextInputSources> makeLinuxTextInputSources(std::optional<std::string> displayName) {
    return std::make_shared<XkbInputSources>(std::move(displayName));
}

} // namespace platform
