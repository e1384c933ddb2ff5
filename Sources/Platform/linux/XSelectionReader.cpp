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
    : connection_(std::move(connection)), atoms_(connection_->display()), selection_(atoms_.of(which)) {
    window_ = invisibleWindow(connection_->display());
    connection_->sync();
}

std::optional<std::string> XSelectionReader::read() {
    if (connection_->lost()) return std::nullopt;
    Display* display = connection_->display();
    // Anything left over from an earlier read that gave up is stale now.
    while (XPending(display) > 0) {
        XEvent stale;
        XNextEvent(display, &stale);
    }
    auto deadline = Clock::now() + readDeadline;
    for (Atom target : {atoms_.utf8, Atom(XA_STRING)}) {
        XDeleteProperty(display, window_, atoms_.transfer);
        XConvertSelection(display, selection_, target, atoms_.transfer, window_, CurrentTime);
        XFlush(display);
        XEvent event;
        bool answered = waitFor(*connection_, event, std::min(deadline, Clock::now() + answerDeadline),
                                [this](const XEvent& e) {
                                    return e.type == SelectionNotify && e.xselection.requestor == window_;
                                });
        if (!answered) return std::nullopt; // nobody owns it, or the owner does not answer
        if (event.xselection.property == None) continue;
        auto bytes = readProperty(deadline);
        connection_->takeError();
        if (!bytes) return std::nullopt;
        if (bytes->type == atoms_.utf8 || bytes->type == atoms_.text) return wellFormedUtf8(bytes->data);
        if (bytes->type == XA_STRING) return latin1ToUtf8(bytes->data);
    }
    return std::nullopt;
}

// One read of the transfer property, deleting it: absent when it is not there or is too
// large; `incr` set when it announces an incremental transfer.
std::optional<XSelectionReader::Bytes> XSelectionReader::takeProperty(bool& incr) {
    Display* display = connection_->display();
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    long length = static_cast<long>(maxReadBytes / 4 + 1);
    if (XGetWindowProperty(display, window_, atoms_.transfer, 0, length, True, AnyPropertyType, &type,
                           &format, &count, &after, &data) != Success) {
        return std::nullopt;
    }
    Bytes bytes;
    bytes.type = type;
    incr = type == atoms_.incr;
    bool fits = after == 0 && type != None;
    if (fits && format == 8 && data) bytes.data.assign(reinterpret_cast<const char*>(data), count);
    if (data) XFree(data);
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
        XEvent event;
        bool arrived = waitFor(
            *connection_, event, std::min(deadline, Clock::now() + answerDeadline), [this](const XEvent& e) {
                return e.type == PropertyNotify && e.xproperty.window == window_ &&
                       e.xproperty.atom == atoms_.transfer && e.xproperty.state == PropertyNewValue;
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
