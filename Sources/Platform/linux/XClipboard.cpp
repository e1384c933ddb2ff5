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

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>

#include <algorithm>
#include <atomic>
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
        Window requestor;
        Atom property;
        Atom type;
        std::shared_ptr<const std::string> data;
        size_t offset = 0;
        Clock::time_point deadline;
    };

    SelectionOwner(std::unique_ptr<XConnection> owner, std::unique_ptr<XConnection> reader, int wake,
                   Which which)
        : owner_(std::move(owner)), reader_(std::move(reader), which), wakeFd_(wake),
          atoms_(owner_->display()), selection_(atoms_.of(which)) {
        Display* display = owner_->display();
        window_ = invisibleWindow(display);
        int error = 0;
        xfixes_ = XFixesQueryExtension(display, &xfixesEvent_, &error);
        if (xfixes_) {
            int major = 2, minor = 0;
            XFixesQueryVersion(display, &major, &minor);
            XFixesSelectSelectionInput(display, window_, selection_,
                                       XFixesSetSelectionOwnerNotifyMask |
                                           XFixesSelectionWindowDestroyNotifyMask |
                                           XFixesSelectionClientCloseNotifyMask);
        }
        long maxRequest = XExtendedMaxRequestSize(display);
        if (maxRequest == 0) maxRequest = XMaxRequestSize(display);
        chunk_ = std::max(4096L, std::min(maxChunk, maxRequest * 4 - 1024));
        // Changes from here on count: the server knows what we want to hear before we return.
        owner_->sync();
        thread_ = std::thread([this] { run(); });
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
        Display* display = owner_->display();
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
            pollfd fds[2] = {{ConnectionNumber(display), POLLIN, 0}, {wakeFd_, POLLIN, 0}};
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
            XDestroyWindow(display, window_);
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

    void readEvents() {
        Display* display = owner_->display();
        while (!owner_->lost() && XPending(display) > 0) {
            XEvent event;
            XNextEvent(display, &event);
            handle(event);
        }
        owner_->takeError(); // a requestor window that went away while we answered it
    }

    void handle(XEvent& event) {
        if (event.type == SelectionRequest) {
            answer(event.xselectionrequest);
        } else if (event.type == SelectionClear) {
            if (event.xselectionclear.selection == selection_) loseOwnership();
        } else if (event.type == PropertyNotify) {
            if (event.xproperty.state == PropertyDelete)
                nextChunk(event.xproperty.window, event.xproperty.atom);
        } else if (xfixes_ && event.type == xfixesEvent_ + XFixesSelectionNotify) {
            const auto& notice = reinterpret_cast<const XFixesSelectionNotifyEvent&>(event);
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
    Time serverTime() {
        Display* display = owner_->display();
        XChangeProperty(display, window_, atoms_.stamp, XA_STRING, 8, PropModeAppend, nullptr, 0);
        XFlush(display);
        auto deadline = Clock::now() + answerDeadline;
        while (!owner_->lost()) {
            XEvent event;
            if (XCheckTypedWindowEvent(display, window_, PropertyNotify, &event) &&
                event.xproperty.atom == atoms_.stamp) {
                return event.xproperty.time;
            }
            int left = remainingMs(deadline);
            if (left == 0) break;
            pollfd fd{ConnectionNumber(display), POLLIN, 0};
            ::poll(&fd, 1, std::min(left, 50));
        }
        return CurrentTime;
    }

    Result execute(Command& command) {
        Display* display = owner_->display();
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
        Time time = serverTime();
        XSetSelectionOwner(display, selection_, window_, time);
        if (XGetSelectionOwner(display, selection_) != window_ || owner_->lost())
            return {count_.load(), false};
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

    void answer(const XSelectionRequestEvent& request) {
        Display* display = owner_->display();
        XSelectionEvent reply{};
        reply.type = SelectionNotify;
        reply.display = display;
        reply.requestor = request.requestor;
        reply.selection = request.selection;
        reply.target = request.target;
        reply.property = None;
        reply.time = request.time;

        std::shared_ptr<const std::string> text;
        bool owned;
        Time since;
        {
            std::lock_guard lock(stateMutex_);
            owned = owned_;
            text = text_;
            since = ownedSince_;
        }
        // Obsolete clients name no property: the target's name is the property then.
        Atom property = request.property != None ? request.property : request.target;
        bool current = request.time == CurrentTime || since == CurrentTime || request.time >= since;
        if (request.selection == selection_ && owned && current && request.owner == window_) {
            if (request.target == atoms_.targets) {
                std::vector<Atom> targets = {atoms_.targets, atoms_.timestamp};
                if (text) targets.insert(targets.end(), {atoms_.utf8, XA_STRING, atoms_.text});
                XChangeProperty(display, request.requestor, property, XA_ATOM, 32, PropModeReplace,
                                reinterpret_cast<const unsigned char*>(targets.data()), int(targets.size()));
                reply.property = property;
            } else if (request.target == atoms_.timestamp) {
                long stamp = static_cast<long>(since);
                XChangeProperty(display, request.requestor, property, XA_INTEGER, 32, PropModeReplace,
                                reinterpret_cast<const unsigned char*>(&stamp), 1);
                reply.property = property;
            } else if (text && (request.target == atoms_.utf8 || request.target == atoms_.text)) {
                send(request.requestor, property, atoms_.utf8, text);
                reply.property = property;
            } else if (text && request.target == XA_STRING) {
                send(request.requestor, property, XA_STRING,
                     std::make_shared<const std::string>(utf8ToLatin1(*text)));
                reply.property = property;
            }
        }
        XSendEvent(display, request.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
        XFlush(display);
    }

    void send(Window requestor, Atom property, Atom type, std::shared_ptr<const std::string> data) {
        Display* display = owner_->display();
        if (static_cast<long>(data->size()) <= chunk_) {
            XChangeProperty(display, requestor, property, type, 8, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(data->data()), int(data->size()));
            return;
        }
        // Too large for one request: announce the size, then hand it over in chunks as the
        // requestor deletes what it has read.
        XSelectInput(display, requestor, PropertyChangeMask);
        long size = static_cast<long>(data->size());
        XChangeProperty(display, requestor, property, atoms_.incr, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(&size), 1);
        transfers_.push_back(
            {requestor, property, type, std::move(data), 0, Clock::now() + transferDeadline});
    }

    void nextChunk(Window window, Atom property) {
        auto transfer = std::find_if(transfers_.begin(), transfers_.end(), [&](const Transfer& t) {
            return t.requestor == window && t.property == property;
        });
        if (transfer == transfers_.end()) return;
        Display* display = owner_->display();
        size_t left = transfer->data->size() - transfer->offset;
        size_t length = std::min(left, static_cast<size_t>(chunk_));
        XChangeProperty(display, window, property, transfer->type, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(transfer->data->data() + transfer->offset),
                        int(length));
        XFlush(display);
        if (length == 0) {
            finish(transfer);
            return;
        }
        transfer->offset += length;
        transfer->deadline = Clock::now() + transferDeadline;
    }

    void finish(std::list<Transfer>::iterator transfer) {
        Window requestor = transfer->requestor;
        transfers_.erase(transfer);
        bool more = std::any_of(transfers_.begin(), transfers_.end(),
                                [&](const Transfer& t) { return t.requestor == requestor; });
        if (!more) XSelectInput(owner_->display(), requestor, NoEventMask);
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
    const Atom selection_; // CLIPBOARD or PRIMARY
    Window window_ = 0;
    bool xfixes_ = false;
    int xfixesEvent_ = 0;
    long chunk_ = maxChunk;

    std::atomic<int64_t> count_{0};

    std::mutex stateMutex_;
    bool owned_ = false;
    Time ownedSince_ = CurrentTime;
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
