// Boost.Asio needs std::exchange and friends before its own headers under C++20.
#include <utility>

#include "WebServer.hpp"

#include "ChildProcess.hpp"
#include "DisplayWatch.hpp"
#include "PageAssets.hpp"
#include "PageReport.hpp"
#include "PageRequest.hpp"
#include "PlanShortfall.hpp"
#include "RatePolicy.hpp"
#include "RefusalLog.hpp"
#include "SendQueue.hpp"
#include "UpgradeGate.hpp"

#include "ScreenKit/ScreenWireReader.hpp"

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <deque>
#include <fcntl.h>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <ostream>
#include <sys/resource.h>
#include <unistd.h>
#include <variant>

namespace ScreenWire = screenkit::ScreenWire;
using screenkit::ScreenRequest;
using screenkit::ScreenStart;

namespace web {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr size_t messageLimit = 64 * 1024;
// Loopback's default send buffer holds megabytes and would hide a slow page from the
// queue's budget for seconds.
constexpr int socketSendBuffer = 256 * 1024;
constexpr int unsentBytes = 64 * 1024;
// A page whose one write has not moved for this long is given up on. It is longer than a
// browser tab's usual hiccups (a paused debugger, a busy main thread) so those recover on a
// key frame instead of losing the connection.
constexpr auto stuckLimit = 15s;
// How many of one page's requests may wait for the helper's input before we stop reading
// that page; a flooding page then waits on its own socket while the others go on.
constexpr size_t linesPerPage = 32;
// And how many bytes of all pages' requests may wait before we stop reading every page: a
// stalled helper must not make a hundred pages' worth of queues our memory.
constexpr size_t queuedRequestBytes = 4 * 1024 * 1024;
// Connections that have not shown the token yet (reading a request, answering it). Past this
// many (or a quarter of our descriptors, when that is fewer) the oldest is dropped: nobody
// without the token can fill our descriptors and keep the owner's page out.
constexpr size_t unauthenticatedLimit = 64;

size_t unauthenticatedCap() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return unauthenticatedLimit;
    return std::clamp<size_t>(static_cast<size_t>(limit.rlim_cur) / 4, 4, unauthenticatedLimit);
}
// When the process or the system is out of descriptors, accepting again at once would only
// fail again at full speed.
constexpr auto acceptPause = 100ms;
// The page itself asks for a key frame at most once a second; more often is a page trying to
// load the helper and every other viewer, so further asks wait for the next second.
constexpr auto keyFrameAskEvery = 1s;
constexpr auto helperGrace = 5s;
constexpr size_t headerLimit = 8 * 1024;

// Header values are the peer's words: keep a log line one printable line.
std::string printable(std::string_view text) {
    std::string out;
    for (char c : text.substr(0, 120))
        out.push_back(static_cast<unsigned char>(c) >= 0x20 && c != 0x7f ? c : '?');
    if (text.size() > 120) out += "...";
    return out;
}

std::optional<std::string_view> header(const http::request<http::empty_body>& request, http::field field) {
    auto found = request.find(field);
    if (found == request.end()) return std::nullopt;
    return std::string_view(found->value().data(), found->value().size());
}

// A message record of our own, framed as the helper frames its JSON messages.
OutRecord messageRecord(std::string_view body) {
    return OutRecord::of(std::make_shared<const ScreenWire::Bytes>(
        ScreenWire::frame(ScreenWire::Kind::message, 0, ScreenWire::nowMicroseconds(),
                          std::span(reinterpret_cast<const uint8_t*>(body.data()), body.size()))));
}

// A page's WebSocket over plain TCP or over TLS: one session code for both, the stream
// chosen when the connection is accepted.
class PageSocket {
  public:
    template <class Stream>
    explicit PageSocket(Stream stream)
        : ws_(std::in_place_type<websocket::stream<Stream>>, std::move(stream)) {}

    tcp::socket& socket() {
        return std::visit([](auto& ws) -> tcp::socket& { return beast::get_lowest_layer(ws).socket(); }, ws_);
    }
    template <class Option> void set_option(const Option& option) {
        std::visit([&](auto& ws) { ws.set_option(option); }, ws_);
    }
    void read_message_max(size_t bytes) {
        std::visit([&](auto& ws) { ws.read_message_max(bytes); }, ws_);
    }
    void auto_fragment(bool value) {
        std::visit([&](auto& ws) { ws.auto_fragment(value); }, ws_);
    }
    void binary(bool value) {
        std::visit([&](auto& ws) { ws.binary(value); }, ws_);
    }
    bool got_text() const {
        return std::visit([](const auto& ws) { return ws.got_text(); }, ws_);
    }
    template <class Request, class Handler> void async_accept(const Request& request, Handler&& handler) {
        std::visit([&](auto& ws) { ws.async_accept(request, std::forward<Handler>(handler)); }, ws_);
    }
    template <class Buffer, class Handler> void async_read(Buffer& buffer, Handler&& handler) {
        std::visit([&](auto& ws) { ws.async_read(buffer, std::forward<Handler>(handler)); }, ws_);
    }
    template <class Buffers, class Handler> void async_write(const Buffers& buffers, Handler&& handler) {
        std::visit([&](auto& ws) { ws.async_write(buffers, std::forward<Handler>(handler)); }, ws_);
    }
    // A hard close, under TLS too: no close_notify queued behind a stuck write.
    void close() {
        beast::error_code ignored;
        socket().close(ignored);
    }

  private:
    std::variant<websocket::stream<beast::tcp_stream>, websocket::stream<TlsStream>> ws_;
};

class Hub;

class PageSession : public std::enable_shared_from_this<PageSession> {
  public:
    template <class Stream>
    PageSession(Stream stream, std::weak_ptr<Hub> hub, uint64_t id, std::string peer)
        : ws_(std::move(stream)), hub_(std::move(hub)), id_(id), peer_(std::move(peer)) {}

    void accept(http::request<http::empty_body> request);
    void enqueue(const OutRecord& record);
    void requestWritten();
    void checkStuck(Clock::time_point now);
    void close(const std::string& why);
    SendQueue& queue() { return queue_; }
    uint64_t id() const { return id_; }
    const HeldInput& held() const { return held_; }
    // A key frame this page asked for within the last second, to be asked for at the next.
    void askDeferredKeyFrame(Clock::time_point now);
    // Reads on if it stopped for the shared request budget.
    void resume() { read(); }
    RatePolicy::Figures rateFigures() const {
        return {written_, queue_.bytes(), queue_.droppedVideo(), report_, writtenAtReport_, reportAt_};
    }
    size_t pendingLines = 0;

  private:
    void read();
    void onRead(beast::error_code error);
    void pump();
    void askKeyFrameIfDue();
    void handle(PageAsk ask);
    void pageAskedKeyFrame(Clock::time_point now);

    PageSocket ws_;
    std::weak_ptr<Hub> hub_;
    uint64_t id_;
    std::string peer_;
    beast::flat_buffer buffer_;
    SendQueue queue_;
    std::optional<Clock::time_point> writeStarted_;
    bool open_ = false;
    bool closed_ = false;
    bool reading_ = false;
    HeldInput held_;
    std::optional<Clock::time_point> lastKeyFrameAsk_;
    bool keyFrameDeferred_ = false;
    // What the page took and says it received, for the stream's rate.
    uint64_t written_ = 0, writtenAtReport_ = 0;
    std::optional<PageReport> report_;
    Clock::time_point reportAt_{};
};

class Hub : public std::enable_shared_from_this<Hub> {
  public:
    Hub(asio::io_context& io, const ServerPlan& plan, std::ostream& out, std::ostream& err)
        : io_(io), plan_(plan), out_(out), err_(err), acceptor_(io), acceptPause_(io),
          signals_(io, SIGINT, SIGTERM), tick_(io), duration_(io), helperIn_(io), helperOut_(io),
          helperErr_(io), killTimer_(io), helperEndWatch_(io), displayFd_(io) {}

    bool start();
    int status() const { return status_; }

    // From the pages.
    void join(const std::shared_ptr<PageSession>& page);
    void leave(uint64_t id);
    // `wish`: a start line of the session's own (not the rate we set for the link).
    void toHelper(std::string line, const std::shared_ptr<PageSession>& owner, bool wish = true);
    void askKeyFrame();
    // Lets go of what the page holds that no other page holds too.
    void release(PageSession& page, HeldInput& held);
    bool viewOnly() const { return plan_.options.viewOnly; }
    bool requestsFull() const { return queuedBytes_ >= queuedRequestBytes; }
    void refused(const std::string& peerAddress, const std::string& line);
    void answered(uint64_t connection) { unauthenticated_.erase(connection); }
    void dropped() { ++droppedRequests_; }
    void log(const std::string& line) { err_ << "vivodo-web: " << line << "\n" << std::flush; }

  private:
    struct Line {
        std::string text;
        std::weak_ptr<PageSession> owner;
    };

    bool listen();
    bool startHelper();
    void acceptNext();
    void serve(tcp::socket socket);
    template <class Stream, class... Tls> void admit(tcp::socket socket, Tls&... tls);
    bool makeTlsContext();
    bool dropOldestUnauthenticated();
    void shortOfDescriptors(const beast::error_code& error);
    void readHelperOutput();
    void readHelperErrors();
    void tellViewers();
    void onRecord(ScreenWire::WholeRecord record);
    void writeLines();
    void everySecond();
    void shutdown(int status, const std::string& why);
    void helperOutputEnded();
    void maybeFinish();
    // `then` with the helper's exit status once it has ended, or absent at `deadline`:
    // looked at every few milliseconds on a timer, never waited for on the one thread that
    // serves every page.
    void whenHelperEnds(Clock::time_point deadline,
                        std::function<void(const std::optional<viewer::ExitStatus>&)> then);
    void finish(const std::optional<viewer::ExitStatus>& helperStatus);
    // The pages as they are now, so a page may leave while the others are served.
    std::vector<std::shared_ptr<PageSession>> pagesNow() const;
    void broadcast(const OutRecord& record);
    void noteAsk(const std::string& line);
    void tellShortfall(std::span<const uint8_t> screen);
    bool watchDisplay();
    void waitOnDisplay();
    void followLinks(Clock::time_point now);

    asio::io_context& io_;
    const ServerPlan& plan_;
    std::ostream& out_;
    std::ostream& err_;
    std::optional<UpgradeGate> gate_;
    std::optional<asio::ssl::context> tls_;
    tcp::acceptor acceptor_;
    asio::steady_timer acceptPause_;
    asio::signal_set signals_;
    asio::steady_timer tick_;
    asio::steady_timer duration_;

    std::optional<viewer::ChildProcess> helper_;
    asio::posix::stream_descriptor helperIn_, helperOut_, helperErr_;
    asio::steady_timer killTimer_;
    asio::steady_timer helperEndWatch_;
    std::string displayName_;
    std::optional<DisplayWatch> display_;
    asio::posix::stream_descriptor displayFd_;
    std::array<uint8_t, 64 * 1024> outChunk_{};
    std::array<char, 4096> errChunk_{};
    std::string errLine_;
    ScreenWire::Reader reader_;
    bool outputOpen_ = true, errorsOpen_ = true;

    std::deque<Line> lines_;
    size_t queuedBytes_ = 0;
    bool writingLine_ = false;
    bool keyFrameQueued_ = false;
    // A key frame asked for and not yet seen: one answers every page that wants it.
    std::optional<Clock::time_point> keyFrameAsked_;
    std::string lineBeingWritten_;

    std::map<uint64_t, std::shared_ptr<PageSession>> pages_;
    uint64_t nextId_ = 1;
    std::shared_ptr<const ScreenWire::Bytes> lastScreen_, lastShape_, lastPosition_;
    size_t budget_ = SendQueue::minimumBudget;
    uint64_t droppedRequests_ = 0;
    ScreenStart asked_;                               // the session's wish, as the helper keeps it
    std::string shortfall_;                           // what was last said about it
    std::shared_ptr<const ScreenWire::Bytes> notice_; // for pages that come later
    RatePolicy rate_;
    std::optional<int> rateAsked_;                        // set once we chose a rate for the links
    std::shared_ptr<const ScreenWire::Bytes> rateNotice_; // the rate we chose, for pages that come later
    // Connections not yet past the gate, oldest first; each closes itself when it is done.
    std::map<uint64_t, std::function<void()>> unauthenticated_;
    size_t unauthenticatedCap_ = unauthenticatedCap();
    RefusalLog refusals_;
    uint64_t shortagesUnlogged_ = 0;
    std::optional<Clock::time_point> shortageLogged_;

    bool stopping_ = false;
    int status_ = 0;
};

// --- one HTTP request ----------------------------------------------------------------

// On a plain `beast::tcp_stream` or on a `TlsStream` (whose handshake comes first, within the
// same deadline: a stranger who never finishes it is still a stranger, and counts as one).
template <class Stream> class HttpRequest : public std::enable_shared_from_this<HttpRequest<Stream>> {
    static constexpr bool overTls = std::is_same_v<Stream, TlsStream>;

  public:
    template <class... Tls>
    HttpRequest(tcp::socket socket, std::weak_ptr<Hub> hub, const UpgradeGate& gate, uint64_t id, Tls&... tls)
        : stream_(std::move(socket), tls...), hub_(std::move(hub)), gate_(gate), id_(id) {
        beast::error_code ignored;
        auto endpoint = lowest().socket().remote_endpoint(ignored);
        address_ = ignored ? "?" : endpoint.address().to_string();
        peer_ = ignored ? "?" : address_ + ":" + std::to_string(endpoint.port());
        parser_.header_limit(headerLimit);
    }
    HttpRequest(const HttpRequest&) = delete;
    HttpRequest& operator=(const HttpRequest&) = delete;
    ~HttpRequest() {
        if (auto hub = hub_.lock()) hub->answered(id_);
    }

    // Gives up on the connection (to make room for others).
    void drop() {
        beast::error_code ignored;
        lowest().socket().close(ignored);
    }

    void read() {
        lowest().expires_after(10s);
        if constexpr (overTls) {
            stream_.async_handshake(asio::ssl::stream_base::server,
                                    [self = this->shared_from_this()](beast::error_code error) {
                                        if (error) {
                                            self->handshakeFailed(error);
                                            return;
                                        }
                                        self->readRequest();
                                    });
        } else {
            readRequest();
        }
    }

  private:
    beast::tcp_stream& lowest() { return beast::get_lowest_layer(stream_); }

    void readRequest() {
        http::async_read(
            stream_, buffer_, parser_,
            [self = this->shared_from_this()](beast::error_code error, size_t) { self->onRead(error); });
    }

    void handshakeFailed(const beast::error_code& error) {
        // Silence, a hang-up or our own drop is a port scan or a stranger made room for; a
        // browser that turned the certificate down, or plain HTTP on this port, is worth a line.
        if (error == beast::error::timeout || error == asio::error::operation_aborted ||
            error == asio::error::eof || error == asio::error::connection_reset ||
            error == asio::ssl::error::stream_truncated)
            return;
        if (auto hub = hub_.lock())
            hub->refused(address_, "TLS handshake with " + peer_ + " failed: " + error.message());
    }

    // After the answer: the TLS close, then the connection's.
    void finish() {
        beast::error_code ignored;
        if constexpr (overTls) {
            stream_.async_shutdown([self = this->shared_from_this()](beast::error_code) {
                beast::error_code ignored;
                self->lowest().socket().shutdown(tcp::socket::shutdown_both, ignored);
            });
        } else {
            lowest().socket().shutdown(tcp::socket::shutdown_both, ignored);
        }
    }

    void onRead(beast::error_code error) {
        if (error) return; // a half request or a port scan: nothing to answer
        auto request = parser_.release();
        GateRequest asked;
        asked.method = std::string_view(request.method_string().data(), request.method_string().size());
        asked.target = std::string_view(request.target().data(), request.target().size());
        asked.host = header(request, http::field::host);
        asked.origin = header(request, http::field::origin);
        asked.repeated = request.count(http::field::host) > 1 || request.count(http::field::origin) > 1;
        asked.upgrade = websocket::is_upgrade(request);
        GateDecision decision = gate_.judge(asked);
        auto hub = hub_.lock();
        if (!hub) return;
        if (decision.verdict != GateDecision::Verdict::refused) hub->answered(id_);
        switch (decision.verdict) {
        case GateDecision::Verdict::socket: {
            lowest().expires_never();
            auto page = std::make_shared<PageSession>(std::move(stream_), hub_, id_, peer_);
            page->accept(std::move(request));
            return;
        }
        case GateDecision::Verdict::page:
            respond(http::status::ok, request.version(), std::string(pageDocument()),
                    "text/html; charset=utf-8");
            return;
        case GateDecision::Verdict::refused:
            // The path only: the query may carry a token, right or wrong.
            hub->refused(address_, "refused " + printable(asked.method) + " " +
                                       printable(targetPath(asked.target)) + " from " + peer_ + ": " +
                                       printable(decision.reason));
            respond(http::status::forbidden, request.version(),
                    "Forbidden: " + printable(decision.reason) + "\n", "text/plain; charset=utf-8");
            return;
        }
    }

    void respond(http::status status, unsigned version, std::string body, const char* type) {
        response_ = std::make_shared<http::response<http::string_body>>(status, version);
        response_->set(http::field::content_type, type);
        response_->set(http::field::cache_control, "no-store");
        response_->set("Referrer-Policy", "no-referrer");
        response_->set("X-Content-Type-Options", "nosniff");
        response_->set("X-Frame-Options", "DENY");
        response_->set("Content-Security-Policy",
                       "default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; "
                       "img-src data: blob:; connect-src 'self'; worker-src blob:; frame-ancestors 'none'");
        response_->keep_alive(false);
        response_->body() = std::move(body);
        response_->prepare_payload();
        lowest().expires_after(10s);
        http::async_write(stream_, *response_,
                          [self = this->shared_from_this()](beast::error_code, size_t) { self->finish(); });
    }

    Stream stream_;
    std::weak_ptr<Hub> hub_;
    const UpgradeGate& gate_;
    uint64_t id_;
    std::string address_, peer_;
    beast::flat_buffer buffer_;
    http::request_parser<http::empty_body> parser_;
    std::shared_ptr<http::response<http::string_body>> response_;
};

// --- a page on its WebSocket -----------------------------------------------------------

void PageSession::accept(http::request<http::empty_body> request) {
    auto& socket = ws_.socket();
    beast::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    socket.set_option(asio::socket_base::send_buffer_size(socketSendBuffer), ignored);
    // What the kernel has not sent yet we can neither see nor drop: on a slow link it would be
    // seconds of pictures behind the rate's reach. Kept small, the backlog waits in our queue,
    // where the rate policy sees it and a new stream's start drops it.
    const int unsentLimit = unsentBytes;
    ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_NOTSENT_LOWAT, &unsentLimit, sizeof unsentLimit);
    websocket::stream_base::timeout timeouts{};
    timeouts.handshake_timeout = 10s;
    timeouts.idle_timeout = websocket::stream_base::none();
    timeouts.keep_alive_pings = false;
    ws_.set_option(timeouts);
    ws_.read_message_max(messageLimit);
    // Whole records in one frame: splitting them into small frames costs the browser dearly.
    ws_.auto_fragment(false);
    ws_.binary(true);
    ws_.async_accept(request, [self = shared_from_this()](beast::error_code error) {
        if (error) return;
        auto hub = self->hub_.lock();
        if (!hub) return;
        self->open_ = true;
        hub->join(self);
        self->read();
    });
}

void PageSession::read() {
    if (closed_ || reading_) return;
    if (pendingLines >= linesPerPage) return;                       // resumed by requestWritten
    if (auto hub = hub_.lock(); hub && hub->requestsFull()) return; // resumed by the hub
    reading_ = true;
    ws_.async_read(buffer_, [self = shared_from_this()](beast::error_code error, size_t) {
        self->reading_ = false;
        self->onRead(error);
    });
}

void PageSession::onRead(beast::error_code error) {
    if (closed_) return;
    if (error == websocket::error::message_too_big) {
        close("it sent a message over 64 KiB");
        return;
    }
    if (error) {
        close("");
        return;
    }
    auto hub = hub_.lock();
    if (!hub) return;
    if (ws_.got_text()) {
        auto data = buffer_.cdata();
        std::string_view text(static_cast<const char*>(data.data()), data.size());
        if (auto report = readPageReport(text)) {
            report_ = *report;
            writtenAtReport_ = written_;
            reportAt_ = Clock::now();
        } else if (auto ask = readPageAsk(text); ask && (!hub->viewOnly() || allowedWhenViewOnly(ask->kind)))
            handle(std::move(*ask));
        else
            hub->dropped();
    } else {
        hub->dropped();
    }
    buffer_.consume(buffer_.size());
    // A large paste is rare; a hundred pages each keeping 64 KiB for it is not worth it.
    if (buffer_.capacity() > 16 * 1024) buffer_.shrink_to_fit();
    read();
}

void PageSession::handle(PageAsk ask) {
    auto hub = hub_.lock();
    if (!hub) return;
    switch (ask.kind) {
    case PageAsk::Kind::input:
        held_.note(ask.request);
        [[fallthrough]];
    case PageAsk::Kind::clipboard:
    case PageAsk::Kind::sas:
        hub->toHelper(std::move(ask.line), shared_from_this());
        return;
    case PageAsk::Kind::releaseAll:
        // Only what this page holds: another viewer may be in the middle of a shortcut.
        hub->release(*this, held_);
        return;
    case PageAsk::Kind::keyframe:
        pageAskedKeyFrame(Clock::now());
        return;
    case PageAsk::Kind::ping: {
        const auto* ping = ask.request.as<ScreenRequest::Ping>();
        enqueue(
            messageRecord(pongBody(ping ? ping->correlation : std::nullopt, ScreenWire::nowMicroseconds())));
        return;
    }
    }
}

void PageSession::pageAskedKeyFrame(Clock::time_point now) {
    if (lastKeyFrameAsk_ && now - *lastKeyFrameAsk_ < keyFrameAskEvery) {
        keyFrameDeferred_ = true;
        return;
    }
    lastKeyFrameAsk_ = now;
    keyFrameDeferred_ = false;
    if (auto hub = hub_.lock()) hub->askKeyFrame();
}

void PageSession::askDeferredKeyFrame(Clock::time_point now) {
    if (keyFrameDeferred_ && !closed_) pageAskedKeyFrame(now);
}

void PageSession::requestWritten() {
    if (pendingLines > 0) --pendingLines;
    read();
}

void PageSession::enqueue(const OutRecord& record) {
    if (!open_ || closed_) return;
    queue_.push(record);
    if (queue_.overflowing()) {
        close("it fell too far behind");
        return;
    }
    pump();
    askKeyFrameIfDue();
}

void PageSession::pump() {
    if (closed_) return;
    auto next = queue_.take();
    if (!next) return;
    writeStarted_ = Clock::now();
    auto bytes = next->bytes;
    ws_.async_write(asio::buffer(*bytes),
                    [self = shared_from_this(), bytes](beast::error_code error, size_t) {
                        self->queue_.written();
                        self->writeStarted_.reset();
                        if (error) {
                            self->close("");
                            return;
                        }
                        self->written_ += bytes->size();
                        self->pump();
                        self->askKeyFrameIfDue();
                    });
}

void PageSession::askKeyFrameIfDue() {
    if (closed_ || !queue_.shouldAskKeyFrame(Clock::now())) return;
    if (auto hub = hub_.lock()) hub->askKeyFrame();
}

void PageSession::checkStuck(Clock::time_point now) {
    if (writeStarted_ && now - *writeStarted_ > stuckLimit) close("it read nothing for 15 seconds");
}

void PageSession::close(const std::string& why) {
    if (closed_) return;
    closed_ = true;
    auto hub = hub_.lock();
    if (hub && !why.empty()) hub->log("closed the page from " + peer_ + ": " + why);
    // A hard close: a polite one would queue behind the very write that is stuck.
    ws_.close();
    if (hub && open_) {
        hub->release(*this, held_);
        hub->leave(id_);
    }
}

// --- the hub ---------------------------------------------------------------------------

bool Hub::start() {
    if (!listen()) return false;
    if (!plan_.testMode && !watchDisplay()) return false;
    if (!startHelper()) return false;

    signals_.async_wait([self = shared_from_this()](beast::error_code error, int) {
        if (!error) self->shutdown(0, "");
    });
    if (plan_.options.stream.duration) {
        duration_.expires_after(std::chrono::duration_cast<Clock::duration>(
            std::chrono::duration<double>(*plan_.options.stream.duration)));
        duration_.async_wait([self = shared_from_this()](beast::error_code error) {
            if (!error) self->shutdown(0, "");
        });
    }
    everySecond();
    acceptNext();

    out_ << gate_->origin() << "/?token=" << plan_.token << "\n" << std::flush;
    if (!out_) {
        // Nobody could learn the address: serving it would only keep the desktop open.
        shutdown(1, "cannot write the address to standard output");
        return true;
    }
    toHelper(plan_.options.stream.startRequest().dump(), nullptr);
    return true;
}

bool Hub::watchDisplay() {
    const char* name = std::getenv("DISPLAY");
    displayName_ = name ? name : "";
    display_.emplace(displayName_);
    int fd = display_->connected() ? ::fcntl(display_->descriptor(), F_DUPFD_CLOEXEC, 3) : -1;
    if (fd < 0) {
        log("cannot reach the X display " + displayName_);
        return false;
    }
    displayFd_.assign(fd);
    waitOnDisplay();
    return true;
}

void Hub::waitOnDisplay() {
    displayFd_.async_wait(asio::posix::stream_descriptor::wait_read,
                          [self = shared_from_this()](beast::error_code error) {
                              if (error || self->stopping_) return;
                              if (self->display_->stillThere()) {
                                  self->waitOnDisplay();
                                  return;
                              }
                              self->shutdown(1, "the X display " + self->displayName_ +
                                                    " has gone away; start vivodo-web again once it is back");
                          });
}

bool Hub::listen() {
    beast::error_code error;
    auto address = asio::ip::make_address(plan_.options.bind, error);
    if (error) {
        log("cannot listen on " + plan_.options.bind + ": not an IP address");
        return false;
    }
    tcp::endpoint endpoint(address, plan_.options.port);
    acceptor_.open(endpoint.protocol(), error);
    // Nothing we open may outlive us in the helper: a listening socket there would go on
    // taking connections after we are gone.
    if (!error && ::fcntl(acceptor_.native_handle(), F_SETFD, FD_CLOEXEC) != 0)
        error = beast::error_code(errno, boost::system::system_category());
    if (!error) acceptor_.set_option(asio::socket_base::reuse_address(true), error);
    if (!error) acceptor_.bind(endpoint, error);
    if (!error) acceptor_.listen(asio::socket_base::max_listen_connections, error);
    if (error) {
        log("cannot listen on " + authority(plan_.options.bind, plan_.options.port, address.is_v6()) + ": " +
            error.message());
        return false;
    }
    auto bound = acceptor_.local_endpoint(error);
    if (plan_.tls) {
        if (!makeTlsContext()) return false;
        // The address printed: a name asked for, else the one address we listen on, else
        // (listening on every address) the first the certificate names that another machine
        // can reach.
        std::string shown = plan_.options.hosts.empty() ? std::string() : plan_.options.hosts.front();
        if (shown.empty() && !address.is_unspecified()) shown = address.to_string();
        for (const auto& name : plan_.tls->names) {
            beast::error_code bad;
            auto named = asio::ip::make_address(name, bad);
            if (shown.empty() && name.find('*') == std::string::npos && name != "localhost" &&
                (bad || (!named.is_loopback() && (named.is_v4() || address.is_v6()))))
                shown = name;
        }
        if (shown.empty()) shown = address.is_v6() ? "::1" : "127.0.0.1";
        beast::error_code bad;
        const bool v6 = asio::ip::make_address(shown, bad).is_v6() && !bad;
        auto names = plan_.tls->names;
        names.insert(names.end(), plan_.options.hosts.begin(), plan_.options.hosts.end());
        gate_.emplace(authority(shown, bound.port(), v6), plan_.token, "https", std::move(names));
    } else {
        gate_.emplace(authority(address.to_string(), bound.port(), address.is_v6()), plan_.token);
    }
    if (!address.is_loopback() && !plan_.tls)
        log("warning: listening on " + address.to_string() +
            ", which is not loopback: the picture and everything typed travel unencrypted, and "
            "anyone who learns the address can control this desktop");
    return true;
}

bool Hub::makeTlsContext() {
    tls_.emplace(asio::ssl::context::tls_server);
    // TLS 1.2 and 1.3 only, no compression (CRIME), no renegotiation a client could start to
    // keep us busy.
    tls_->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                      asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                      asio::ssl::context::no_tlsv1_1 | asio::ssl::context::no_compression |
                      asio::ssl::context::single_dh_use | SSL_OP_NO_RENEGOTIATION);
    SSL_CTX* native = tls_->native_handle();
    SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
    // Forward secrecy and authenticated encryption for TLS 1.2 too; 1.3 has nothing else.
    SSL_CTX_set_cipher_list(native, "ECDHE+AESGCM:ECDHE+CHACHA20");
    beast::error_code error;
    tls_->use_certificate_chain(asio::buffer(plan_.tls->chainPem), error);
    if (!error) tls_->use_private_key(asio::buffer(plan_.tls->keyPem), asio::ssl::context::pem, error);
    if (error) {
        log("cannot use the TLS certificate: " + error.message());
        return false;
    }
    return true;
}

bool Hub::startHelper() {
    std::vector<std::pair<std::string, std::string>> env;
    if (plan_.testMode) env.emplace_back("VANTLE_SCREEN_TEST_SOURCE", "1");
    if (plan_.options.primary) env.emplace_back("VIVODO_PRIMARY_SELECTION", "1");
    if (plan_.options.changeNotes) env.emplace_back("VIVODO_CHANGE_NOTES", "1");
    std::string why;
    helper_ = viewer::ChildProcess::spawn(plan_.helper, {}, env, why);
    if (!helper_) {
        log("cannot start the helper: " + why);
        return false;
    }
    // The descriptors become Asio's; the child object keeps only the process.
    auto adopt = [](int fd) { return ::fcntl(fd, F_DUPFD_CLOEXEC, 3); };
    int in = adopt(helper_->input()), out = adopt(helper_->output()), err = adopt(helper_->errors());
    helper_->closeInput();
    helper_->closeOutput();
    helper_->closeErrors();
    if (in < 0 || out < 0 || err < 0) {
        for (int fd : {in, out, err})
            if (fd >= 0) ::close(fd);
        log("cannot take over the helper's pipes");
        return false;
    }
    helperIn_.assign(in);
    helperOut_.assign(out);
    helperErr_.assign(err);
    readHelperOutput();
    readHelperErrors();
    return true;
}

void Hub::acceptNext() {
    acceptor_.async_accept([self = shared_from_this()](beast::error_code error, tcp::socket socket) {
        if (self->stopping_) return;
        if (error == asio::error::no_descriptors || error == asio::error::no_buffer_space ||
            error == beast::error_code(ENFILE, boost::system::system_category())) {
            // Out of descriptors: make room by letting go of a stranger; with none to let go of,
            // try again a little later instead of failing again at once, over and over.
            self->shortOfDescriptors(error);
            if (self->dropOldestUnauthenticated()) {
                self->acceptNext();
                return;
            }
            self->acceptPause_.expires_after(acceptPause);
            self->acceptPause_.async_wait([self](beast::error_code waited) {
                if (!waited && !self->stopping_) self->acceptNext();
            });
            return;
        }
        if (!error) self->serve(std::move(socket));
        self->acceptNext();
    });
}

void Hub::serve(tcp::socket socket) {
    ::fcntl(socket.native_handle(), F_SETFD, FD_CLOEXEC);
    if (unauthenticated_.size() >= unauthenticatedCap_) dropOldestUnauthenticated();
    if (tls_)
        admit<TlsStream>(std::move(socket), *tls_);
    else
        admit<beast::tcp_stream>(std::move(socket));
}

template <class Stream, class... Tls> void Hub::admit(tcp::socket socket, Tls&... tls) {
    const uint64_t id = nextId_++;
    auto request =
        std::make_shared<HttpRequest<Stream>>(std::move(socket), weak_from_this(), *gate_, id, tls...);
    unauthenticated_[id] = [weak = std::weak_ptr<HttpRequest<Stream>>(request)] {
        if (auto alive = weak.lock()) alive->drop();
    };
    request->read();
}

bool Hub::dropOldestUnauthenticated() {
    if (unauthenticated_.empty()) return false;
    auto oldest = unauthenticated_.begin();
    auto drop = std::move(oldest->second);
    unauthenticated_.erase(oldest);
    drop();
    return true;
}

void Hub::shortOfDescriptors(const beast::error_code& error) {
    auto now = Clock::now();
    if (shortageLogged_ && now - *shortageLogged_ < RefusalLog::interval) {
        ++shortagesUnlogged_;
        return;
    }
    std::string more = shortagesUnlogged_
                           ? " (and " + std::to_string(shortagesUnlogged_) + " times since the last line)"
                           : "";
    log("could not accept a connection: " + error.message() + more +
        "; dropping the oldest unauthenticated one");
    shortageLogged_ = now;
    shortagesUnlogged_ = 0;
}

void Hub::refused(const std::string& peerAddress, const std::string& line) {
    if (refusals_.shouldLog(peerAddress, Clock::now())) log(line);
}

void Hub::join(const std::shared_ptr<PageSession>& page) {
    if (stopping_) {
        page->close("");
        return;
    }
    pages_[page->id()] = page;
    auto& queue = page->queue();
    queue.setBudget(budget_);
    // A late page learns what the others already know, then waits for a picture it can
    // start decoding from.
    queue.waitForKeyFrame();
    queue.asked(Clock::now());
    for (const auto& kept : {lastScreen_, notice_, rateNotice_, lastShape_, lastPosition_})
        if (kept) page->enqueue(OutRecord::of(kept));
    askKeyFrame();
    tellViewers();
}

void Hub::tellViewers() {
    // Nobody watches unseen: every page learns when a viewer joins or leaves.
    auto record = messageRecord(R"({"t":"viewers","count":)" + std::to_string(pages_.size()) + "}");
    broadcast(record);
}

void Hub::leave(uint64_t id) {
    if (pages_.erase(id) == 0) return;
    rate_.forget(id);
    // Nobody is left to let go of a key or a button the last page held.
    if (pages_.empty() && !stopping_) toHelper(R"({"t":"releaseAll"})", nullptr);
    if (!stopping_) tellViewers();
}

void Hub::release(PageSession& page, HeldInput& held) {
    if (held.empty()) return;
    auto elsewhere = [&](auto check) {
        for (const auto& [id, other] : pages_)
            if (other.get() != &page && check(other->held())) return true;
        return false;
    };
    auto lines = held.release(
        [&](const std::string& code) {
            return elsewhere([&](const HeldInput& h) { return h.holdsKey(code); });
        },
        [&](int64_t button) { return elsewhere([&](const HeldInput& h) { return h.holdsButton(button); }); });
    for (auto& line : lines)
        toHelper(std::move(line), nullptr);
}

void Hub::toHelper(std::string line, const std::shared_ptr<PageSession>& owner, bool wish) {
    if (stopping_ || !helperIn_.is_open()) return;
    if (owner) ++owner->pendingLines;
    if (wish) noteAsk(line);
    queuedBytes_ += line.size();
    lines_.push_back({std::move(line), owner});
    writeLines();
}

void Hub::askKeyFrame() {
    // One waiting ask serves every page that wants a key frame, and so does one the helper
    // has been sent and not yet answered (unless its answer is overdue).
    auto now = Clock::now();
    if (keyFrameQueued_ || (keyFrameAsked_ && now - *keyFrameAsked_ < keyFrameAskEvery)) return;
    keyFrameQueued_ = true;
    keyFrameAsked_ = now;
    toHelper(R"({"t":"keyframe"})", nullptr);
}

void Hub::writeLines() {
    if (writingLine_ || lines_.empty() || !helperIn_.is_open()) return;
    writingLine_ = true;
    lineBeingWritten_ = lines_.front().text + "\n";
    if (lines_.front().text == R"({"t":"keyframe"})") keyFrameQueued_ = false;
    asio::async_write(helperIn_, asio::buffer(lineBeingWritten_),
                      [self = shared_from_this()](beast::error_code error, size_t) {
                          self->writingLine_ = false;
                          if (self->lines_.empty()) return;
                          const bool wasFull = self->requestsFull();
                          auto owner = self->lines_.front().owner.lock();
                          self->queuedBytes_ -= self->lines_.front().text.size();
                          self->lines_.pop_front();
                          if (owner) owner->requestWritten();
                          if (error) {
                              // The helper no longer reads; its output's end says why.
                              self->lines_.clear();
                              self->queuedBytes_ = 0;
                              return;
                          }
                          if (wasFull && !self->requestsFull()) {
                              for (auto& page : self->pagesNow())
                                  page->resume();
                          }
                          self->writeLines();
                      });
}

void Hub::readHelperOutput() {
    helperOut_.async_read_some(
        asio::buffer(outChunk_), [self = shared_from_this()](beast::error_code error, size_t n) {
            if (error) {
                self->helperOutputEnded();
                return;
            }
            self->reader_.feed(std::span<const uint8_t>(self->outChunk_.data(), n));
            while (auto record = self->reader_.nextWhole())
                self->onRecord(std::move(*record));
            if (const auto& problem = self->reader_.problem()) {
                self->shutdown(1, "the helper sent a broken record at byte " +
                                      std::to_string(problem->offset) + ": " + problem->message);
                beast::error_code ignored;
                self->helperOut_.close(ignored);
                self->outputOpen_ = false;
                self->maybeFinish();
                return;
            }
            self->readHelperOutput();
        });
}

void Hub::readHelperErrors() {
    helperErr_.async_read_some(
        asio::buffer(errChunk_), [self = shared_from_this()](beast::error_code error, size_t n) {
            if (error) {
                if (!self->errLine_.empty()) self->err_ << self->errLine_ << "\n" << std::flush;
                self->errLine_.clear();
                self->errorsOpen_ = false;
                self->maybeFinish();
                return;
            }
            // Whole lines, so the helper's diagnostics never tear our own.
            self->errLine_.append(self->errChunk_.data(), n);
            auto end = self->errLine_.rfind('\n');
            if (end != std::string::npos) {
                self->err_ << std::string_view(self->errLine_).substr(0, end + 1) << std::flush;
                self->errLine_.erase(0, end + 1);
            }
            self->readHelperErrors();
        });
}

// The helper's bytes go to the pages as they came; the header, read once by the reader, only
// decides what is kept for late joiners and what counts as a key frame.
void Hub::onRecord(ScreenWire::WholeRecord record) {
    auto bytes = std::make_shared<const ScreenWire::Bytes>(std::move(record.bytes));
    const auto payload = std::span<const uint8_t>(*bytes).subspan(ScreenWire::headerSize);
    const bool key = record.kind == ScreenWire::Kind::video && (record.flags & ScreenWire::Flag::key) != 0;
    switch (record.kind) {
    case ScreenWire::Kind::screen: {
        lastScreen_ = bytes;
        auto body = nlohmann::json::parse(payload.begin(), payload.end(), nullptr, false);
        if (body.is_object() && body.contains("kbps") && body["kbps"].is_number_integer()) {
            budget_ = SendQueue::budgetFor(body["kbps"].get<int64_t>());
            // The plan's own rate, until we set one for the links.
            if (!rateAsked_)
                rate_.setPlan(
                    static_cast<int>(std::clamp<int64_t>(body["kbps"].get<int64_t>(), 0, 1'000'000)));
            for (auto& [id, page] : pages_)
                page->queue().setBudget(budget_);
        }
        break;
    }
    case ScreenWire::Kind::cursorShape:
        lastShape_ = bytes;
        break;
    case ScreenWire::Kind::cursorPosition:
        lastPosition_ = bytes;
        break;
    case ScreenWire::Kind::video:
        if (key) keyFrameAsked_.reset();
        break;
    default:
        break;
    }
    broadcast(OutRecord{bytes, record.kind, key});
    if (record.kind == ScreenWire::Kind::screen) tellShortfall(payload);
}

void Hub::noteAsk(const std::string& line) {
    // Most lines are input; only a start request changes the wish.
    if (line.find("\"start\"") == std::string::npos) return;
    auto request = ScreenRequest::parse(line);
    if (!request) return;
    if (const auto* start = request->as<ScreenRequest::Start>()) mergeAsk(asked_, start->start);
}

void Hub::tellShortfall(std::span<const uint8_t> screen) {
    auto body = nlohmann::json::parse(screen.begin(), screen.end(), nullptr, false);
    // A rate we chose for the links is not the plan falling short; pages hear of it apart.
    ScreenStart wish = asked_;
    if (rateAsked_) wish.kbps.reset();
    auto text = planShortfall(wish, body);
    // Every stream start says it again to the pages; standard error hears it once.
    if (text != shortfall_ && !text.empty()) log(text);
    shortfall_ = text;
    notice_.reset();
    if (text.empty()) return;
    notice_ = std::make_shared<const ScreenWire::Bytes>(
        ScreenWire::message({{"t", "notice"}, {"text", text}}, ScreenWire::nowMicroseconds()));
    broadcast(OutRecord::of(notice_));
}

void Hub::followLinks(Clock::time_point now) {
    if (plan_.options.fixedRate) return;
    for (const auto& [id, page] : pages_)
        rate_.observe(id, page->rateFigures(), now);
    const int before = rate_.rate();
    auto kbps = rate_.decide(now);
    if (!kbps) return;
    // A start with only the rate: the helper keeps the rest of the session's wish and starts
    // the stream again at this rate, with a key frame.
    rateAsked_ = *kbps;
    toHelper(nlohmann::json({{"t", "start"}, {"kbps", *kbps}}).dump(), nullptr, false);
    log("stream rate " + std::to_string(before) + " -> " + std::to_string(*kbps) + " kbit/s (the plan's is " +
        std::to_string(rate_.plan()) + "): " + rate_.reason());
    rateNotice_ = std::make_shared<const ScreenWire::Bytes>(ScreenWire::message(
        {{"t", "rate"}, {"kbps", *kbps}, {"plan", rate_.plan()}}, ScreenWire::nowMicroseconds()));
    broadcast(OutRecord::of(rateNotice_));
}

std::vector<std::shared_ptr<PageSession>> Hub::pagesNow() const {
    std::vector<std::shared_ptr<PageSession>> pages;
    pages.reserve(pages_.size());
    for (const auto& [id, page] : pages_)
        pages.push_back(page);
    return pages;
}

void Hub::broadcast(const OutRecord& record) {
    for (auto& page : pagesNow())
        page->enqueue(record);
}

void Hub::everySecond() {
    tick_.expires_after(1s);
    tick_.async_wait([self = shared_from_this()](beast::error_code error) {
        if (error || self->stopping_) return;
        auto now = Clock::now();
        for (auto& page : self->pagesNow()) {
            page->checkStuck(now);
            page->askDeferredKeyFrame(now);
        }
        self->followLinks(now);
        if (auto summary = self->refusals_.summary(now)) self->log(*summary);
        self->everySecond();
    });
}

void Hub::shutdown(int status, const std::string& why) {
    if (stopping_) return;
    stopping_ = true;
    status_ = status;
    if (!why.empty()) log(why);
    beast::error_code ignored;
    acceptor_.close(ignored);
    acceptPause_.cancel();
    displayFd_.close(ignored);
    signals_.cancel(ignored);
    tick_.cancel();
    duration_.cancel();
    auto pages = std::move(pages_);
    pages_.clear();
    for (auto& [id, page] : pages)
        page->close("");
    // Closing its input is how the helper is told to let go of everything and end.
    lines_.clear();
    queuedBytes_ = 0;
    helperIn_.close(ignored);
    killTimer_.expires_after(helperGrace);
    killTimer_.async_wait([self = shared_from_this()](beast::error_code error) {
        if (error || !self->helper_) return;
        self->log("the helper did not end; killing it");
        self->helper_->signal(SIGKILL);
    });
    maybeFinish();
}

void Hub::helperOutputEnded() {
    outputOpen_ = false;
    if (auto leftover = reader_.finish(); leftover && !stopping_)
        shutdown(1, "the helper's output ended inside a record: " + leftover->message);
    if (stopping_) {
        maybeFinish();
        return;
    }
    // A moment for the helper to end, so the log can say how it did.
    whenHelperEnds(Clock::now() + 2s, [self = shared_from_this()](const auto& status) {
        self->shutdown(1, "the helper ended (" +
                              (status ? status->describe() : std::string("still running")) + ")");
    });
}

void Hub::maybeFinish() {
    if (!stopping_ || outputOpen_ || errorsOpen_) return;
    // The kill timer ends a helper that does not end on its own within the grace.
    whenHelperEnds(Clock::now() + helperGrace + 2s,
                   [self = shared_from_this()](const auto& status) { self->finish(status); });
}

void Hub::whenHelperEnds(Clock::time_point deadline,
                         std::function<void(const std::optional<viewer::ExitStatus>&)> then) {
    auto status = helper_ ? helper_->poll() : std::nullopt;
    if (status || !helper_ || Clock::now() >= deadline) {
        then(status);
        return;
    }
    // A new wait replaces the one before (its handler is cancelled).
    helperEndWatch_.expires_after(10ms);
    helperEndWatch_.async_wait(
        [self = shared_from_this(), deadline, then = std::move(then)](beast::error_code error) mutable {
            if (!error) self->whenHelperEnds(deadline, std::move(then));
        });
}

void Hub::finish(const std::optional<viewer::ExitStatus>& helperStatus) {
    if (helperStatus && !helperStatus->clean() && status_ == 0) {
        log("the helper ended badly (" + helperStatus->describe() + ")");
        status_ = 1;
    }
    killTimer_.cancel();
    helperEndWatch_.cancel();
    io_.stop();
}

} // namespace

int runWebServer(const ServerPlan& plan, std::ostream& out, std::ostream& err) {
    asio::io_context io(1);
    auto hub = std::make_shared<Hub>(io, plan, out, err);
    if (!hub->start()) return 1;
    io.run();
    return hub->status();
}

} // namespace web
