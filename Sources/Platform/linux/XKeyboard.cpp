#include "Platform/linux/XKeyboard.hpp"

#include "Platform/linux/XConnection.hpp"

#include <xcb/xtest.h>
#include <xkbcommon/xkbcommon-x11.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <string>
#include <string_view>
#include <thread>
#include <unistd.h>
#include <vector>

namespace platform::x11 {

namespace {

// The root window property that records the key codes a process has lent, as pairs of
// key code and keysym; the process id follows the prefix.
constexpr std::string_view recordPrefix = "_VIVODO_LENT_KEYS_";

// The keysym at `level` of `layout`, 0 (NoSymbol) when the level has none. A level of an
// X keymap holds one keysym at most.
uint32_t symbolAt(xkb_keymap* map, xkb_keycode_t key, xkb_layout_index_t layout, xkb_level_index_t level) {
    const xkb_keysym_t* syms = nullptr;
    return xkb_keymap_key_get_syms_by_level(map, key, layout, level, &syms) > 0 ? syms[0] : 0;
}

// Is `code` in `map` exactly what we put on lent key codes: one group whose every level is
// `keysym`?
bool carriesOnly(xkb_keymap* map, unsigned code, uint32_t keysym) {
    if (code < xkb_keymap_min_keycode(map) || code > xkb_keymap_max_keycode(map)) return false;
    if (xkb_keymap_num_layouts_for_key(map, code) != 1) return false;
    xkb_level_index_t width = xkb_keymap_num_levels_for_key(map, code, 0);
    for (xkb_level_index_t level = 0; level < width; ++level) {
        if (symbolAt(map, code, 0, level) != keysym) return false;
    }
    return width > 0;
}

// The state find() reads levels and groups from: `mods` set, in `group`.
std::unique_ptr<xkb_state, void (*)(xkb_state*)> stateWith(xkb_keymap* map, unsigned mods, unsigned group) {
    std::unique_ptr<xkb_state, void (*)(xkb_state*)> state(xkb_state_new(map), xkb_state_unref);
    if (state) xkb_state_update_mask(state.get(), 0, 0, mods, 0, 0, group);
    return state;
}

} // namespace

uint32_t coreKeysym(std::span<const uint32_t> keysyms, size_t column) {
    size_t used = keysyms.size();
    if (column >= used && column > 3) return XKB_KEY_NoSymbol;
    if (column > 3) return keysyms[column];
    if (column > 1) {
        while (used > 2 && keysyms[used - 1] == XKB_KEY_NoSymbol)
            --used;
        if (used < 3) column -= 2;
    }
    if (used <= (column | 1) || keysyms[column | 1] == XKB_KEY_NoSymbol) {
        const uint32_t plain = used > (column & ~size_t{1}) ? keysyms[column & ~size_t{1}] : XKB_KEY_NoSymbol;
        const uint32_t lower = xkb_keysym_to_lower(plain), upper = xkb_keysym_to_upper(plain);
        if (!(column & 1)) return lower;
        return upper == lower ? XKB_KEY_NoSymbol : upper;
    }
    return keysyms[column];
}

XKeyboard::XKeyboard(XConnection& connection)
    : connection_(connection), context_(xkb_context_new(static_cast<xkb_context_flags>(
                                   XKB_CONTEXT_NO_DEFAULT_INCLUDES | XKB_CONTEXT_NO_ENVIRONMENT_NAMES))) {
    xcb_connection_t* c = connection_.xcb();
    uint8_t event = 0;
    if (context_) {
        // A keymap the library cannot read is no keymap here, and no message of ours.
        xkb_context_set_log_fn(context_.get(), [](xkb_context*, xkb_log_level, const char*, va_list) {});
        xkb_ = xkb_x11_setup_xkb_extension(c, XKB_X11_MIN_MAJOR_XKB_VERSION, XKB_X11_MIN_MINOR_XKB_VERSION,
                                           XKB_X11_SETUP_XKB_EXTENSION_NO_FLAGS, nullptr, nullptr, &event,
                                           nullptr) == 1;
    }
    if (xkb_) device_ = xkb_x11_get_core_keyboard_device_id(c);
    xkb_ = xkb_ && device_ >= 0;
    xkbEvent_ = event;
    if (xkb_) {
        // Every detail of the map notices, as onlyOurs() reads which parts changed.
        constexpr uint16_t notices = XCB_XKB_EVENT_TYPE_NEW_KEYBOARD_NOTIFY | XCB_XKB_EVENT_TYPE_MAP_NOTIFY;
        constexpr uint16_t allParts = 0xff;
        xcb_xkb_select_events_details_t none{};
        xcb_xkb_select_events_aux(c, XCB_XKB_ID_USE_CORE_KBD, notices, 0, notices, allParts, allParts, &none);
    }
    record_ = connection_.atom(std::string(recordPrefix) + std::to_string(::getpid()));
    if (xkb_) reclaimLeftovers();
}

XKeyboard::~XKeyboard() {
    if (gone_ || connection_.lost()) return;
    for (const auto& [code, keysym] : lent_)
        setSymbols(code, {XKB_KEY_NoSymbol});
    lent_.clear();
    writeRecord();
}

void XKeyboard::readNotices() {
    while (!connection_.lost()) {
        XcbEvent event = connection_.nextEvent();
        if (!event) break;
        if (!xkb_ || (event->response_type & 0x7f) != xkbEvent_) continue;
        // Every XKB event carries its kind where the map notice has it.
        const auto& notice = *reinterpret_cast<const xcb_xkb_map_notify_event_t*>(event.get());
        if (notice.xkbType == XCB_XKB_NEW_KEYBOARD_NOTIFY) {
            stale_ = true;
        } else if (notice.xkbType == XCB_XKB_MAP_NOTIFY && !onlyOurs(notice)) {
            stale_ = true;
        }
    }
}

// Notices of our own lending do not make the copy stale: lent codes are looked up in
// `lent_`, never in the copy.
bool XKeyboard::onlyOurs(const xcb_xkb_map_notify_event_t& map) const {
    constexpr unsigned perKey = XCB_XKB_MAP_PART_KEY_SYMS | XCB_XKB_MAP_PART_KEY_ACTIONS |
                                XCB_XKB_MAP_PART_KEY_BEHAVIORS | XCB_XKB_MAP_PART_EXPLICIT_COMPONENTS |
                                XCB_XKB_MAP_PART_MODIFIER_MAP | XCB_XKB_MAP_PART_VIRTUAL_MOD_MAP;
    if (map.changed & ~perKey) return false;
    auto within = [this](int first, int count) {
        for (int code = first; code < first + count; ++code) {
            if (!lent_.contains(static_cast<Code>(code))) return false;
        }
        return true;
    };
    return within(map.firstKeySym, map.nKeySyms) && within(map.firstKeyAct, map.nKeyActs) &&
           within(map.firstKeyBehavior, map.nKeyBehavior) && within(map.firstKeyExplicit, map.nKeyExplicit) &&
           within(map.firstModMapKey, map.nModMapKeys) && within(map.firstVModMapKey, map.nVModMapKeys);
}

xkb_keymap* XKeyboard::keymap() {
    if (!xkb_) return nullptr;
    if (keymap_ && !stale_) return keymap_.get();
    std::unique_ptr<xkb_keymap, Unref> fresh(xkb_x11_keymap_new_from_device(
        context_.get(), connection_.xcb(), device_, XKB_KEYMAP_COMPILE_NO_FLAGS));
    if (!fresh) return nullptr;
    keymap_ = std::move(fresh);
    stale_ = false;
    // A lent code someone else has mapped meanwhile is theirs now.
    for (auto it = lent_.begin(); it != lent_.end();) {
        bool ours = it->first < xkb_keymap_min_keycode(keymap_.get()) ||
                    it->first > xkb_keymap_max_keycode(keymap_.get()) ||
                    xkb_keymap_num_layouts_for_key(keymap_.get(), it->first) == 0 ||
                    carriesOnly(keymap_.get(), it->first, it->second);
        it = ours ? std::next(it) : lent_.erase(it);
    }
    return keymap_.get();
}

std::optional<TypingKeyboard::Code> XKeyboard::named(std::initializer_list<const char*> names) {
    xkb_keymap* map = keymap();
    if (!map) return std::nullopt;
    for (const char* name : names) {
        if (!name) continue;
        // Key names first, then aliases, the first key of a name winning.
        xkb_keycode_t code = xkb_keymap_key_by_name(map, name);
        if (code == XKB_KEYCODE_INVALID || code > 255) continue;
        if (xkb_keymap_num_layouts_for_key(map, code) > 0 && !lent_.contains(static_cast<Code>(code)))
            return static_cast<Code>(code);
    }
    return std::nullopt;
}

uint32_t XKeyboard::baseSymbol(Code code) {
    if (auto lent = lent_.find(code); lent != lent_.end()) return lent->second;
    xkb_keymap* map = keymap();
    return map && xkb_keymap_num_layouts_for_key(map, code) > 0 ? symbolAt(map, code, 0, 0)
                                                                : XKB_KEY_NoSymbol;
}

KeyboardState XKeyboard::state() {
    KeyboardState state;
    if (!xkb_) return state;
    auto now = connection_.reply<xcb_xkb_get_state_reply>(
        xcb_xkb_get_state(connection_.xcb(), XCB_XKB_ID_USE_CORE_KBD));
    if (now) {
        state.group = now->group;
        state.lockedMods = now->lockedMods;
    }
    return state;
}

void XKeyboard::lockModifiers(unsigned mask, bool locked) {
    auto affected = static_cast<uint8_t>(mask);
    xcb_xkb_latch_lock_state(connection_.xcb(), XCB_XKB_ID_USE_CORE_KBD, affected, locked ? affected : 0, 0,
                             0, 0, 0, 0);
}

std::optional<TypingKeyboard::Code> XKeyboard::coreCode(uint32_t keysym) {
    const xcb_setup_t* setup = xcb_get_setup(connection_.xcb());
    const int first = setup->min_keycode, count = setup->max_keycode - setup->min_keycode + 1;
    auto mapping = connection_.reply<xcb_get_keyboard_mapping_reply>(
        xcb_get_keyboard_mapping(connection_.xcb(), setup->min_keycode, static_cast<uint8_t>(count)));
    if (!mapping || mapping->keysyms_per_keycode == 0) return std::nullopt;
    const int perCode = mapping->keysyms_per_keycode;
    const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(mapping.get());
    if (xcb_get_keyboard_mapping_keysyms_length(mapping.get()) < perCode * count) return std::nullopt;
    // Column by column, as the first column is what a key is best known for.
    for (int column = 0; column < perCode; ++column) {
        for (int i = 0; i < count; ++i) {
            std::span<const uint32_t> row(syms + static_cast<ptrdiff_t>(i) * perCode,
                                          static_cast<size_t>(perCode));
            if (coreKeysym(row, static_cast<size_t>(column)) == keysym) return static_cast<Code>(first + i);
        }
    }
    return std::nullopt;
}

void XKeyboard::press(Code code, bool down) {
    xcb_test_fake_input(connection_.xcb(), down ? XCB_KEY_PRESS : XCB_KEY_RELEASE, code, XCB_CURRENT_TIME,
                        XCB_NONE, 0, 0, 0);
}

std::optional<TypingKeyboard::Placement> XKeyboard::find(uint32_t keysym) {
    xkb_keymap* map = keymap();
    if (!map) return std::nullopt;
    auto shiftKey = named({"LFSH"});
    auto plainState = stateWith(map, locks_, group_);
    auto shiftState = stateWith(map, locks_ | XCB_MOD_MASK_SHIFT, group_);
    if (!plainState || !shiftState) return std::nullopt;
    std::optional<Placement> shifted;
    for (xkb_keycode_t code = xkb_keymap_min_keycode(map); code <= xkb_keymap_max_keycode(map) && code <= 255;
         ++code) {
        auto key = static_cast<Code>(code);
        if (xkb_keymap_num_layouts_for_key(map, code) == 0 || lent_.contains(key)) continue;
        // The key's own group for the group in use: wrapped, clamped or redirected as the
        // key says.
        xkb_layout_index_t used = xkb_state_key_get_layout(plainState.get(), code);
        if (used == XKB_LAYOUT_INVALID) continue;
        xkb_level_index_t width = xkb_keymap_num_levels_for_key(map, code, used);
        xkb_level_index_t plain = xkb_state_key_get_level(plainState.get(), code, used);
        if (plain < width && symbolAt(map, code, used, plain) == keysym) return Placement{key, false};
        if (!shiftKey || shifted) continue;
        xkb_level_index_t withShift = xkb_state_key_get_level(shiftState.get(), code, used);
        if (withShift != plain && withShift < width && symbolAt(map, code, used, withShift) == keysym)
            shifted = Placement{key, true};
    }
    return shifted;
}

std::vector<TypingKeyboard::Code> XKeyboard::spareCodes() {
    std::vector<Code> codes;
    xkb_keymap* map = keymap();
    if (!map) return codes;
    for (xkb_keycode_t code = xkb_keymap_min_keycode(map); code <= xkb_keymap_max_keycode(map) && code <= 255;
         ++code) {
        auto key = static_cast<Code>(code);
        if (lent_.contains(key) || xkb_keymap_num_layouts_for_key(map, code) == 0) codes.push_back(key);
    }
    return codes;
}

void XKeyboard::setSymbol(Code code, uint32_t keysym) {
    if (keysym != 0) {
        // A letter with a case goes on both levels: a single one would be taken for a lower
        // and upper case pair, and a capital typed without Shift would come out small.
        // Anything else stays a single keysym: libX11 clients that refresh their keymap by the
        // change notices miss a key that gets two equal levels where it had none.
        const bool cased = xkb_keysym_to_lower(keysym) != xkb_keysym_to_upper(keysym);
        lent_[code] = keysym;
        writeRecord(); // before the change, so a crash in between still leaves a record
        if (cased) {
            setSymbols(code, {keysym, keysym});
        } else {
            setSymbols(code, {keysym});
        }
        return;
    }
    setSymbols(code, {XKB_KEY_NoSymbol});
    lent_.erase(code);
    writeRecord();
    // The copy may still show the code carrying what we lent it.
    stale_ = true;
}

void XKeyboard::setSymbols(Code code, std::initializer_list<uint32_t> keysyms) {
    xcb_change_keyboard_mapping(connection_.xcb(), 1, code, static_cast<uint8_t>(keysyms.size()),
                                keysyms.begin());
}

void XKeyboard::writeRecord() {
    if (lent_.empty()) {
        xcb_delete_property(connection_.xcb(), connection_.root(), record_);
        return;
    }
    std::vector<uint32_t> pairs;
    for (const auto& [code, keysym] : lent_) {
        pairs.push_back(code);
        pairs.push_back(keysym);
    }
    xcb_change_property(connection_.xcb(), XCB_PROP_MODE_REPLACE, connection_.root(), record_,
                        XCB_ATOM_INTEGER, 32, static_cast<uint32_t>(pairs.size()), pairs.data());
}

// Key codes recorded by a process that no longer runs, and still exactly as it left them,
// go back to having no symbols. Anything else changed since is left alone.
void XKeyboard::reclaimLeftovers() {
    xcb_connection_t* c = connection_.xcb();
    auto listed = connection_.reply<xcb_list_properties_reply>(xcb_list_properties(c, connection_.root()));
    if (!listed) return;
    const xcb_atom_t* properties = xcb_list_properties_atoms(listed.get());
    const int count = xcb_list_properties_atoms_length(listed.get());
    // All the names asked at once: one wait instead of one per property.
    std::vector<xcb_get_atom_name_cookie_t> asked;
    asked.reserve(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i)
        asked.push_back(xcb_get_atom_name(c, properties[i]));
    std::vector<xcb_atom_t> records;
    for (int i = 0; i < count; ++i) {
        auto name = connection_.reply<xcb_get_atom_name_reply>(asked[static_cast<size_t>(i)]);
        if (!name) continue;
        std::string_view text(xcb_get_atom_name_name(name.get()),
                              static_cast<size_t>(xcb_get_atom_name_name_length(name.get())));
        if (!text.starts_with(recordPrefix)) continue;
        auto digits = text.substr(recordPrefix.size());
        bool number = !digits.empty() && digits.size() < 10 &&
                      std::all_of(digits.begin(), digits.end(), [](char d) { return d >= '0' && d <= '9'; });
        pid_t pid = number ? static_cast<pid_t>(std::stol(std::string(digits))) : 0;
        if (number && pid > 0 && pid != ::getpid() && ::kill(pid, 0) != 0 && errno == ESRCH)
            records.push_back(properties[i]);
    }
    if (records.empty()) return;
    xkb_keymap* map = keymap();
    for (xcb_atom_t record : records) {
        auto property = connection_.reply<xcb_get_property_reply>(
            xcb_get_property(c, 1, connection_.root(), record, XCB_ATOM_INTEGER, 0, 1024));
        if (!property || property->format != 32 || !map) continue;
        const auto* pairs = static_cast<const uint32_t*>(xcb_get_property_value(property.get()));
        const uint32_t items = property->value_len;
        for (uint32_t i = 0; i + 1 < items; i += 2) {
            if (pairs[i] > 255 || !carriesOnly(map, pairs[i], pairs[i + 1])) continue;
            setSymbols(static_cast<Code>(pairs[i]), {XKB_KEY_NoSymbol});
        }
    }
    stale_ = true;
    connection_.sync();
}

void XKeyboard::tap(Placement placement) {
    std::optional<Code> shiftKey = placement.shift ? named({"LFSH"}) : std::nullopt;
    if (shiftKey) press(*shiftKey, true);
    press(placement.code, true);
    press(placement.code, false);
    if (shiftKey) press(*shiftKey, false);
}

void XKeyboard::sync() { connection_.sync(); }

void XKeyboard::sleepUntil(Clock::time_point time) {
    xcb_flush(connection_.xcb());
    std::this_thread::sleep_until(time);
}

} // namespace platform::x11
