#include "Platform/linux/XSelectionReader.hpp"

#include "Platform/linux/X11TextCodecs.hpp"

namespace platform::x11 {

using namespace selection;

namespace {

// Texts larger than this are not read at all: they count as no text. Far above anything a
// clipboard message carries, it only keeps a runaway owner from filling memory.
constexpr size_t maxReadBytes = 16u << 20;

} // namespace

XSelectionReader::XSelectionReader(std::unique_ptr<XConnection> connection, Which which)
    : connection_(std::move(connection)), atoms_(*connection_), selection_(atoms_.of(which)) {
    window_ = invisibleWindow(*connection_);
    connection_->sync();
}

std::optional<std::string> XSelectionReader::read() {
    if (connection_->lost()) return std::nullopt;
    xcb_connection_t* c = connection_->xcb();
    // Anything left over from an earlier read that gave up is stale now.
    while (connection_->nextEvent()) {
    }
    auto deadline = Clock::now() + readDeadline;
    for (xcb_atom_t target : {atoms_.utf8, xcb_atom_t(XCB_ATOM_STRING)}) {
        xcb_delete_property(c, window_, atoms_.transfer);
        xcb_convert_selection(c, window_, selection_, target, atoms_.transfer, XCB_CURRENT_TIME);
        xcb_flush(c);
        auto event =
            waitFor(*connection_, std::min(deadline, Clock::now() + answerDeadline),
                    [this](const xcb_generic_event_t& e) {
                        return typeOf(e) == XCB_SELECTION_NOTIFY &&
                               reinterpret_cast<const xcb_selection_notify_event_t&>(e).requestor == window_;
                    });
        if (!event) return std::nullopt; // nobody owns it, or the owner does not answer
        if (reinterpret_cast<const xcb_selection_notify_event_t&>(*event).property == XCB_ATOM_NONE) continue;
        auto bytes = readProperty(deadline);
        connection_->takeError();
        if (!bytes) return std::nullopt;
        if (bytes->type == atoms_.utf8 || bytes->type == atoms_.text) return wellFormedUtf8(bytes->data);
        if (bytes->type == XCB_ATOM_STRING) return latin1ToUtf8(bytes->data);
    }
    return std::nullopt;
}

// One read of the transfer property, deleting it: absent when it is not there or is too
// large; `incr` set when it announces an incremental transfer.
std::optional<XSelectionReader::Bytes> XSelectionReader::takeProperty(bool& incr) {
    auto length = static_cast<uint32_t>(maxReadBytes / 4 + 1);
    auto property = connection_->reply<xcb_get_property_reply>(xcb_get_property(
        connection_->xcb(), 1, window_, atoms_.transfer, XCB_GET_PROPERTY_TYPE_ANY, 0, length));
    if (!property) return std::nullopt;
    Bytes bytes;
    bytes.type = property->type;
    incr = property->type == atoms_.incr;
    bool fits = property->bytes_after == 0 && property->type != XCB_ATOM_NONE;
    if (fits && property->format == 8) {
        bytes.data.assign(static_cast<const char*>(xcb_get_property_value(property.get())),
                          static_cast<size_t>(xcb_get_property_value_length(property.get())));
    }
    if (!fits) return std::nullopt;
    return bytes;
}

std::optional<XSelectionReader::Bytes> XSelectionReader::readProperty(Clock::time_point deadline) {
    bool incr = false;
    auto first = takeProperty(incr);
    if (!first || !incr) return first;
    // Incremental: every new value of the property is the next chunk, an empty one the end.
    Bytes whole;
    while (true) {
        auto arrived =
            waitFor(*connection_, std::min(deadline, Clock::now() + answerDeadline),
                    [this](const xcb_generic_event_t& e) {
                        const auto& notice = reinterpret_cast<const xcb_property_notify_event_t&>(e);
                        return typeOf(e) == XCB_PROPERTY_NOTIFY && notice.window == window_ &&
                               notice.atom == atoms_.transfer && notice.state == XCB_PROPERTY_NEW_VALUE;
                    });
        if (!arrived) return std::nullopt;
        bool again = false;
        auto chunk = takeProperty(again);
        if (!chunk) return std::nullopt;
        if (chunk->data.empty()) return whole;
        whole.type = chunk->type;
        if (whole.data.size() + chunk->data.size() > maxReadBytes) return std::nullopt;
        whole.data += chunk->data;
    }
}

} // namespace platform::x11
