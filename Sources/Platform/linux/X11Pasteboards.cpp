// Pasteboards on X11: the general one is the display's CLIPBOARD selection (XClipboard), the
// selection its PRIMARY, each following the server through restarts; named ones live in
// the process, as does everything while there is no X display.

#include "Platform/Pasteboards.hpp"
#include "Platform/linux/XClipboard.hpp"

#include <chrono>
#include <mutex>

namespace platform {

namespace {

using Clock = std::chrono::steady_clock;

// How often a missing or lost server is asked for again.
constexpr auto retryPause = std::chrono::seconds(1);

// The clipboard of whichever server answers on the display now. When the server goes away
// the last clipboard keeps its text in the process; when one answers again the clipboard is
// opened there anew. The change count only ever goes up, and a new server counts as a change.
class FollowingClipboard final : public Pasteboard {
  public:
    FollowingClipboard(std::optional<std::string> displayName, std::shared_ptr<Pasteboard> fallback,
                       bool primary = false)
        : displayName_(std::move(displayName)), primary_(primary), active_(std::move(fallback)) {}

    int64_t changeCount() override {
        auto [board, offset] = current();
        return offset + board->changeCount();
    }
    // Writes look for a server at once: text the viewer sends just after a restart must
    // reach the new server, not stay behind in the process.
    int64_t clearContents() override {
        auto [board, offset] = current(true);
        return offset + board->clearContents();
    }
    bool setString(std::string_view text) override { return current(true).first->setString(text); }
    std::optional<std::string> string() override { return current().first->string(); }

  private:
    std::pair<std::shared_ptr<Pasteboard>, int64_t> current(bool now = false) {
        std::lock_guard lock(mutex_);
        bool live = clipboard_ && !clipboard_->gone();
        auto time = Clock::now();
        if (!live && (now || !lastAttempt_ || time - *lastAttempt_ >= retryPause)) {
            lastAttempt_ = time;
            if (auto fresh = x11::XClipboard::open(displayName_, primary_)) {
                int64_t seen = offset_ + active_->changeCount();
                offset_ = seen + 1 - fresh->changeCount();
                clipboard_ = fresh;
                active_ = fresh;
            }
        }
        return {active_, offset_};
    }

    std::mutex mutex_;
    const std::optional<std::string> displayName_;
    const bool primary_;
    std::shared_ptr<x11::XClipboard> clipboard_;
    std::shared_ptr<Pasteboard> active_; // the clipboard, or the process's own before there was one
    int64_t offset_ = 0;
    std::optional<Clock::time_point> lastAttempt_;
};

class X11Pasteboards final : public Pasteboards {
  public:
    explicit X11Pasteboards(std::optional<std::string> displayName)
        : displayName_(std::move(displayName)), process_(makeProcessPasteboards()) {}

    // The clipboard thread starts with the first use of the general pasteboard: a program
    // that only uses named ones never talks to the X server.
    std::shared_ptr<Pasteboard> general() override {
        std::lock_guard lock(mutex_);
        if (!general_) general_ = std::make_shared<FollowingClipboard>(displayName_, process_->general());
        return general_;
    }
    std::shared_ptr<Pasteboard> named(std::string_view name) override { return process_->named(name); }
    std::shared_ptr<Pasteboard> selection() override {
        std::lock_guard lock(mutex_);
        if (!selection_)
            selection_ =
                std::make_shared<FollowingClipboard>(displayName_, makeProcessPasteboards()->general(), true);
        return selection_;
    }

  private:
    std::mutex mutex_;
    const std::optional<std::string> displayName_;
    std::shared_ptr<Pasteboards> process_;
    std::shared_ptr<Pasteboard> general_;
    std::shared_ptr<Pasteboard> selection_;
};

} // namespace

std::shared_ptr<Pasteboards> makeLinuxPasteboards(std::optional<std::string> displayName) {
    return std::make_shared<X11Pasteboards>(std::move(displayName));
}

} // namespace platform
