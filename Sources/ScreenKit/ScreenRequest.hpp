#pragma once
// Control requests: one JSON object per line on the helper's standard input.

#include "ScreenKit/ScreenJSON.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace screenkit {

// `auto` is a C++ keyword, hence the trailing underscore; the raw value is still "auto".
enum class ScreenQuality { auto_, sharp, smooth };

std::optional<ScreenQuality> screenQualityFromRaw(std::string_view raw);
std::string_view rawValue(ScreenQuality quality);

// A display index, or the whole desktop (wire value -1).
struct ScreenTarget {
    enum class Case { monitor, desktop };
    Case kind = Case::desktop;
    int64_t index = 0; // meaningful for `monitor` only

    static ScreenTarget monitor(int64_t index) { return {Case::monitor, index}; }
    static ScreenTarget desktop() { return {Case::desktop, 0}; }
    bool isDesktop() const { return kind == Case::desktop; }
    int64_t wire() const { return kind == Case::desktop ? -1 : index; }
    bool operator==(const ScreenTarget& other) const { return wire() == other.wire(); }
};

struct ScreenStart {
    std::optional<ScreenTarget> monitor = std::nullopt;
    std::optional<ScreenQuality> quality = std::nullopt;
    std::optional<int64_t> maxWidth = std::nullopt;
    std::optional<int64_t> kbps = std::nullopt;
    std::optional<int64_t> fps = std::nullopt;

    bool operator==(const ScreenStart&) const = default;
};

struct ScreenRequest {
    struct Start {
        ScreenStart start;
        bool operator==(const Start&) const = default;
    };
    struct Ping {
        std::optional<std::string> correlation; // the "c" value as compact JSON text
        bool operator==(const Ping&) const = default;
    };
    struct Move {
        int64_t x = 0, y = 0;
        bool operator==(const Move&) const = default;
    };
    struct Point {
        int64_t x = 0, y = 0;
        bool operator==(const Point&) const = default;
    };
    struct Button {
        int64_t button = 0; // 0 to 4
        bool down = false;
        std::optional<Point> at;
        bool operator==(const Button&) const = default;
    };
    struct Wheel {
        int64_t dx = 0, dy = 0;
        bool operator==(const Wheel&) const = default;
    };
    struct Key {
        std::string code;
        bool down = false;
        bool operator==(const Key&) const = default;
    };
    struct Text {
        std::string text;
        bool operator==(const Text&) const = default;
    };
    struct Clipboard {
        std::string text;
        bool operator==(const Clipboard&) const = default;
    };
    struct Ime {
        bool alpha = false;
        bool operator==(const Ime&) const = default;
    };
    struct Keyframe {
        bool operator==(const Keyframe&) const = default;
    };
    struct Stop {
        bool operator==(const Stop&) const = default;
    };
    struct ReleaseAll {
        bool operator==(const ReleaseAll&) const = default;
    };
    struct Sas {
        bool operator==(const Sas&) const = default;
    };

    using Value = std::variant<Start, Ping, Move, Button, Wheel, Key, Text, Clipboard, Ime, Keyframe, Stop,
                               ReleaseAll, Sas>;
    Value value;

    template <class T> const T* as() const { return std::get_if<T>(&value); }
    bool operator==(const ScreenRequest&) const = default;

    // A request, or nothing when the line is not a valid one. Never fails otherwise.
    static std::optional<ScreenRequest> parse(std::string_view line);
};

} // namespace screenkit
