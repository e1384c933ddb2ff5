/*
 * Reads JSON text into the ScreenJSON tree through nlohmann's parser, refusing input deeper than
 * maxDepth, and writes a tree back with its own writer. Integers read from text keep their exact
 * value beside a double, so write reproduces them digit for digit. roundHalfAway is the single
 * rounding rule: integer and the writer use it here, and the geometry and wheel conversions use it
 * too.
 */
#include "ScreenKit/ScreenJSON.hpp"

#include <nlohmann/json.hpp>

#include <charconv>
#include <cmath>

namespace screenkit {

namespace {

// Discarded and any other value kinds become null. Integers carry their exact signed or unsigned
// value, and floats carry only the double.
ScreenJSON convert(const nlohmann::json& j) {
    switch (j.type()) {
    case nlohmann::json::value_t::null:
        return ScreenJSON(nullptr);
    case nlohmann::json::value_t::boolean:
        return ScreenJSON(j.get<bool>());
    case nlohmann::json::value_t::number_integer:
        return ScreenJSON(ScreenJSON::Number{static_cast<double>(j.get<int64_t>()), j.get<int64_t>()});
    case nlohmann::json::value_t::number_unsigned:
        return ScreenJSON(ScreenJSON::Number{static_cast<double>(j.get<uint64_t>()), j.get<uint64_t>()});
    case nlohmann::json::value_t::number_float:
        return ScreenJSON(j.get<double>());
    case nlohmann::json::value_t::string:
        return ScreenJSON(j.get_ref<const std::string&>());
    case nlohmann::json::value_t::array: {
        ScreenJSON::Array array;
        array.reserve(j.size());
        for (const auto& element : j)
            array.push_back(convert(element));
        return ScreenJSON(std::move(array));
    }
    case nlohmann::json::value_t::object: {
        ScreenJSON::Object object;
        for (const auto& [key, element] : j.items())
            object.emplace(key, convert(element));
        return ScreenJSON(std::move(object));
    }
    default:
        return ScreenJSON(nullptr);
    }
}

bool writeTo(const ScreenJSON& value, std::string& out) {
    struct Writer {
        std::string& out;
        bool operator()(bool b) const {
            out += b ? "true" : "false";
            return true;
        }
        bool operator()(const ScreenJSON::Number& n) const {
            const double d = n.value;
            char buffer[32];
            std::to_chars_result result;
            // Exact integers print as read, even past 2^53 where the double has lost digits.
            // Otherwise, whole values under 9e15, all exact in a double, print without an
            // exponent: 1e15 gives "1000000000000000" rather than "1e+15". NaN and infinities
            // fail, since JSON cannot hold them.
            if (const auto* i = std::get_if<int64_t>(&n.exact))
                result = std::to_chars(buffer, buffer + sizeof buffer, *i);
            else if (const auto* u = std::get_if<uint64_t>(&n.exact))
                result = std::to_chars(buffer, buffer + sizeof buffer, *u);
            else if (!std::isfinite(d))
                return false;
            else if (d == roundHalfAway(d) && std::fabs(d) < 9e15)
                result = std::to_chars(buffer, buffer + sizeof buffer, static_cast<int64_t>(d));
            else
                result = std::to_chars(buffer, buffer + sizeof buffer, d);
            if (result.ec != std::errc()) return false;
            out.append(buffer, result.ptr);
            return true;
        }
        bool operator()(const std::string& s) const {
            try {
                // Strict error handling throws on invalid UTF-8, which becomes a failed write;
                // non-ASCII text is written as is, not escaped.
                out += nlohmann::json(s).dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
                return true;
            } catch (const nlohmann::json::exception&) {
                return false;
            }
        }
        bool operator()(const ScreenJSON::Array& a) const {
            out += '[';
            bool first = true;
            for (const auto& element : a) {
                if (!first) out += ',';
                first = false;
                // A failure stops at once and leaves partial text in out, which write then
                // discards.
                if (!writeTo(element, out)) return false;
            }
            out += ']';
            return true;
        }
        bool operator()(const ScreenJSON::Object& o) const {
            out += '{';
            bool first = true;
            for (const auto& [key, element] : o) {
                if (!first) out += ',';
                first = false;
                // Keys go through the string writer, so they are quoted and checked the same way
                // as values.
                if (!(*this)(key)) return false;
                out += ':';
                if (!writeTo(element, out)) return false;
            }
            out += '}';
            return true;
        }
        bool operator()(std::nullptr_t) const {
            out += "null";
            return true;
        }
    };
    return std::visit(Writer{out}, value.value);
}

} // namespace

// std::round takes halves away from zero whatever the rounding mode: 2.5 gives 3, and -2.5 gives
// -3.
double roundHalfAway(double value) { return std::round(value); }

const ScreenJSON* ScreenJSON::operator[](std::string_view key) const {
    const auto* o = object();
    if (!o) return nullptr;
    // Non-objects and missing keys both give null.
    auto it = o->find(std::string(key));
    return it == o->end() ? nullptr : &it->second;
}

std::optional<int64_t> ScreenJSON::integer() const {
    const double* d = number();
    if (!d || !std::isfinite(*d)) return std::nullopt;
    double rounded = roundHalfAway(*d);
    // The result is clamped to the 32-bit range though returned as 64 bits: 3e9 gives 2147483647,
    // and 1.5 gives 2.
    if (rounded < -2147483648.0) return -2147483648LL;
    if (rounded >= 2147483647.0) return 2147483647LL;
    return static_cast<int64_t>(rounded);
}

std::optional<ScreenJSON> ScreenJSON::read(std::string_view text) {
    int deepest = 0;
    // The parser itself keeps its own stack, so it survives any depth; the callback only
    // measures how deep the value goes before anything recursive touches it.
    nlohmann::json::parser_callback_t measure = [&deepest](int depth, nlohmann::json::parse_event_t,
                                                           nlohmann::json&) {
        if (depth > deepest) deepest = depth;
        // Returning false discards the too-deep value, while deepest keeps the true depth so that
        // the check after parsing rejects the whole text rather than accepting a pruned copy.
        return depth <= maxDepth;
    };
    nlohmann::json parsed;
    try {
        // Syntax errors throw and become absent, and comments are not allowed.
        parsed = nlohmann::json::parse(text.begin(), text.end(), measure, true, false);
    } catch (const nlohmann::json::exception&) {
        return std::nullopt;
    }
    if (deepest > maxDepth || parsed.is_discarded()) return std::nullopt;
    return convert(parsed);
}

std::optional<std::string> ScreenJSON::write() const {
    std::string out;
    if (!writeTo(*this, out)) return std::nullopt;
    return out;
}

} // namespace screenkit
