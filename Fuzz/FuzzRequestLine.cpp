// A control line as the parent might send it. Parsing never fails in another way than
// giving nothing, and a ping's "c" survives the whole trip to the pong: the text the
// request carries reads back as the same value, and the pong writes that value as it was.
#include "ScreenKit/ScreenJSON.hpp"
#include "ScreenKit/ScreenRequest.hpp"
#include "ScreenKit/ScreenWire.hpp"

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <string_view>

namespace ScreenWire = screenkit::ScreenWire;
using screenkit::ScreenJSON;
using screenkit::ScreenRequest;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view line(reinterpret_cast<const char*>(data), size);
    auto request = ScreenRequest::parse(line);
    if (!request) return 0;
    if (!(ScreenRequest::parse(line) == request)) std::abort(); // no hidden state
    const auto* ping = request->as<ScreenRequest::Ping>();
    if (!ping || !ping->correlation) return 0;
    const std::string& c = *ping->correlation;
    auto again = ScreenJSON::read(c);
    if (!again || again->write() != c) std::abort(); // the payload is its own compact form
    // What the pong does with it: read as a JSON value, written into the message body.
    auto value = nlohmann::json::parse("[" + c + "]", nullptr, false);
    if (!value.is_array() || value.size() != 1) std::abort();
    auto body = ScreenWire::json({{"c", value[0]}});
    auto back = nlohmann::json::parse(body.begin(), body.end(), nullptr, false);
    if (!back.is_object() || !back.contains("c")) std::abort();
    auto pong = ScreenJSON::read(back["c"].dump());
    if (!pong || pong->write() != c) std::abort(); // the parent gets the same value back
    return 0;
}
