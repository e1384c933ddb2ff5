#pragma once
// One JSON value as the control requests carry it: numbers are doubles, objects are maps.
// A number written as an integer that fits 64 bits also keeps its exact value, so a value
// that only passes through (a ping's "c") comes back as it was sent.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace screenkit {

class ScreenJSON {
  public:
    using Array = std::vector<ScreenJSON>;
    using Object = std::map<std::string, ScreenJSON>;
    struct Number {
        double value = 0;
        // The integer as written, when it was one and fits; compared by `value` only.
        std::variant<std::monostate, int64_t, uint64_t> exact;
        bool operator==(const Number& other) const { return value == other.value; }
    };
    // Cases in the order values are classified when read.
    using Value = std::variant<bool, Number, std::string, Array, Object, std::nullptr_t>;

    // Nesting deeper than this is refused when reading: every later step (conversion,
    // writing back) walks the value recursively on the reader thread's small stack.
    static constexpr int maxDepth = 256;

    ScreenJSON() : value(nullptr) {}
    ScreenJSON(Value v) : value(std::move(v)) {}
    ScreenJSON(bool b) : value(b) {}
    ScreenJSON(double d) : value(Number{d, {}}) {}
    ScreenJSON(Number n) : value(n) {}
    ScreenJSON(std::string s) : value(std::move(s)) {}
    ScreenJSON(const char* s) : value(std::string(s)) {}
    ScreenJSON(Array a) : value(std::move(a)) {}
    ScreenJSON(Object o) : value(std::move(o)) {}
    ScreenJSON(std::nullptr_t) : value(nullptr) {}

    Value value;

    bool isBool() const { return std::holds_alternative<bool>(value); }
    bool isNumber() const { return std::holds_alternative<Number>(value); }
    bool isString() const { return std::holds_alternative<std::string>(value); }
    bool isArray() const { return std::holds_alternative<Array>(value); }
    bool isObject() const { return std::holds_alternative<Object>(value); }
    bool isNull() const { return std::holds_alternative<std::nullptr_t>(value); }
    const bool* boolValue() const { return std::get_if<bool>(&value); }
    const double* number() const {
        const Number* n = std::get_if<Number>(&value);
        return n ? &n->value : nullptr;
    }
    const std::string* string() const { return std::get_if<std::string>(&value); }
    const Array* array() const { return std::get_if<Array>(&value); }
    const Object* object() const { return std::get_if<Object>(&value); }
    // The member of an object, or nothing.
    const ScreenJSON* operator[](std::string_view key) const;

    // Round halves away from zero, clamp to the 32-bit signed range; absent for anything
    // that is not a finite number.
    std::optional<int64_t> integer() const;

    // Absent when the text is not JSON (or nests deeper than maxDepth).
    static std::optional<ScreenJSON> read(std::string_view text);
    // Compact JSON. Integers read from text are written exactly as they were; other
    // integral numbers below 9e15 in magnitude without fraction; the rest in the shortest
    // form that reads back to the same double. Absent when a number is not finite.
    std::optional<std::string> write() const;

    bool operator==(const ScreenJSON& other) const = default;
};

// Halves away from zero, as everywhere a double becomes an integer.
double roundHalfAway(double value);

} // namespace screenkit
