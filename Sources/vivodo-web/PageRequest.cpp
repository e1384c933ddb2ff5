/*
 * Turns a page's text into an ask it may make, and keeps track of what each page holds down.
 * readPageAsk parses the text with ScreenRequest, sorts the kind of request into a PageAsk kind,
 * and writes the text again as one compact line with pageRequestLine. HeldInput::note is fed each
 * request, and its release turns what is left into key-up and button-up lines from keyUpLine and
 * buttonUpLine. pongBody builds the server's own reply to a ping.
 */
#include "PageRequest.hpp"

#include <nlohmann/json.hpp>

#include <type_traits>

using screenkit::ScreenRequest;

namespace web {

std::optional<std::string> pageRequestLine(std::string_view text) {
    // Only text that ScreenRequest accepts is parsed again and written out, so the line sent on
    // always names a request the helper knows.
    if (!ScreenRequest::parse(text)) return std::nullopt;
    // Written again rather than passed on: JSON may hold line breaks between its tokens, and
    // one line must stay one request.
    auto value = nlohmann::json::parse(text, nullptr, false);
    if (value.is_discarded()) return std::nullopt;
    // An indent of -1 gives compact JSON on one line; the replace handler puts a replacement
    // character in place of invalid UTF-8 instead of throwing.
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<PageAsk> readPageAsk(std::string_view text) {
    auto request = ScreenRequest::parse(text);
    if (!request) return std::nullopt;
    // The kind is chosen at compile time for each alternative; any alternative not listed gives no
    // kind, so the page's ask is refused.
    std::optional<PageAsk::Kind> kind = std::visit(
        [](const auto& r) -> std::optional<PageAsk::Kind> {
            using R = std::decay_t<decltype(r)>;
            if constexpr (std::is_same_v<R, ScreenRequest::Move> ||
                          std::is_same_v<R, ScreenRequest::Button> ||
                          std::is_same_v<R, ScreenRequest::Wheel> || std::is_same_v<R, ScreenRequest::Key> ||
                          std::is_same_v<R, ScreenRequest::Text>)
                return PageAsk::Kind::input;
            else if constexpr (std::is_same_v<R, ScreenRequest::Clipboard>)
                return PageAsk::Kind::clipboard;
            else if constexpr (std::is_same_v<R, ScreenRequest::Sas>)
                return PageAsk::Kind::sas;
            else if constexpr (std::is_same_v<R, ScreenRequest::ReleaseAll>)
                return PageAsk::Kind::releaseAll;
            else if constexpr (std::is_same_v<R, ScreenRequest::Keyframe>)
                return PageAsk::Kind::keyframe;
            else if constexpr (std::is_same_v<R, ScreenRequest::Ping>)
                return PageAsk::Kind::ping;
            else // start, stop, input source switching: the server's and the host's own
                return std::nullopt;
        },
        request->value);
    if (!kind) return std::nullopt;
    // The text is parsed once more here, inside pageRequestLine, to build the line.
    auto line = pageRequestLine(text);
    if (!line) return std::nullopt;
    return PageAsk{*kind, std::move(*request), std::move(*line)};
}

bool allowedWhenViewOnly(PageAsk::Kind kind) {
    return kind == PageAsk::Kind::keyframe || kind == PageAsk::Kind::ping;
}

void HeldInput::note(const ScreenRequest& request) {
    // A down inserts into a set and an up erases, so two downs of one key leave one entry, and one
    // up lets go of it.
    if (const auto* key = request.as<ScreenRequest::Key>()) {
        if (key->down)
            keys_.insert(key->code);
        else
            keys_.erase(key->code);
    } else if (const auto* button = request.as<ScreenRequest::Button>()) {
        if (button->down)
            buttons_.insert(button->button);
        else
            buttons_.erase(button->button);
    }
}

std::string HeldInput::keyUpLine(const std::string& code) {
    // The code comes from the page, so the replace handler keeps invalid UTF-8 in it from making
    // the dump throw.
    return nlohmann::json({{"t", "kbd"}, {"code", code}, {"down", false}})
        .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string HeldInput::buttonUpLine(int64_t button) {
    return nlohmann::json({{"t", "button"}, {"button", button}, {"down", false}}).dump();
}

std::string pongBody(const std::optional<std::string>& correlation, uint64_t hostMicroseconds) {
    nlohmann::json body = {{"t", "pong"}, {"h", hostMicroseconds}};
    if (correlation) {
        // The correlation is parsed as JSON and placed as a value, not a string: "17" gives
        // "c":17. Text that is not JSON is dropped, and the pong goes out without "c".
        auto c = nlohmann::json::parse(*correlation, nullptr, false);
        if (!c.is_discarded()) body["c"] = std::move(c);
    }
    return body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

} // namespace web
