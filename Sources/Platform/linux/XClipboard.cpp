// The user's clipboard on X11: the CLIPBOARD selection (or, the same way, PRIMARY).
//
// X keeps no clipboard contents of its own: the client that owns the selection answers
// every paste. So a background thread, with its own connection and an invisible window,
// owns the selection once we put text on it and answers conversion requests (TARGETS,
// UTF8_STRING, STRING, TEXT, and large texts in INCR chunks) until another client takes it
// over. XFixes tells that thread whenever the owner changes, which is the change count.
// Reading converts the selection on a second connection (XSelectionReader).

#include "Platform/linux/XClipboard.hpp"

#include "Platform/linux/X11TextCodecs.hpp"
#include "Platform/linux/XConnection.hpp"
#include "Platform/linux/XSelection.hpp"
#include "Platform/linux/XSelectionReader.hpp"

#include <xcb/xcb.h>
#include <xcb/xfixes.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <deque>
#include <future>
#include <list>
#include <mutex>
#include <poll.h>
#include <sys/eventfd.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace platform::x11 {

namespace {

using namespace selection;

// How long a caller waits for the clipboard thread to take the selection.
constexpr auto commandDeadline = 2s;
// An INCR transfer to a requestor that stopped asking for chunks is given up after this.
constexpr auto transferDeadline = 10s;
// The largest text put into one property; larger ones go in INCR chunks of this size.
constexpr long maxChunk = 256 * 1024;

class SelectionOwner final : public XClipboard {
  public:
    // Null when there is no display to talk to.
    static std::shared_ptr<SelectionOwner> open(const std::optional<std::string>& displayName, Which which) {
        auto owner = XConnection::open(displayName);
        if (!owner) return nullptr;
        auto reader = XConnection::open(displayName);
        if (!reader) return nullptr;
        int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (wake < 0) return nullptr;
        return std::shared_ptr<SelectionOwner>(
            new SelectionOwner(std::move(owner), std::move(reader), wake, which));
    }

    ~SelectionOwner() override {
        {
            std::lock_guard lock(commandsMutex_);
            stopping_ = true;
        }
        wake();
        thread_.join();
        ::close(wakeFd_);
    }

    SelectionOwner(const SelectionOwner&) = delete;
    SelectionOwner& operator=(const SelectionOwner&) = delete;

    int64_t changeCount() override { return count_.load(); }

    bool gone() override {
        std::lock_guard lock(stateMutex_);
        return gone_;
    }

    int64_t clearContents() override {
        if (auto done = command(Command::Kind::clear, {})) return done->count;
        return count_.load();
    }

    bool setString(std::string_view text) override {
        if (auto done = command(Command::Kind::set, std::string(text))) return done->owned;
        return false;
    }

    std::optional<std::string> string() override {
        {
            std::lock_guard lock(stateMutex_);
            if (gone_ || owned_) return text_ ? std::optional(*text_) : std::nullopt;
        }
        std::lock_guard lock(readMutex_);
        return reader_.read();
    }

  private:
    struct Result {
        int64_t count = 0;
        bool owned = false;
    };

    struct Command {
        enum class Kind { clear, set } kind;
        std::optional<std::string> text;
        std::promise<Result> done;
    };

    // A large text handed to a requestor in chunks: each time it deletes the property we
    // wrote, the next chunk goes in; an empty chunk ends it.
    struct Transfer {
        xcb_window_t requestor;
        xcb_atom_t property;
        xcb_atom_t type;
        std::shared_ptr<const std::string> data;
        size_t offset = 0;
        Clock::time_point deadline;
    };

    SelectionOwner(std::unique_ptr<XConnection> owner, std::unique_ptr<XConnection> reader, int wake,
                   Which which)
        : owner_(std::move(owner)), reader_(std::move(reader), which), wakeFd_(wake), atoms_(*owner_),
          selection_(atoms_.of(which)) {
        xcb_connection_t* c = owner_->xcb();
        window_ = invisibleWindow(*owner_);
        xfixes_ = watchOwners(*owner_);
        // In 4-byte units, the larger one when the server takes big requests.
        long maxRequest = static_cast<long>(xcb_get_maximum_request_length(c));
        chunk_ = std::max(4096L, std::min(maxChunk, maxRequest * 4 - 1024));
        // Changes from here on count: the server knows what we want to hear before we return.
        owner_->sync();
        thread_ = std::thread([this] { run(); });
    }

    // Has XFixes tell the window of every new owner of the selection; false when the server
    // lacks it.
    bool watchOwners(XConnection& connection) {
        xcb_connection_t* c = connection.xcb();
        xfixesEvent_ = connection.firstEvent(xcb_xfixes_id);
        if (xfixesEvent_ == 0) return false;
        if (!connection.reply<xcb_xfixes_query_version_reply>(xcb_xfixes_query_version(c, 2, 0)))
            return false;
        xcb_xfixes_select_selection_input(c, window_, selection_,
                                          XCB_XFIXES_SELECTION_EVENT_MASK_SET_SELECTION_OWNER |
                                              XCB_XFIXES_SELECTION_EVENT_MASK_SELECTION_WINDOW_DESTROY |
                                              XCB_XFIXES_SELECTION_EVENT_MASK_SELECTION_CLIENT_CLOSE);
        return true;
    }

    void wake() {
        uint64_t one = 1;
        [[maybe_unused]] auto written = ::write(wakeFd_, &one, sizeof one);
    }

    // Runs a command on the clipboard thread and waits for it, not forever. Once the server
    // is gone the clipboard lives in the process.
    std::optional<Result> command(Command::Kind kind, std::optional<std::string> text) {
        auto entry = std::make_shared<Command>(Command{kind, std::move(text), {}});
        auto result = entry->done.get_future();
        {
            std::lock_guard lock(commandsMutex_);
            if (threadDone_) return local(*entry);
            commands_.push_back(entry);
        }
        wake();
        if (result.wait_for(commandDeadline) != std::future_status::ready) return std::nullopt;
        return result.get();
    }

    Result local(Command& command) {
        std::lock_guard lock(stateMutex_);
        if (command.kind == Command::Kind::clear) {
            text_.reset();
            return {++count_, true};
        }
        text_ = std::make_shared<const std::string>(std::move(*command.text));
        return {count_.load(), true};
    }

    // The clipboard thread.

    void run() {
        while (true) {
            std::deque<std::shared_ptr<Command>> commands;
            {
                std::lock_guard lock(commandsMutex_);
                if (stopping_) break;
                commands.swap(commands_);
            }
            for (auto& entry : commands)
                entry->done.set_value(execute(*entry));
            readEvents();
            expireTransfers();
            if (owner_->lost()) break;

            int timeout = -1;
            for (const auto& transfer : transfers_) {
                int left = remainingMs(transfer.deadline);
                timeout = timeout < 0 ? left : std::min(timeout, left);
            }
            xcb_flush(owner_->xcb());
            pollfd fds[2] = {{owner_->fd(), POLLIN, 0}, {wakeFd_, POLLIN, 0}};
            ::poll(fds, 2, timeout);
            if (fds[1].revents & POLLIN) {
                uint64_t count = 0;
                [[maybe_unused]] auto got = ::read(wakeFd_, &count, sizeof count);
            }
        }
        bool lost = owner_->lost();
        if (lost) {
            // The server went away: from now on the clipboard is the process's own.
            std::lock_guard lock(stateMutex_);
            gone_ = true;
            owned_ = false;
        } else {
            xcb_destroy_window(owner_->xcb(), window_);
            owner_->sync();
        }
        {
            std::lock_guard lock(commandsMutex_);
            threadDone_ = true;
            for (auto& entry : commands_)
                entry->done.set_value(lost ? local(*entry) : Result{count_.load(), false});
            commands_.clear();
        }
        // After a lost server the thread waits for the clipboard to go, which joins it: the
        // process may end before that, and a thread that ended without being joined is a
        // leak to the thread sanitizer.
        while (lost) {
            {
                std::lock_guard lock(commandsMutex_);
                if (stopping_) break;
            }
            pollfd fd{wakeFd_, POLLIN, 0};
            ::poll(&fd, 1, -1);
            uint64_t count = 0;
            [[maybe_unused]] auto got = ::read(wakeFd_, &count, sizeof count);
        }
    }

    // Events set aside first (see serverTime), then those that have come in.
    XcbEvent nextEvent() {
        if (held_.empty()) return owner_->nextEvent();
        XcbEvent event = std::move(held_.front());
        held_.pop_front();
        return event;
    }

    void readEvents() {
        while (!owner_->lost()) {
            XcbEvent event = nextEvent();
            if (!event) break;
            handle(*event);
        }
        owner_->takeError(); // a requestor window that went away while we answered it
    }

    void handle(const xcb_generic_event_t& event) {
        uint8_t type = typeOf(event);
        if (type == XCB_SELECTION_REQUEST) {
            answer(reinterpret_cast<const xcb_selection_request_event_t&>(event));
        } else if (type == XCB_SELECTION_CLEAR) {
            if (reinterpret_cast<const xcb_selection_clear_event_t&>(event).selection == selection_)
                loseOwnership();
        } else if (type == XCB_PROPERTY_NOTIFY) {
            const auto& notice = reinterpret_cast<const xcb_property_notify_event_t&>(event);
            if (notice.state == XCB_PROPERTY_DELETE) nextChunk(notice.window, notice.atom);
        } else if (xfixes_ && type == xfixesEvent_ + XCB_XFIXES_SELECTION_NOTIFY) {
            const auto& notice = reinterpret_cast<const xcb_xfixes_selection_notify_event_t&>(event);
            // Our own takeovers were counted when we made them.
            if (notice.selection == selection_ && notice.owner != window_) {
                loseOwnership();
                ++count_;
            }
        }
    }

    void loseOwnership() {
        std::lock_guard lock(stateMutex_);
        owned_ = false;
        text_.reset();
    }

    // A server timestamp for the takeover, from a property change of our own window.
    // Other events that come in meanwhile are set aside for readEvents, in their order.
    xcb_timestamp_t serverTime() {
        xcb_connection_t* c = owner_->xcb();
        xcb_change_property(c, XCB_PROP_MODE_APPEND, window_, atoms_.stamp, XCB_ATOM_STRING, 8, 0, nullptr);
        xcb_flush(c);
        auto deadline = Clock::now() + answerDeadline;
        while (!owner_->lost()) {
            while (XcbEvent event = owner_->nextEvent()) {
                const auto& notice = reinterpret_cast<const xcb_property_notify_event_t&>(*event);
                if (typeOf(*event) == XCB_PROPERTY_NOTIFY && notice.window == window_ &&
                    notice.atom == atoms_.stamp)
                    return notice.time;
                held_.push_back(std::move(event));
            }
            int left = remainingMs(deadline);
            if (left == 0) break;
            pollfd fd{owner_->fd(), POLLIN, 0};
            ::poll(&fd, 1, std::min(left, 50));
        }
        return XCB_CURRENT_TIME;
    }

    Result execute(Command& command) {
        xcb_connection_t* c = owner_->xcb();
        // Whatever happened before now is counted first.
        owner_->sync();
        readEvents();
        bool owned;
        {
            std::lock_guard lock(stateMutex_);
            owned = owned_;
        }
        if (command.kind == Command::Kind::set && owned) {
            std::lock_guard lock(stateMutex_);
            text_ = std::make_shared<const std::string>(std::move(*command.text));
            return {count_.load(), true};
        }
        xcb_timestamp_t time = serverTime();
        xcb_set_selection_owner(c, window_, selection_, time);
        auto holder = owner_->reply<xcb_get_selection_owner_reply>(xcb_get_selection_owner(c, selection_));
        if (!holder || holder->owner != window_ || owner_->lost()) return {count_.load(), false};
        {
            std::lock_guard lock(stateMutex_);
            owned_ = true;
            ownedSince_ = time;
            if (command.text) {
                text_ = std::make_shared<const std::string>(std::move(*command.text));
            } else {
                text_.reset();
            }
        }
        ++count_;
        readEvents();
        std::lock_guard lock(stateMutex_);
        return {count_.load(), owned_};
    }

    void answer(const xcb_selection_request_event_t& request) {
        xcb_connection_t* c = owner_->xcb();
        xcb_selection_notify_event_t reply{};
        reply.response_type = XCB_SELECTION_NOTIFY;
        reply.requestor = request.requestor;
        reply.selection = request.selection;
        reply.target = request.target;
        reply.property = XCB_ATOM_NONE;
        reply.time = request.time;

        std::shared_ptr<const std::string> text;
        bool owned;
        xcb_timestamp_t since;
        {
            std::lock_guard lock(stateMutex_);
            owned = owned_;
            text = text_;
            since = ownedSince_;
        }
        // Obsolete clients name no property: the target's name is the property then.
        xcb_atom_t property = request.property != XCB_ATOM_NONE ? request.property : request.target;
        bool current = request.time == XCB_CURRENT_TIME || since == XCB_CURRENT_TIME || request.time >= since;
        if (request.selection == selection_ && owned && current && request.owner == window_) {
            if (request.target == atoms_.targets) {
                std::vector<xcb_atom_t> targets = {atoms_.targets, atoms_.timestamp};
                if (text) targets.insert(targets.end(), {atoms_.utf8, XCB_ATOM_STRING, atoms_.text});
                xcb_change_property(c, XCB_PROP_MODE_REPLACE, request.requestor, property, XCB_ATOM_ATOM, 32,
                                    static_cast<uint32_t>(targets.size()), targets.data());
                reply.property = property;
            } else if (request.target == atoms_.timestamp) {
                uint32_t stamp = since;
                xcb_change_property(c, XCB_PROP_MODE_REPLACE, request.requestor, property, XCB_ATOM_INTEGER,
                                    32, 1, &stamp);
                reply.property = property;
            } else if (text && (request.target == atoms_.utf8 || request.target == atoms_.text)) {
                send(request.requestor, property, atoms_.utf8, text);
                reply.property = property;
            } else if (text && request.target == XCB_ATOM_STRING) {
                send(request.requestor, property, XCB_ATOM_STRING,
                     std::make_shared<const std::string>(utf8ToLatin1(*text)));
                reply.property = property;
            }
        }
        // A sent event is 32 bytes long, more than the notice itself.
        std::array<char, 32> sent{};
        std::memcpy(sent.data(), &reply, sizeof reply);
        xcb_send_event(c, 0, request.requestor, XCB_EVENT_MASK_NO_EVENT, sent.data());
        xcb_flush(c);
    }

    void send(xcb_window_t requestor, xcb_atom_t property, xcb_atom_t type,
              std::shared_ptr<const std::string> data) {
        xcb_connection_t* c = owner_->xcb();
        if (static_cast<long>(data->size()) <= chunk_) {
            xcb_change_property(c, XCB_PROP_MODE_REPLACE, requestor, property, type, 8,
                                static_cast<uint32_t>(data->size()), data->data());
            return;
        }
        // Too large for one request: announce the size, then hand it over in chunks as the
        // requestor deletes what it has read.
        selectEvents(requestor, XCB_EVENT_MASK_PROPERTY_CHANGE);
        auto size = static_cast<uint32_t>(data->size());
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, requestor, property, atoms_.incr, 32, 1, &size);
        transfers_.push_back(
            {requestor, property, type, std::move(data), 0, Clock::now() + transferDeadline});
    }

    void selectEvents(xcb_window_t window, uint32_t mask) {
        xcb_change_window_attributes(owner_->xcb(), window, XCB_CW_EVENT_MASK, &mask);
    }

    void nextChunk(xcb_window_t window, xcb_atom_t property) {
        auto transfer = std::find_if(transfers_.begin(), transfers_.end(), [&](const Transfer& t) {
            return t.requestor == window && t.property == property;
        });
        if (transfer == transfers_.end()) return;
        xcb_connection_t* c = owner_->xcb();
        size_t left = transfer->data->size() - transfer->offset;
        size_t length = std::min(left, static_cast<size_t>(chunk_));
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, window, property, transfer->type, 8,
                            static_cast<uint32_t>(length), transfer->data->data() + transfer->offset);
        xcb_flush(c);
        if (length == 0) {
            finish(transfer);
            return;
        }
        transfer->offset += length;
        transfer->deadline = Clock::now() + transferDeadline;
    }

    void finish(std::list<Transfer>::iterator transfer) {
        xcb_window_t requestor = transfer->requestor;
        transfers_.erase(transfer);
        bool more = std::any_of(transfers_.begin(), transfers_.end(),
                                [&](const Transfer& t) { return t.requestor == requestor; });
        if (!more) selectEvents(requestor, XCB_EVENT_MASK_NO_EVENT);
    }

    void expireTransfers() {
        auto now = Clock::now();
        for (auto it = transfers_.begin(); it != transfers_.end();) {
            auto next = std::next(it);
            if (it->deadline <= now) finish(it);
            it = next;
        }
        owner_->takeError();
    }

    const std::unique_ptr<XConnection> owner_; // the clipboard thread's
    XSelectionReader reader_;                  // used under readMutex_
    const int wakeFd_;
    const Atoms atoms_;
    const xcb_atom_t selection_; // CLIPBOARD or PRIMARY
    xcb_window_t window_ = 0;
    bool xfixes_ = false;
    uint8_t xfixesEvent_ = 0;
    std::deque<XcbEvent> held_; // the clipboard thread's: read while waiting for a time stamp
    long chunk_ = maxChunk;

    std::atomic<int64_t> count_{0};

    std::mutex stateMutex_;
    bool owned_ = false;
    xcb_timestamp_t ownedSince_ = XCB_CURRENT_TIME;
    std::shared_ptr<const std::string> text_; // what we answer with while we own it
    bool gone_ = false;                       // the server went away

    std::mutex commandsMutex_;
    std::deque<std::shared_ptr<Command>> commands_;
    bool stopping_ = false;
    bool threadDone_ = false; // commands are not taken any more

    std::mutex readMutex_;
    std::list<Transfer> transfers_; // the clipboard thread's
    std::thread thread_;
};

} // namespace

std::shared_ptr<XClipboard> XClipboard::open(const std::optional<std::string>& displayName, bool primary) {
    return SelectionOwner::open(displayName, primary ? Which::primary : Which::clipboard);
}

} // namespace platform::x11
