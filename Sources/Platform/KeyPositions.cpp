/*
 * Holds one constant table with one row per Mac virtual key code that has a place on a PC
 * keyboard, and two lookups over it. Each row pairs the Mac code with up to two XKB key names, a
 * fallback keysym and a kernel evdev code, all plain numbers from the X11 and Linux headers. A row
 * written with a single XKB name gets null in the second slot, because aggregate initialization
 * value-initializes the missing std::array element, so anything reading xkbNames has to treat null
 * as no name. Mac codes absent from the table, such as 52 and 63, have no row.
 */
#include "Platform/KeyPositions.hpp"

// Keysym names only: these headers are plain numbers, shared by every XKB user.
#include <X11/XF86keysym.h>
#include <X11/keysym.h>
// Kernel input codes, which Wayland compositors take for keys: plain numbers as well.
#include <linux/input-event-codes.h>

namespace platform {

namespace {

// Fn has no PC key: the keyboard handles it itself. Lang1 and Lang2 are the Korean Hangul
// and Hanja keys, or Kana and Eisu on a Japanese keyboard, whichever the keymap has.
constexpr KeyPosition positions[] = {
    {0, {"AC01"}, XK_a, KEY_A},
    {1, {"AC02"}, XK_s, KEY_S},
    {2, {"AC03"}, XK_d, KEY_D},
    {3, {"AC04"}, XK_f, KEY_F},
    {4, {"AC06"}, XK_h, KEY_H},
    {5, {"AC05"}, XK_g, KEY_G},
    {6, {"AB01"}, XK_z, KEY_Z},
    {7, {"AB02"}, XK_x, KEY_X},
    {8, {"AB03"}, XK_c, KEY_C},
    {9, {"AB04"}, XK_v, KEY_V},
    {10, {"LSGT"}, XK_less, KEY_102ND}, // ISO section key
    {11, {"AB05"}, XK_b, KEY_B},
    {12, {"AD01"}, XK_q, KEY_Q},
    {13, {"AD02"}, XK_w, KEY_W},
    {14, {"AD03"}, XK_e, KEY_E},
    {15, {"AD04"}, XK_r, KEY_R},
    {16, {"AD06"}, XK_y, KEY_Y},
    {17, {"AD05"}, XK_t, KEY_T},
    {18, {"AE01"}, XK_1, KEY_1},
    {19, {"AE02"}, XK_2, KEY_2},
    {20, {"AE03"}, XK_3, KEY_3},
    {21, {"AE04"}, XK_4, KEY_4},
    {22, {"AE06"}, XK_6, KEY_6},
    {23, {"AE05"}, XK_5, KEY_5},
    {24, {"AE12"}, XK_equal, KEY_EQUAL},
    {25, {"AE09"}, XK_9, KEY_9},
    {26, {"AE07"}, XK_7, KEY_7},
    {27, {"AE11"}, XK_minus, KEY_MINUS},
    {28, {"AE08"}, XK_8, KEY_8},
    {29, {"AE10"}, XK_0, KEY_0},
    {30, {"AD12"}, XK_bracketright, KEY_RIGHTBRACE},
    {31, {"AD09"}, XK_o, KEY_O},
    {32, {"AD07"}, XK_u, KEY_U},
    {33, {"AD11"}, XK_bracketleft, KEY_LEFTBRACE},
    {34, {"AD08"}, XK_i, KEY_I},
    {35, {"AD10"}, XK_p, KEY_P},
    {36, {"RTRN"}, XK_Return, KEY_ENTER},
    {37, {"AC09"}, XK_l, KEY_L},
    {38, {"AC07"}, XK_j, KEY_J},
    {39, {"AC11"}, XK_apostrophe, KEY_APOSTROPHE},
    {40, {"AC08"}, XK_k, KEY_K},
    {41, {"AC10"}, XK_semicolon, KEY_SEMICOLON},
    {42, {"BKSL"}, XK_backslash, KEY_BACKSLASH},
    {43, {"AB08"}, XK_comma, KEY_COMMA},
    {44, {"AB10"}, XK_slash, KEY_SLASH},
    {45, {"AB06"}, XK_n, KEY_N},
    {46, {"AB07"}, XK_m, KEY_M},
    {47, {"AB09"}, XK_period, KEY_DOT},
    {48, {"TAB"}, XK_Tab, KEY_TAB},
    {49, {"SPCE"}, XK_space, KEY_SPACE},
    {50, {"TLDE"}, XK_grave, KEY_GRAVE},
    {51, {"BKSP"}, XK_BackSpace, KEY_BACKSPACE},
    {53, {"ESC"}, XK_Escape, KEY_ESC},
    {54, {"RWIN"}, XK_Super_R, KEY_RIGHTMETA}, // right command
    {55, {"LWIN"}, XK_Super_L, KEY_LEFTMETA},  // left command
    {56, {"LFSH"}, XK_Shift_L, KEY_LEFTSHIFT},
    {57, {"CAPS"}, XK_Caps_Lock, KEY_CAPSLOCK},
    {58, {"LALT"}, XK_Alt_L, KEY_LEFTALT}, // left option
    {59, {"LCTL"}, XK_Control_L, KEY_LEFTCTRL},
    {60, {"RTSH"}, XK_Shift_R, KEY_RIGHTSHIFT},
    {61, {"RALT"}, XK_Alt_R, KEY_RIGHTALT}, // right option
    {62, {"RCTL"}, XK_Control_R, KEY_RIGHTCTRL},
    {64, {"FK17"}, XK_F17, KEY_F17},
    {65, {"KPDL"}, XK_KP_Decimal, KEY_KPDOT},
    {67, {"KPMU"}, XK_KP_Multiply, KEY_KPASTERISK},
    {69, {"KPAD"}, XK_KP_Add, KEY_KPPLUS},
    {71, {"NMLK"}, XK_Num_Lock, KEY_NUMLOCK}, // keypad Clear, where a PC keypad has Num Lock
    {72, {"VOL+"}, XF86XK_AudioRaiseVolume, KEY_VOLUMEUP},
    {73, {"VOL-"}, XF86XK_AudioLowerVolume, KEY_VOLUMEDOWN},
    {74, {"MUTE"}, XF86XK_AudioMute, KEY_MUTE},
    {75, {"KPDV"}, XK_KP_Divide, KEY_KPSLASH},
    {76, {"KPEN"}, XK_KP_Enter, KEY_KPENTER},
    {78, {"KPSU"}, XK_KP_Subtract, KEY_KPMINUS},
    {79, {"FK18"}, XK_F18, KEY_F18},
    {80, {"FK19"}, XK_F19, KEY_F19},
    {81, {"KPEQ"}, XK_KP_Equal, KEY_KPEQUAL},
    {82, {"KP0"}, XK_KP_0, KEY_KP0},
    {83, {"KP1"}, XK_KP_1, KEY_KP1},
    {84, {"KP2"}, XK_KP_2, KEY_KP2},
    {85, {"KP3"}, XK_KP_3, KEY_KP3},
    {86, {"KP4"}, XK_KP_4, KEY_KP4},
    {87, {"KP5"}, XK_KP_5, KEY_KP5},
    {88, {"KP6"}, XK_KP_6, KEY_KP6},
    {89, {"KP7"}, XK_KP_7, KEY_KP7},
    {90, {"FK20"}, XK_F20, KEY_F20},
    {91, {"KP8"}, XK_KP_8, KEY_KP8},
    {92, {"KP9"}, XK_KP_9, KEY_KP9},
    {93, {"AE13"}, XK_yen, KEY_YEN},       // JIS yen
    {94, {"AB11"}, XK_underscore, KEY_RO}, // JIS ro
    {95, {"KPCO", "I129"}, XK_KP_Separator, KEY_KPCOMMA},
    {96, {"FK05"}, XK_F5, KEY_F5},
    {97, {"FK06"}, XK_F6, KEY_F6},
    {98, {"FK07"}, XK_F7, KEY_F7},
    {99, {"FK03"}, XK_F3, KEY_F3},
    {100, {"FK08"}, XK_F8, KEY_F8},
    {101, {"FK09"}, XK_F9, KEY_F9},
    {102, {"HJCV", "MUHE"}, XK_Hangul_Hanja, KEY_HANJA}, // Lang2
    {103, {"FK11"}, XK_F11, KEY_F11},
    {104, {"HNGL", "HKTG"}, XK_Hangul, KEY_HANGEUL}, // Lang1
    {105, {"PRSC"}, XK_Print, KEY_SYSRQ},            // F13, above Help as Print Screen is above Insert
    {106, {"FK16"}, XK_F16, KEY_F16},
    {107, {"FK14"}, XK_F14, KEY_F14},
    {109, {"FK10"}, XK_F10, KEY_F10},
    {110, {"COMP", "MENU"}, XK_Menu, KEY_COMPOSE},
    {111, {"FK12"}, XK_F12, KEY_F12},
    {113, {"FK15"}, XK_F15, KEY_F15},
    {114, {"INS"}, XK_Insert, KEY_INSERT}, // Help
    {115, {"HOME"}, XK_Home, KEY_HOME},
    {116, {"PGUP"}, XK_Prior, KEY_PAGEUP},
    {117, {"DELE"}, XK_Delete, KEY_DELETE},
    {118, {"FK04"}, XK_F4, KEY_F4},
    {119, {"END"}, XK_End, KEY_END},
    {120, {"FK02"}, XK_F2, KEY_F2},
    {121, {"PGDN"}, XK_Next, KEY_PAGEDOWN},
    {122, {"FK01"}, XK_F1, KEY_F1},
    {123, {"LEFT"}, XK_Left, KEY_LEFT},
    {124, {"RGHT"}, XK_Right, KEY_RIGHT},
    {125, {"DOWN"}, XK_Down, KEY_DOWN},
    {126, {"UP"}, XK_Up, KEY_UP},
};

} // namespace

// Hands out the whole table as a view over static storage, so the span and any pointer taken from
// it stay valid for the life of the program. Rows are in ascending Mac code order with gaps, but
// neither lookup relies on that order.
std::span<const KeyPosition> keyPositions() { return positions; }

// Finds a row by a linear scan over the 119 rows and returns a pointer into the static table, not
// a copy. For example, keyPositionOf(10) stops at the eleventh row and answers the ISO section
// key, named LSGT, with keysym XK_less and KEY_102ND.
const KeyPosition* keyPositionOf(uint16_t macKey) {
    for (const auto& position : positions) {
        // Each Mac code appears once in the table, so the first match is the only one.
        if (position.macKey == macKey) return &position;
    }
    // Reached for any code without a row, such as 52, 63 or anything above 126. Callers must check
    // for null before they read the row.
    return nullptr;
}

} // namespace platform
