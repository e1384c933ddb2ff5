/*
 * Turns one line of control text into a typed request. The line is read as JSON, must be an object
 * with a string "t", and that value picks which request is built from the other members. Small
 * helpers fetch a member as an integer, bool or string, giving nothing when it is absent or of
 * another type. Quality names convert both ways between the enum and their wire text.
 */
#include "ScreenKit/ScreenRequest.hpp"

namespace screenkit {

std::optional<ScreenQuality> screenQualityFromRaw(std::string_view raw) {
    if (raw == "auto") return ScreenQuality::auto_;
    if (raw == "sharp") return ScreenQuality::sharp;
    if (raw == "smooth") return ScreenQuality::smooth;
    return std::nullopt;
}

// auto_ leaves the switch and shares the final return, so any value outside the three cases also
// reads as "auto".
std::string_view rawValue(ScreenQuality quality) {
    switch (quality) {
    case ScreenQuality::sharp:
        return "sharp";
    case ScreenQuality::smooth:
        return "smooth";
    case ScreenQuality::auto_:
        break;
    }
    return "auto";
}

namespace {

// integer() rounds halves away from zero and clamps to the 32-bit range, so "x": 2.5 gives 3. A
// string, bool or missing member gives nothing.
std::optional<int64_t> integerAt(const ScreenJSON& object, std::string_view key) {
    const ScreenJSON* value = object[key];
    return value ? value->integer() : std::nullopt;
}

std::optional<bool> boolAt(const ScreenJSON& object, std::string_view key) {
    const ScreenJSON* value = object[key];
    if (!value || !value->boolValue()) return std::nullopt;
    return *value->boolValue();
}

const std::string* stringAt(const ScreenJSON& object, std::string_view key) {
    const ScreenJSON* value = object[key];
    return value ? value->string() : nullptr;
}

// Out-of-range members are dropped rather than failing the request: monitor 64 or -2, maxWidth -1,
// kbps 0 and an unknown quality name all leave their field absent.
ScreenStart readStart(const ScreenJSON& object) {
    ScreenStart start;
    if (auto monitor = integerAt(object, "monitor")) {
        if (*monitor == -1)
            start.monitor = ScreenTarget::desktop();
        else if (*monitor >= 0 && *monitor <= 63)
            start.monitor = ScreenTarget::monitor(*monitor);
    }
    if (const auto* quality = stringAt(object, "quality")) start.quality = screenQualityFromRaw(*quality);
    // A maxWidth of 0 is kept, since the plan reads it as no width limit.
    if (auto maxWidth = integerAt(object, "maxWidth"); maxWidth && *maxWidth >= 0) start.maxWidth = maxWidth;
    if (auto kbps = integerAt(object, "kbps"); kbps && *kbps >= 1) start.kbps = kbps;
    if (auto fps = integerAt(object, "fps"); fps && *fps >= 1) start.fps = fps;
    return start;
}

} // namespace

std::optional<ScreenRequest> ScreenRequest::parse(std::string_view line) {
    auto json = ScreenJSON::read(line);
    if (!json || !json->isObject()) return std::nullopt;
    const ScreenJSON& object = *json;
    const std::string* type = stringAt(object, "t");
    if (!type) return std::nullopt;
    const std::string& t = *type;

    if (t == "start") return ScreenRequest{Start{readStart(object)}};
    if (t == "keyframe") return ScreenRequest{Keyframe{}};
    if (t == "stop") return ScreenRequest{Stop{}};
    if (t == "ping") {
        Ping ping;
        // An explicit null counts as no "c". Any other value is kept as compact JSON text so the
        // reply can echo it unchanged.
        if (const ScreenJSON* c = object["c"]; c && !c->isNull()) ping.correlation = c->write();
        return ScreenRequest{ping};
    }
    if (t == "move") {
        auto x = integerAt(object, "x");
        auto y = integerAt(object, "y");
        if (!x || !y) return std::nullopt;
        return ScreenRequest{Move{*x, *y}};
    }
    if (t == "button") {
        auto button = integerAt(object, "button");
        auto down = boolAt(object, "down");
        // Only buttons 0 to 4 with a bool "down" are accepted. A position is attached only when
        // both x and y are present; one alone is ignored.
        if (!button || *button < 0 || *button > 4 || !down) return std::nullopt;
        Button result{*button, *down, std::nullopt};
        auto x = integerAt(object, "x");
        auto y = integerAt(object, "y");
        if (x && y) result.at = Point{*x, *y};
        return ScreenRequest{result};
    }
    // Missing or non-numeric deltas become 0, so a wheel request never fails.
    if (t == "wheel")
        return ScreenRequest{Wheel{integerAt(object, "dx").value_or(0), integerAt(object, "dy").value_or(0)}};
    if (t == "kbd") {
        const auto* code = stringAt(object, "code");
        auto down = boolAt(object, "down");
        if (!code || !down) return std::nullopt;
        return ScreenRequest{Key{*code, *down}};
    }
    if (t == "text") {
        const auto* text = stringAt(object, "text");
        if (!text) return std::nullopt;
        return ScreenRequest{Text{*text}};
    }
    if (t == "releaseAll") return ScreenRequest{ReleaseAll{}};
    if (t == "clipboard") {
        const auto* text = stringAt(object, "text");
        if (!text) return std::nullopt;
        return ScreenRequest{Clipboard{*text}};
    }
    if (t == "ime") {
        const auto* mode = stringAt(object, "mode");
        if (!mode) return std::nullopt;
        if (*mode == "alpha") return ScreenRequest{Ime{true}};
        if (*mode == "off") return ScreenRequest{Ime{false}};
        // Any mode other than "alpha" or "off" rejects the request.
        return std::nullopt;
    }
    if (t == "sas") return ScreenRequest{Sas{}};
    // An unknown "t" gives nothing, like malformed JSON.
    return std::nullopt;
}

} // namespace screenkit
