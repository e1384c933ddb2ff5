#include "Platform/linux/XKeyboard.hpp"

#include "Platform/linux/XConnection.hpp"
#include "Platform/linux/XkbGroups.hpp"

#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <string_view>
#include <thread>
#include <unistd.h>
#include <vector>

namespace platform::x11 {

namespace {

// The root window property that records the key codes a process has lent, as pairs of
// key code and keysym; the process id follows the prefix.
constexpr std::string_view recordPrefix = "_VIVODO_LENT_KEYS_";

// The shift level a key type gives for a modifier state.
int levelFor(const XkbKeyTypeRec& type, unsigned mods) {
    unsigned relevant = mods & type.mods.mask;
    for (int i = 0; i < type.map_count; ++i) {
        const auto& entry = type.map[i];
        if (entry.active && entry.mods.mask == relevant) return entry.level;
    }
    return 0;
}

// Is `code` in `map` exactly what we put on lent key codes: one group whose every level is
// `keysym`?
bool carriesOnly(XkbDescPtr map, unsigned code, KeySym keysym) {
    if (code < map->min_key_code || code > map->max_key_code) return false;
    auto key = static_cast<KeyCode>(code);
    if (XkbKeyNumGroups(map, key) != 1) return false;
    int width = XkbKeyGroupWidth(map, key, 0);
    for (int level = 0; level < width; ++level) {
        if (XkbKeySymEntry(map, key, level, 0) != keysym) return false;
    }
    return width > 0;
}

} // namespace

XKeyboard::XKeyboard(XConnection& connection) : connection_(connection), display_(connection.display()) {
    int opcode = 0, error = 0;
    int major = XkbMajorVersion, minor = XkbMinorVersion;
    xkb_ = XkbQueryExtension(display_, &opcode, &xkbEvent_, &error, &major, &minor);
    if (xkb_) {
        unsigned notices = XkbNewKeyboardNotifyMask | XkbMapNotifyMask;
        XkbSelectEvents(display_, XkbUseCoreKbd, notices, notices);
    }
    std::string name = std::string(recordPrefix) + std::to_string(::getpid());
    record_ = XInternAtom(display_, name.c_str(), False);
    if (xkb_) reclaimLeftovers();
}

XKeyboard::~XKeyboard() {
    if (gone_ || connection_.lost()) return;
    for (const auto& [code, keysym] : lent_) {
        KeySym none[1] = {NoSymbol};
        XChangeKeyboardMapping(display_, code, 1, none, 1);
    }
    lent_.clear();
    writeRecord();
}

void XKeyboard::readNotices() {
    while (!connection_.lost() && XPending(display_) > 0) {
        XEvent event;
        XNextEvent(display_, &event);
        if (!xkb_ || event.type != xkbEvent_) continue;
        const auto& notice = reinterpret_cast<const XkbEvent&>(event);
        if (notice.any.xkb_type == XkbNewKeyboardNotify) {
            stale_ = true;
        } else if (notice.any.xkb_type == XkbMapNotify && !onlyOurs(notice.map)) {
            stale_ = true;
        }
    }
}

// Notices of our own lending do not make the copy stale: lent codes are looked up in
// `lent_`, never in the copy.
bool XKeyboard::onlyOurs(const XkbMapNotifyEvent& map) const {
    constexpr unsigned perKey = XkbKeySymsMask | XkbKeyActionsMask | XkbKeyBehaviorsMask |
                                XkbExplicitComponentsMask | XkbModifierMapMask | XkbVirtualModMapMask;
    if (map.changed & ~perKey) return false;
    auto within = [this](int first, int count) {
        for (int code = first; code < first + count; ++code) {
            if (!lent_.contains(static_cast<Code>(code))) return false;
        }
        return true;
    };
    return within(map.first_key_sym, map.num_key_syms) && within(map.first_key_act, map.num_key_acts) &&
           within(map.first_key_behavior, map.num_key_behaviors) &&
           within(map.first_key_explicit, map.num_key_explicit) &&
           within(map.first_modmap_key, map.num_modmap_keys) &&
           within(map.first_vmodmap_key, map.num_vmodmap_keys);
}

XkbDescPtr XKeyboard::keymap() {
    if (!xkb_) return nullptr;
    if (keymap_ && !stale_) return keymap_.get();
    KeymapPtr fresh(XkbGetMap(display_, XkbKeyTypesMask | XkbKeySymsMask, XkbUseCoreKbd));
    if (!fresh) return nullptr;
    names_.clear();
    if (XkbGetNames(display_, XkbKeyNamesMask | XkbKeyAliasesMask, fresh.get()) == Success && fresh->names) {
        auto name = [](const char* text) { return std::string(text, strnlen(text, XkbKeyNameLength)); };
        if (fresh->names->keys) {
            for (int code = fresh->min_key_code; code <= fresh->max_key_code; ++code) {
                auto text = name(fresh->names->keys[code].name);
                if (!text.empty()) names_.emplace(text, static_cast<Code>(code));
            }
        }
        for (int i = 0; fresh->names->key_aliases && i < fresh->names->num_key_aliases; ++i) {
            const auto& alias = fresh->names->key_aliases[i];
            auto real = names_.find(name(alias.real));
            if (real != names_.end()) names_.emplace(name(alias.alias), real->second);
        }
    }
    keymap_ = std::move(fresh);
    stale_ = false;
    // A lent code someone else has mapped meanwhile is theirs now.
    for (auto it = lent_.begin(); it != lent_.end();) {
        int groups = XkbKeyNumGroups(keymap_.get(), it->first);
        bool ours = groups == 0 || carriesOnly(keymap_.get(), it->first, it->second);
        it = ours ? std::next(it) : lent_.erase(it);
    }
    return keymap_.get();
}

std::optional<TypingKeyboard::Code> XKeyboard::named(std::initializer_list<const char*> names) {
    XkbDescPtr map = keymap();
    if (!map) return std::nullopt;
    for (const char* name : names) {
        if (!name) continue;
        auto found = names_.find(name);
        if (found == names_.end()) continue;
        if (XkbKeyNumGroups(map, found->second) > 0 && !lent_.contains(found->second)) return found->second;
    }
    return std::nullopt;
}

KeySym XKeyboard::baseSymbol(Code code) {
    if (auto lent = lent_.find(code); lent != lent_.end()) return lent->second;
    XkbDescPtr map = keymap();
    return map && XkbKeyNumGroups(map, code) > 0 ? XkbKeySymEntry(map, code, 0, 0) : NoSymbol;
}

XkbStateRec XKeyboard::state() {
    XkbStateRec state{};
    if (xkb_) XkbGetState(display_, XkbUseCoreKbd, &state);
    return state;
}

std::optional<TypingKeyboard::Placement> XKeyboard::find(uint32_t keysym) {
    XkbDescPtr map = keymap();
    if (!map) return std::nullopt;
    auto shiftKey = named({"LFSH"});
    unsigned mods = locks_;
    std::optional<Placement> shifted;
    for (int code = map->min_key_code; code <= map->max_key_code; ++code) {
        auto key = static_cast<KeyCode>(code);
        unsigned groups = XkbKeyNumGroups(map, key);
        if (groups == 0 || lent_.contains(key)) continue;
        unsigned used = groupIntoRange(group_, groups, XkbKeyGroupInfo(map, key));
        const XkbKeyTypeRec* type = XkbKeyKeyType(map, key, used);
        int width = XkbKeyGroupWidth(map, key, used);
        if (!type) continue;
        int plain = levelFor(*type, mods);
        if (plain < width && XkbKeySymEntry(map, key, plain, used) == keysym) return Placement{key, false};
        if (!shiftKey || shifted) continue;
        int withShift = levelFor(*type, mods | ShiftMask);
        if (withShift != plain && withShift < width && XkbKeySymEntry(map, key, withShift, used) == keysym)
            shifted = Placement{key, true};
    }
    return shifted;
}

std::vector<TypingKeyboard::Code> XKeyboard::spareCodes() {
    std::vector<Code> codes;
    XkbDescPtr map = keymap();
    if (!map) return codes;
    for (int code = map->min_key_code; code <= map->max_key_code; ++code) {
        auto key = static_cast<Code>(code);
        if (lent_.contains(key) || XkbKeyNumGroups(map, key) == 0) codes.push_back(key);
    }
    return codes;
}

void XKeyboard::setSymbol(Code code, uint32_t keysym) {
    if (keysym != 0) {
        // A letter with a case goes on both levels: a single one would be taken for a lower
        // and upper case pair, and a capital typed without Shift would come out small.
        // Anything else stays a single keysym: Xlib clients that refresh their keymap by the
        // change notices miss a key that gets two equal levels where it had none.
        KeySym lower = NoSymbol, upper = NoSymbol;
        XConvertCase(keysym, &lower, &upper);
        KeySym both[2] = {keysym, keysym};
        lent_[code] = keysym;
        writeRecord(); // before the change, so a crash in between still leaves a record
        XChangeKeyboardMapping(display_, code, lower == upper ? 1 : 2, both, 1);
        return;
    }
    KeySym none[1] = {NoSymbol};
    XChangeKeyboardMapping(display_, code, 1, none, 1);
    lent_.erase(code);
    writeRecord();
    // The copy may still show the code carrying what we lent it.
    stale_ = true;
}

void XKeyboard::writeRecord() {
    Window root = DefaultRootWindow(display_);
    if (lent_.empty()) {
        XDeleteProperty(display_, root, record_);
        return;
    }
    std::vector<long> pairs;
    for (const auto& [code, keysym] : lent_) {
        pairs.push_back(code);
        pairs.push_back(static_cast<long>(keysym));
    }
    XChangeProperty(display_, root, record_, XA_INTEGER, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(pairs.data()), static_cast<int>(pairs.size()));
}

// Key codes recorded by a process that no longer runs, and still exactly as it left them,
// go back to having no symbols. Anything else changed since is left alone.
void XKeyboard::reclaimLeftovers() {
    Window root = DefaultRootWindow(display_);
    int count = 0;
    Atom* properties = XListProperties(display_, root, &count);
    if (!properties) return;
    std::vector<Atom> records;
    for (int i = 0; i < count; ++i) {
        char* name = XGetAtomName(display_, properties[i]);
        if (!name) continue;
        std::string_view text(name);
        if (text.starts_with(recordPrefix)) {
            auto digits = text.substr(recordPrefix.size());
            pid_t pid = 0;
            bool number =
                !digits.empty() && digits.size() < 10 &&
                std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
            if (number) pid = static_cast<pid_t>(std::stol(std::string(digits)));
            if (number && pid > 0 && pid != ::getpid() && ::kill(pid, 0) != 0 && errno == ESRCH)
                records.push_back(properties[i]);
        }
        XFree(name);
    }
    XFree(properties);
    if (records.empty()) return;
    XkbDescPtr map = keymap();
    for (Atom record : records) {
        Atom type = None;
        int format = 0;
        unsigned long items = 0, after = 0;
        unsigned char* data = nullptr;
        if (XGetWindowProperty(display_, root, record, 0, 1024, True, XA_INTEGER, &type, &format, &items,
                               &after, &data) == Success &&
            data && format == 32 && map) {
            const long* pairs = reinterpret_cast<const long*>(data);
            for (unsigned long i = 0; i + 1 < items; i += 2) {
                if (!carriesOnly(map, static_cast<unsigned>(pairs[i]), static_cast<KeySym>(pairs[i + 1])))
                    continue;
                KeySym none[1] = {NoSymbol};
                XChangeKeyboardMapping(display_, static_cast<KeyCode>(pairs[i]), 1, none, 1);
            }
        }
        if (data) XFree(data);
    }
    stale_ = true;
    connection_.sync();
}

void XKeyboard::tap(Placement placement) {
    std::optional<Code> shiftKey = placement.shift ? named({"LFSH"}) : std::nullopt;
    if (shiftKey) XTestFakeKeyEvent(display_, *shiftKey, True, CurrentTime);
    XTestFakeKeyEvent(display_, placement.code, True, CurrentTime);
    XTestFakeKeyEvent(display_, placement.code, False, CurrentTime);
    if (shiftKey) XTestFakeKeyEvent(display_, *shiftKey, False, CurrentTime);
}

void XKeyboard::sync() { connection_.sync(); }

void XKeyboard::sleepUntil(Clock::time_point time) {
    XFlush(display_);
    std::this_thread::sleep_until(time);
}

} // namespace platform::x11
