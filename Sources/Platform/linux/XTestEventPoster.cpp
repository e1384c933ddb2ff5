// Synthetic input on an X server through XTest.
//
// Mac virtual key codes name positions on the keyboard, not characters, and so do XKB key
// names ("AC01" is the key right of Caps Lock whatever it types). Keys are therefore pressed
// by position: the X key under the XKB name of the Mac key's place, so a German or French
// layout on this machine types what the same physical key types here. Only when the keymap
// has nothing at that place is the key's usual symbol looked up instead, and when the keymap
// lacks the symbol altogether a spare key code (one without symbols) is lent to it.
//
// Typed text has no place: each character becomes a keysym, typed on the key that carries
// it in the current layout (with Shift when it sits on the shifted level), or on a spare key
// code lent to that keysym. Typed text carries no modifiers, so modifiers we hold are let go
// and Caps Lock is unlocked while it is typed, then put back.
//
// The X server keeps the modifier state of the keys we hold, so the Mac event flags need no
// translating: a Shift key held through a flags-changed event is what makes the next letter
// a capital one.

#include "Platform/EventPoster.hpp"
#include "Platform/linux/XConnection.hpp"
#include "Platform/linux/XkbGroups.hpp"

#include <X11/XF86keysym.h>
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <vector>

namespace platform {

namespace {

using Clock = std::chrono::steady_clock;

// A Mac key's place on an X keyboard: the XKB names of the key there, tried in order, and
// the symbol that key usually types, used when no named key has symbols in this keymap.
struct KeyPlace {
    uint16_t virtualKey;
    std::array<const char*, 2> names;
    KeySym symbol;
};

// Mac virtual key codes of the ANSI, ISO and JIS keyboards. Fn has no X key: the keyboard
// handles it itself. Lang1 and Lang2 are the Korean Hangul and Hanja keys, or Kana and
// Eisu on a Japanese keyboard, whichever the keymap has.
constexpr KeyPlace keyPlaces[] = {
    {0, {"AC01"}, XK_a},
    {1, {"AC02"}, XK_s},
    {2, {"AC03"}, XK_d},
    {3, {"AC04"}, XK_f},
    {4, {"AC06"}, XK_h},
    {5, {"AC05"}, XK_g},
    {6, {"AB01"}, XK_z},
    {7, {"AB02"}, XK_x},
    {8, {"AB03"}, XK_c},
    {9, {"AB04"}, XK_v},
    {10, {"LSGT"}, XK_less}, // ISO section key
    {11, {"AB05"}, XK_b},
    {12, {"AD01"}, XK_q},
    {13, {"AD02"}, XK_w},
    {14, {"AD03"}, XK_e},
    {15, {"AD04"}, XK_r},
    {16, {"AD06"}, XK_y},
    {17, {"AD05"}, XK_t},
    {18, {"AE01"}, XK_1},
    {19, {"AE02"}, XK_2},
    {20, {"AE03"}, XK_3},
    {21, {"AE04"}, XK_4},
    {22, {"AE06"}, XK_6},
    {23, {"AE05"}, XK_5},
    {24, {"AE12"}, XK_equal},
    {25, {"AE09"}, XK_9},
    {26, {"AE07"}, XK_7},
    {27, {"AE11"}, XK_minus},
    {28, {"AE08"}, XK_8},
    {29, {"AE10"}, XK_0},
    {30, {"AD12"}, XK_bracketright},
    {31, {"AD09"}, XK_o},
    {32, {"AD07"}, XK_u},
    {33, {"AD11"}, XK_bracketleft},
    {34, {"AD08"}, XK_i},
    {35, {"AD10"}, XK_p},
    {36, {"RTRN"}, XK_Return},
    {37, {"AC09"}, XK_l},
    {38, {"AC07"}, XK_j},
    {39, {"AC11"}, XK_apostrophe},
    {40, {"AC08"}, XK_k},
    {41, {"AC10"}, XK_semicolon},
    {42, {"BKSL"}, XK_backslash},
    {43, {"AB08"}, XK_comma},
    {44, {"AB10"}, XK_slash},
    {45, {"AB06"}, XK_n},
    {46, {"AB07"}, XK_m},
    {47, {"AB09"}, XK_period},
    {48, {"TAB"}, XK_Tab},
    {49, {"SPCE"}, XK_space},
    {50, {"TLDE"}, XK_grave},
    {51, {"BKSP"}, XK_BackSpace},
    {53, {"ESC"}, XK_Escape},
    {54, {"RWIN"}, XK_Super_R}, // right command
    {55, {"LWIN"}, XK_Super_L}, // left command
    {56, {"LFSH"}, XK_Shift_L},
    {57, {"CAPS"}, XK_Caps_Lock},
    {58, {"LALT"}, XK_Alt_L}, // left option
    {59, {"LCTL"}, XK_Control_L},
    {60, {"RTSH"}, XK_Shift_R},
    {61, {"RALT"}, XK_Alt_R}, // right option
    {62, {"RCTL"}, XK_Control_R},
    {64, {"FK17"}, XK_F17},
    {65, {"KPDL"}, XK_KP_Decimal},
    {67, {"KPMU"}, XK_KP_Multiply},
    {69, {"KPAD"}, XK_KP_Add},
    {71, {"NMLK"}, XK_Num_Lock}, // keypad Clear, where a PC keypad has Num Lock
    {72, {"VOL+"}, XF86XK_AudioRaiseVolume},
    {73, {"VOL-"}, XF86XK_AudioLowerVolume},
    {74, {"MUTE"}, XF86XK_AudioMute},
    {75, {"KPDV"}, XK_KP_Divide},
    {76, {"KPEN"}, XK_KP_Enter},
    {78, {"KPSU"}, XK_KP_Subtract},
    {79, {"FK18"}, XK_F18},
    {80, {"FK19"}, XK_F19},
    {81, {"KPEQ"}, XK_KP_Equal},
    {82, {"KP0"}, XK_KP_0},
    {83, {"KP1"}, XK_KP_1},
    {84, {"KP2"}, XK_KP_2},
    {85, {"KP3"}, XK_KP_3},
    {86, {"KP4"}, XK_KP_4},
    {87, {"KP5"}, XK_KP_5},
    {88, {"KP6"}, XK_KP_6},
    {89, {"KP7"}, XK_KP_7},
    {90, {"FK20"}, XK_F20},
    {91, {"KP8"}, XK_KP_8},
    {92, {"KP9"}, XK_KP_9},
    {93, {"AE13"}, XK_yen},        // JIS yen
    {94, {"AB11"}, XK_underscore}, // JIS ro
    {95, {"KPCO", "I129"}, XK_KP_Separator},
    {96, {"FK05"}, XK_F5},
    {97, {"FK06"}, XK_F6},
    {98, {"FK07"}, XK_F7},
    {99, {"FK03"}, XK_F3},
    {100, {"FK08"}, XK_F8},
    {101, {"FK09"}, XK_F9},
    {102, {"HJCV", "MUHE"}, XK_Hangul_Hanja}, // Lang2
    {103, {"FK11"}, XK_F11},
    {104, {"HNGL", "HKTG"}, XK_Hangul}, // Lang1
    {105, {"FK13"}, XK_F13},
    {106, {"FK16"}, XK_F16},
    {107, {"FK14"}, XK_F14},
    {109, {"FK10"}, XK_F10},
    {110, {"COMP", "MENU"}, XK_Menu},
    {111, {"FK12"}, XK_F12},
    {113, {"FK15"}, XK_F15},
    {114, {"INS"}, XK_Insert}, // Help
    {115, {"HOME"}, XK_Home},
    {116, {"PGUP"}, XK_Prior},
    {117, {"DELE"}, XK_Delete},
    {118, {"FK04"}, XK_F4},
    {119, {"END"}, XK_End},
    {120, {"FK02"}, XK_F2},
    {121, {"PGDN"}, XK_Next},
    {122, {"FK01"}, XK_F1},
    {123, {"LEFT"}, XK_Left},
    {124, {"RGHT"}, XK_Right},
    {125, {"DOWN"}, XK_Down},
    {126, {"UP"}, XK_Up},
};

const KeyPlace* placeOf(uint16_t virtualKey) {
    for (const auto& place : keyPlaces) {
        if (place.virtualKey == virtualKey) return &place;
    }
    return nullptr;
}

// Keys whose only job is to be held with others; typed text lets them go for a moment.
// Lock keys are not among them: pressing one again would toggle it.
bool isHeldModifier(KeySym symbol) {
    switch (symbol) {
    case XK_Shift_L:
    case XK_Shift_R:
    case XK_Control_L:
    case XK_Control_R:
    case XK_Alt_L:
    case XK_Alt_R:
    case XK_Meta_L:
    case XK_Meta_R:
    case XK_Super_L:
    case XK_Super_R:
    case XK_Hyper_L:
    case XK_Hyper_R:
    case XK_ISO_Level3_Shift:
    case XK_ISO_Level5_Shift:
    case XK_Mode_switch:
        return true;
    default:
        return false;
    }
}

// The keysym that types a character. Latin-1 characters have keysyms of their own value,
// every other character the Unicode keysym range; a few control characters are keys.
std::optional<KeySym> keysymOf(char32_t c) {
    switch (c) {
    case U'\r':
    case U'\n':
        return XK_Return;
    case U'\t':
        return XK_Tab;
    case U'\b':
        return XK_BackSpace;
    default:
        break;
    }
    if (c < 0x20 || (c >= 0x7f && c < 0xa0) || c > 0x10ffff || (c >= 0xd800 && c <= 0xdfff))
        return std::nullopt;
    if (c < 0x100) return static_cast<KeySym>(c);
    return static_cast<KeySym>(0x01000000 + c);
}

// The shift level a key type gives for a modifier state.
int levelFor(const XkbKeyTypeRec& type, unsigned mods) {
    unsigned relevant = mods & type.mods.mask;
    for (int i = 0; i < type.map_count; ++i) {
        const auto& entry = type.map[i];
        if (entry.active && entry.mods.mask == relevant) return entry.level;
    }
    return 0;
}

struct KeymapDeleter {
    void operator()(XkbDescPtr keymap) const { XkbFreeKeyboard(keymap, 0, True); }
};
using KeymapPtr = std::unique_ptr<XkbDescRec, KeymapDeleter>;

// A key code without symbols, lent to a keysym the keymap lacks. It keeps the keysym after
// use: a client that reads the keymap only when it gets to the mapping notice, behind the
// key events, must still find the symbol there. It goes back to having no symbols when it
// has been idle a while, or when the poster goes.
struct SpareKey {
    KeyCode code = 0;
    KeySym symbol = NoSymbol;
    Clock::time_point used{};
    int holds = 0; // Mac keys held down on it
};

// How long a lent key code keeps its keysym after its last use.
constexpr auto spareKeepTime = std::chrono::seconds(2);

// Pixel scrolling becomes wheel clicks. One click of a wheel moves a page by about three
// lines of text in X toolkits, some 50 pixels, so a scroll keeps its distance; what is left
// over carries into the next scroll in the same direction.
constexpr double pixelsPerClick = 50;
// The most clicks one event makes on one axis, so that an absurd amount cannot keep the
// server busy for minutes.
constexpr int maxClicks = 100;

struct WheelCarry {
    double pending = 0;
    int direction = 0;

    int clicks(int32_t pixels) {
        if (pixels == 0) return 0;
        int sign = pixels > 0 ? 1 : -1;
        if (sign != direction) pending = 0;
        direction = sign;
        pending += pixels;
        double whole = std::round(pending / pixelsPerClick); // halves away from zero
        whole = std::clamp(whole, double(-maxClicks), double(maxClicks));
        pending = std::clamp(pending - whole * pixelsPerClick, -pixelsPerClick, pixelsPerClick);
        return static_cast<int>(whole);
    }
};

class XTestEventPoster final : public EventPoster {
  public:
    explicit XTestEventPoster(std::optional<std::string> displayName) : connection_(std::move(displayName)) {}

    ~XTestEventPoster() override {
        std::lock_guard lock(mutex_);
        x11::XConnection* connection = connection_.current();
        if (!connection || connection->lost()) return;
        // Nothing stays pressed and no key code keeps a borrowed symbol once we are gone.
        Display* display = connection->display();
        for (const auto& [virtualKey, code] : heldKeys_)
            XTestFakeKeyEvent(display, code, False, CurrentTime);
        for (unsigned button : heldButtons_)
            XTestFakeButtonEvent(display, button, False, CurrentTime);
        for (auto& spare : spares_)
            forget(display, spare);
        connection->sync();
    }

    XTestEventPoster(const XTestEventPoster&) = delete;
    XTestEventPoster& operator=(const XTestEventPoster&) = delete;

    void post(EventTap, const Event& event) override {
        std::lock_guard lock(mutex_);
        x11::XConnection* connection = connect();
        if (!connection || !xtest_) return;
        Display* display = connection->display();
        readNotices(*connection);
        bool text =
            (event.type == EventType::keyDown || event.type == EventType::keyUp) && !event.unicode.empty();
        if (!text) {
            // A surrogate pair or a CR LF split between runs of text joins only runs that
            // follow each other.
            pendingHighSurrogate_.reset();
            afterCarriageReturn_ = false;
        }
        switch (event.type) {
        case EventType::mouseMoved:
        case EventType::leftMouseDragged:
        case EventType::rightMouseDragged:
        case EventType::otherMouseDragged:
            moveTo(display, event.location);
            break;
        case EventType::leftMouseDown:
        case EventType::leftMouseUp:
            moveTo(display, event.location);
            button(display, 1, event.type == EventType::leftMouseDown);
            break;
        case EventType::rightMouseDown:
        case EventType::rightMouseUp:
            moveTo(display, event.location);
            button(display, 3, event.type == EventType::rightMouseDown);
            break;
        case EventType::otherMouseDown:
        case EventType::otherMouseUp:
            if (auto number = otherButton(event)) {
                moveTo(display, event.location);
                button(display, *number, event.type == EventType::otherMouseDown);
            }
            break;
        case EventType::scrollWheel:
            scroll(display, event);
            break;
        case EventType::keyDown:
        case EventType::keyUp:
            if (!event.unicode.empty()) {
                // The text is typed when the key goes down; its key-up has nothing left to do.
                if (event.type == EventType::keyDown) type(display, event.unicode);
            } else {
                key(display, event.virtualKey, event.type == EventType::keyDown);
            }
            break;
        case EventType::flagsChanged:
            key(display, event.virtualKey, event.keyDown);
            break;
        default:
            break;
        }
        releaseIdleSpares(display);
        XFlush(display);
        connection->takeError(); // a button the pointer lacks, a key released twice: nothing to do
    }

    std::optional<Point> pointerLocation() override {
        std::lock_guard lock(mutex_);
        x11::XConnection* connection = connect();
        if (!connection) return std::nullopt;
        return x11::queryPointer(*connection);
    }

  private:
    x11::XConnection* connect() {
        auto attempt = connection_.connect();
        if (attempt.dropped) resetServerState();
        if (attempt.opened) {
            Display* display = attempt.connection->display();
            int event = 0, error = 0, major = 0, minor = 0;
            xtest_ = XTestQueryExtension(display, &event, &error, &major, &minor);
            int opcode = 0;
            major = XkbMajorVersion;
            minor = XkbMinorVersion;
            xkb_ = XkbQueryExtension(display, &opcode, &xkbEvent_, &error, &major, &minor);
            if (xkb_) {
                unsigned notices = XkbNewKeyboardNotifyMask | XkbMapNotifyMask;
                XkbSelectEvents(display, XkbUseCoreKbd, notices, notices);
            }
        }
        return attempt.connection;
    }

    void resetServerState() {
        keymap_.reset();
        keyNames_.clear();
        spares_.clear();
        heldKeys_.clear();
        heldButtons_.clear();
        keymapStale_ = true;
    }

    // Keymap changes made by others (a layout loaded, keys remapped) make our copy stale;
    // the notices of our own lending of spare key codes do not.
    void readNotices(x11::XConnection& connection) {
        Display* display = connection.display();
        while (!connection.lost() && XPending(display) > 0) {
            XEvent event;
            XNextEvent(display, &event);
            if (!xkb_ || event.type != xkbEvent_) continue;
            const auto& notice = reinterpret_cast<const XkbEvent&>(event);
            if (notice.any.xkb_type == XkbNewKeyboardNotify) {
                keymapStale_ = true;
            } else if (notice.any.xkb_type == XkbMapNotify && !onlySpares(notice.map)) {
                keymapStale_ = true;
            }
        }
    }

    bool isSpare(int code) const {
        return std::any_of(spares_.begin(), spares_.end(),
                           [code](const SpareKey& s) { return s.code == code; });
    }

    bool onlySpares(const XkbMapNotifyEvent& map) const {
        constexpr unsigned perKey = XkbKeySymsMask | XkbKeyActionsMask | XkbKeyBehaviorsMask |
                                    XkbExplicitComponentsMask | XkbModifierMapMask | XkbVirtualModMapMask;
        if (map.changed & ~perKey) return false;
        auto within = [this](int first, int count) {
            for (int code = first; code < first + count; ++code) {
                if (!isSpare(code)) return false;
            }
            return true;
        };
        return within(map.first_key_sym, map.num_key_syms) && within(map.first_key_act, map.num_key_acts) &&
               within(map.first_key_behavior, map.num_key_behaviors) &&
               within(map.first_key_explicit, map.num_key_explicit) &&
               within(map.first_modmap_key, map.num_modmap_keys) &&
               within(map.first_vmodmap_key, map.num_vmodmap_keys);
    }

    // Our copy of the keymap: symbols and types of every key, and the key codes by name.
    XkbDescPtr keymap(Display* display) {
        if (!xkb_) return nullptr;
        if (keymap_ && !keymapStale_) return keymap_.get();
        KeymapPtr fresh(XkbGetMap(display, XkbKeyTypesMask | XkbKeySymsMask, XkbUseCoreKbd));
        if (!fresh) return nullptr;
        keyNames_.clear();
        if (XkbGetNames(display, XkbKeyNamesMask | XkbKeyAliasesMask, fresh.get()) == Success &&
            fresh->names) {
            auto name = [](const char* text) { return std::string(text, strnlen(text, XkbKeyNameLength)); };
            if (fresh->names->keys) {
                for (int code = fresh->min_key_code; code <= fresh->max_key_code; ++code) {
                    auto text = name(fresh->names->keys[code].name);
                    if (!text.empty()) keyNames_.emplace(text, static_cast<KeyCode>(code));
                }
            }
            for (int i = 0; fresh->names->key_aliases && i < fresh->names->num_key_aliases; ++i) {
                const auto& alias = fresh->names->key_aliases[i];
                auto real = keyNames_.find(name(alias.real));
                if (real != keyNames_.end()) keyNames_.emplace(name(alias.alias), real->second);
            }
        }
        keymap_ = std::move(fresh);
        keymapStale_ = false;
        findSpares();
        return keymap_.get();
    }

    // Key codes with no symbols in any group are free to lend. Ours keep their place as
    // long as they still carry what we put there; one someone else has mapped meanwhile is
    // theirs now.
    void findSpares() {
        XkbDescPtr map = keymap_.get();
        std::vector<SpareKey> spares;
        for (int code = map->min_key_code; code <= map->max_key_code; ++code) {
            auto keyCode = static_cast<KeyCode>(code);
            auto ours = std::find_if(spares_.begin(), spares_.end(),
                                     [&](const SpareKey& s) { return s.code == code; });
            int groups = XkbKeyNumGroups(map, keyCode);
            if (ours != spares_.end() && ours->symbol != NoSymbol) {
                if (groups == 1 && XkbKeySymEntry(map, keyCode, 0, 0) == ours->symbol)
                    spares.push_back(*ours);
                continue;
            }
            if (groups == 0)
                spares.push_back({keyCode, NoSymbol, {}, ours != spares_.end() ? ours->holds : 0});
        }
        spares_ = std::move(spares);
    }

    // The key codes of the named keys, if one of them has symbols here.
    std::optional<KeyCode> namedKey(XkbDescPtr map, const KeyPlace& place) const {
        for (const char* name : place.names) {
            if (!name) continue;
            auto found = keyNames_.find(name);
            if (found == keyNames_.end()) continue;
            if (XkbKeyNumGroups(map, found->second) > 0 && !isSpare(found->second)) return found->second;
        }
        return std::nullopt;
    }

    struct Placement {
        KeyCode code;
        bool shift;
    };

    // Where the layout in use types `symbol`: a key that gives it with no modifier, or
    // failing that one that gives it with Shift. `mods` are the modifiers locked meanwhile.
    std::optional<Placement> findSymbol(XkbDescPtr map, KeySym symbol, unsigned group, unsigned mods,
                                        bool shiftAllowed) const {
        std::optional<Placement> shifted;
        for (int code = map->min_key_code; code <= map->max_key_code; ++code) {
            auto keyCode = static_cast<KeyCode>(code);
            unsigned groups = XkbKeyNumGroups(map, keyCode);
            if (groups == 0 || isSpare(code)) continue;
            unsigned used = x11::groupIntoRange(group, groups, XkbKeyGroupInfo(map, keyCode));
            const XkbKeyTypeRec* type = XkbKeyKeyType(map, keyCode, used);
            int width = XkbKeyGroupWidth(map, keyCode, used);
            if (!type) continue;
            int plain = levelFor(*type, mods);
            if (plain < width && XkbKeySymEntry(map, keyCode, plain, used) == symbol)
                return Placement{keyCode, false};
            if (!shiftAllowed || shifted) continue;
            int withShift = levelFor(*type, mods | ShiftMask);
            if (withShift != plain && withShift < width &&
                XkbKeySymEntry(map, keyCode, withShift, used) == symbol)
                shifted = Placement{keyCode, true};
        }
        return shifted;
    }

    XkbStateRec state(Display* display) const {
        XkbStateRec state{};
        if (xkb_) XkbGetState(display, XkbUseCoreKbd, &state);
        return state;
    }

    // A spare key code carrying `symbol` (lent now if none does yet); absent when every
    // spare is held down.
    SpareKey* lend(Display* display, KeySym symbol) {
        auto now = Clock::now();
        for (auto& spare : spares_) {
            if (spare.symbol == symbol) {
                spare.used = now;
                return &spare;
            }
        }
        SpareKey* pick = nullptr;
        for (auto& spare : spares_) {
            if (spare.holds > 0) continue;
            if (!pick ||
                (pick->symbol != NoSymbol && (spare.symbol == NoSymbol || spare.used < pick->used))) {
                pick = &spare;
            }
        }
        if (!pick) return nullptr;
        KeySym symbols[1] = {symbol};
        XChangeKeyboardMapping(display, pick->code, 1, symbols, 1);
        pick->symbol = symbol;
        pick->used = now;
        return pick;
    }

    void forget(Display* display, SpareKey& spare) {
        if (spare.symbol == NoSymbol) return;
        KeySym none[1] = {NoSymbol};
        XChangeKeyboardMapping(display, spare.code, 1, none, 1);
        spare.symbol = NoSymbol;
    }

    void releaseIdleSpares(Display* display) {
        auto now = Clock::now();
        for (auto& spare : spares_) {
            if (spare.symbol != NoSymbol && spare.holds == 0 && now - spare.used > spareKeepTime)
                forget(display, spare);
        }
    }

    SpareKey* spareWithCode(KeyCode code) {
        for (auto& spare : spares_) {
            if (spare.code == code) return &spare;
        }
        return nullptr;
    }

    // The X key for a Mac key: its place, else its usual symbol where the layout has it,
    // else a spare key code carrying that symbol.
    std::optional<KeyCode> keyFor(Display* display, const KeyPlace& place) {
        XkbDescPtr map = keymap(display);
        if (!map) {
            KeyCode code = XKeysymToKeycode(display, place.symbol);
            return code ? std::optional(code) : std::nullopt;
        }
        if (auto code = namedKey(map, place)) return code;
        auto now = state(display);
        if (auto found = findSymbol(map, place.symbol, now.group, now.locked_mods, false)) return found->code;
        if (auto* spare = lend(display, place.symbol)) return spare->code;
        return std::nullopt;
    }

    void key(Display* display, uint16_t virtualKey, bool down) {
        if (!down) {
            auto held = heldKeys_.find(virtualKey);
            if (held == heldKeys_.end()) return; // not pressed by us
            XTestFakeKeyEvent(display, held->second, False, CurrentTime);
            if (auto* spare = spareWithCode(held->second)) {
                spare->holds = std::max(0, spare->holds - 1);
                spare->used = Clock::now();
            }
            heldKeys_.erase(held);
            return;
        }
        // A key pressed again while held is the viewer's key repeat: the same X key again.
        if (auto held = heldKeys_.find(virtualKey); held != heldKeys_.end()) {
            XTestFakeKeyEvent(display, held->second, True, CurrentTime);
            return;
        }
        const KeyPlace* place = placeOf(virtualKey);
        if (!place) return;
        auto code = keyFor(display, *place);
        if (!code) return;
        if (auto* spare = spareWithCode(*code)) {
            ++spare->holds;
            spare->used = Clock::now();
        }
        heldKeys_.emplace(virtualKey, *code);
        XTestFakeKeyEvent(display, *code, True, CurrentTime);
    }

    // UTF-16 to characters. A surrogate pair split between two events (text arrives in runs
    // of a fixed number of units) is joined again; a lone half is dropped.
    std::u32string characters(std::u16string_view units) {
        std::u32string text;
        for (char16_t unit : units) {
            if (unit >= 0xd800 && unit <= 0xdbff) {
                pendingHighSurrogate_ = unit;
                continue;
            }
            if (unit >= 0xdc00 && unit <= 0xdfff) {
                if (pendingHighSurrogate_) {
                    text.push_back(0x10000 + ((char32_t(*pendingHighSurrogate_) - 0xd800) << 10) +
                                   (char32_t(unit) - 0xdc00));
                }
                pendingHighSurrogate_.reset();
                continue;
            }
            pendingHighSurrogate_.reset();
            text.push_back(unit);
        }
        return text;
    }

    void tap(Display* display, KeyCode code) {
        XTestFakeKeyEvent(display, code, True, CurrentTime);
        XTestFakeKeyEvent(display, code, False, CurrentTime);
    }

    void type(Display* display, std::u16string_view units) {
        std::vector<KeySym> symbols;
        char32_t previous = 0;
        for (char32_t c : characters(units)) {
            // A line break written CR LF is one Return.
            bool lineFeedAfterReturn =
                c == U'\n' && (previous == U'\r' || (previous == 0 && afterCarriageReturn_));
            previous = c;
            if (lineFeedAfterReturn) continue;
            if (auto symbol = keysymOf(c)) symbols.push_back(*symbol);
        }
        if (previous != 0) afterCarriageReturn_ = previous == U'\r';
        if (symbols.empty()) return;

        XkbDescPtr map = keymap(display);
        XkbStateRec now = state(display);
        std::optional<KeyCode> shiftKey;
        if (map) {
            if (auto found = keyNames_.find("LFSH");
                found != keyNames_.end() && XkbKeyNumGroups(map, found->second) > 0)
                shiftKey = found->second;
        }

        // Let go of the modifiers we hold and unlock Caps Lock while typing.
        std::vector<KeyCode> lifted;
        for (const auto& [virtualKey, code] : heldKeys_) {
            KeySym symbol =
                map && XkbKeyNumGroups(map, code) > 0 ? XkbKeySymEntry(map, code, 0, 0) : NoSymbol;
            if (isHeldModifier(symbol) && std::find(lifted.begin(), lifted.end(), code) == lifted.end())
                lifted.push_back(code);
        }
        for (KeyCode code : lifted)
            XTestFakeKeyEvent(display, code, False, CurrentTime);
        bool capsLocked = xkb_ && (now.locked_mods & LockMask);
        if (capsLocked) XkbLockModifiers(display, XkbUseCoreKbd, LockMask, 0);
        unsigned lockedMods = now.locked_mods & ~unsigned(LockMask);

        for (KeySym symbol : symbols) {
            std::optional<Placement> placement;
            if (map) placement = findSymbol(map, symbol, now.group, lockedMods, shiftKey.has_value());
            if (placement && placement->shift) {
                XTestFakeKeyEvent(display, *shiftKey, True, CurrentTime);
                tap(display, placement->code);
                XTestFakeKeyEvent(display, *shiftKey, False, CurrentTime);
            } else if (placement) {
                tap(display, placement->code);
            } else if (map) {
                if (auto* spare = lend(display, symbol)) tap(display, spare->code);
            }
        }

        if (capsLocked) XkbLockModifiers(display, XkbUseCoreKbd, LockMask, LockMask);
        for (KeyCode code : lifted)
            XTestFakeKeyEvent(display, code, True, CurrentTime);
    }

    // X pointer coordinates are whole pixels of the root window, which here are also the
    // global points; a point inside a pixel belongs to that pixel.
    void moveTo(Display* display, Point location) {
        if (!std::isfinite(location.x) || !std::isfinite(location.y)) return;
        auto coordinate = [](double value) {
            return static_cast<int>(std::clamp(std::floor(value), -32768.0, 32767.0));
        };
        XTestFakeMotionEvent(display, -1, coordinate(location.x), coordinate(location.y), CurrentTime);
    }

    // Mac button numbers of the other buttons: 2 the middle one, 3 back, 4 forward.
    static std::optional<unsigned> otherButton(const Event& event) {
        auto number = event.integerField(EventField::mouseButtonNumber).value_or(2);
        switch (number) {
        case 2:
            return 2u;
        case 3:
            return 8u;
        case 4:
            return 9u;
        default:
            return std::nullopt;
        }
    }

    void button(Display* display, unsigned number, bool down) {
        if (!down && !heldButtons_.contains(number)) return; // not pressed by us
        XTestFakeButtonEvent(display, number, down ? True : False, CurrentTime);
        if (down) {
            heldButtons_.insert(number);
        } else {
            heldButtons_.erase(number);
        }
    }

    void clicks(Display* display, int count, unsigned positive, unsigned negative) {
        unsigned number = count > 0 ? positive : negative;
        for (int i = 0; i < std::min(std::abs(count), maxClicks); ++i) {
            XTestFakeButtonEvent(display, number, True, CurrentTime);
            XTestFakeButtonEvent(display, number, False, CurrentTime);
        }
    }

    // Wheel 1 is vertical, positive up; wheel 2 horizontal, positive left. X wheels are
    // buttons: 4 up, 5 down, 6 left, 7 right, one press per click.
    void scroll(Display* display, const Event& event) {
        int32_t horizontalAmount = event.wheelCount >= 2 ? event.wheel2 : 0;
        int vertical = 0, horizontal = 0;
        if (event.units == ScrollUnit::line) {
            vertical = std::clamp(event.wheel1, -maxClicks, maxClicks);
            horizontal = std::clamp(horizontalAmount, -maxClicks, maxClicks);
        } else {
            vertical = verticalCarry_.clicks(event.wheel1);
            horizontal = horizontalCarry_.clicks(horizontalAmount);
        }
        clicks(display, vertical, 4, 5);
        clicks(display, horizontal, 6, 7);
    }

    std::mutex mutex_;
    x11::ReconnectingConnection connection_;
    bool xtest_ = false;
    bool xkb_ = false;
    int xkbEvent_ = 0;

    KeymapPtr keymap_;
    bool keymapStale_ = true;
    std::map<std::string, KeyCode, std::less<>> keyNames_;
    std::vector<SpareKey> spares_;

    std::map<uint16_t, KeyCode> heldKeys_; // Mac key -> the X key it went down on
    std::set<unsigned> heldButtons_;
    WheelCarry verticalCarry_;
    WheelCarry horizontalCarry_;
    std::optional<char16_t> pendingHighSurrogate_;
    bool afterCarriageReturn_ = false;
};

} // namespace

std::shared_ptr<EventPoster> makeLinuxEventPoster(std::optional<std::string> displayName) {
    return std::make_shared<XTestEventPoster>(std::move(displayName));
}

} // namespace platform
