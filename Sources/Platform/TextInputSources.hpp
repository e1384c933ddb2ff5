#pragma once
// Text input sources: the keyboard layouts and input methods the user enabled, the current
// one, selecting one, and the ASCII-capable questions asked before typing Latin text.
// Every property is optional, as the platform may leave any of them out; what a missing
// property means is decided above this layer.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// Values of TextInputSource::category.
namespace inputSourceCategory {
inline constexpr std::string_view keyboardInputSource = "keyboardInputSource";
inline constexpr std::string_view paletteInputSource = "paletteInputSource";
} // namespace inputSourceCategory

// Values of TextInputSource::type.
namespace inputSourceType {
inline constexpr std::string_view keyboardLayout = "keyboardLayout";
inline constexpr std::string_view keyboardInputMode = "keyboardInputMode";
inline constexpr std::string_view keyboardInputMethodWithoutModes = "keyboardInputMethodWithoutModes";
inline constexpr std::string_view keyboardInputMethodModeEnabled = "keyboardInputMethodModeEnabled";
} // namespace inputSourceType

// One input source with the properties read from it. `handle` is the backend's own token
// for the source (XKB: the layout group number); only the facility that reported the
// source gives it meaning, and selecting hands the whole value back.
struct TextInputSource {
    std::uint64_t handle = 0;
    std::optional<std::string> id;            // reverse-DNS identifier, e.g. "org.xkb.layout.de"
    std::optional<std::string> localizedName; // what the user sees, e.g. "German"
    std::optional<std::string> category;      // inputSourceCategory
    std::optional<std::string> type;          // inputSourceType
    std::optional<bool> enabled;              // turned on by the user
    std::optional<bool> selectCapable;        // can be selected programmatically
    std::optional<bool> asciiCapable;         // types ASCII letters

    bool operator==(const TextInputSource&) const = default;
};

class TextInputSources {
  public:
    // What selectInputSource reports: 0 for success, otherwise a negative backend code.
    static constexpr std::int32_t noErr = 0;
    static constexpr std::int32_t paramErr = -50;   // the source is not (or no longer) there
    static constexpr std::int32_t unavailable = -1; // no desktop to talk to, or it refused

    virtual ~TextInputSources() = default;

    // The sources of one category (every category when absent), in the platform's order.
    // Only enabled sources unless includeAllInstalled. Absent when the list cannot be read
    // at all.
    virtual std::optional<std::vector<TextInputSource>>
    inputSourceList(std::optional<std::string_view> category, bool includeAllInstalled) = 0;
    // The keyboard source in use now.
    virtual std::optional<TextInputSource> currentKeyboardInputSource() = 0;
    // The keyboard source to use for ASCII text: the current one when it types ASCII,
    // otherwise an ASCII-capable one the platform picks.
    virtual std::optional<TextInputSource> currentASCIICapableKeyboardInputSource() = 0;
    // Makes the source current; the change is visible to the next call of any facility.
    virtual std::int32_t selectInputSource(const TextInputSource& source) = 0;
};

// The X server's keyboard layout groups (as set with `setxkbmap -layout us,de,...`): one
// enabled, selectable layout source per group, identified "org.xkb.layout.<layout>" or
// "org.xkb.layout.<layout>.<variant>", named after the server's group name; the current
// source is the locked group. Connects to `displayName`, or to $DISPLAY when absent, on
// first use; with no X server every list is empty and nothing is current.
std::shared_ptr<TextInputSources>
makeLinuxTextInputSources(std::optional<std::string> displayName = std::nullopt);

} // namespace platform
