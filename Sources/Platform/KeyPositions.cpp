#include "Platform/KeyPositions.hpp"

// Keysym names only: these headers are plain numbers, shared by every XKB user.
#include <X11/XF86keysym.h>
#include <X11/keysym.h>

namespace platform {

namespace {

// Fn has no PC key: the keyboard handles it itself. Lang1 and Lang2 are the Korean Hangul
// and Hanja keys, or Kana and Eisu on a Japanese keyboard, whichever the keymap has.
constexpr KeyPosition positions[] = {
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

} // namespace

std::span<const KeyPosition> keyPositions() { return positions; }

const KeyPosition* keyPositionOf(uint16_t macKey) {
    for (const auto& position : positions) {
        if (position.macKey == macKey) return &position;
    }
    return nullptr;
}

} // namespace platform
