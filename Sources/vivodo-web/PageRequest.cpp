#include "PageRequest.hpp"

#include "ScreenKit/ScreenRequest.hpp"

#include <nlohmann/json.hpp>

namespace web {

std::optional<std::string> pageRequestLine(std::string_view text) {
    if (!ScreenRequest::parse(text)) return std::nullopt;
    // Written again rather than passed on: JSON may hold line breaks between its tokens, and
    // one line must stay one request.
    auto value = nlohmann::json::parse(text, nullptr, false);
    if (value.is_discarded()) return std::nullopt;
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

} // namespace web
