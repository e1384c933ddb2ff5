/*
 * Implements pasteboards kept in process memory, a wrapper that folds a selection into the general
 * pasteboard, and the bookkeeping of ClaimedClipboard that answers a backend's own text without
 * asking the desktop. ProcessPasteboards shares one general pasteboard and creates named ones on
 * first use. withClipboard pairs a backend's clipboard with process-local named pasteboards.
 * MirroringPasteboards builds one MirroredPasteboard over another set's general and selection
 * pasteboards, and that pasteboard follows both change counts to decide whose text to return.
 */
#include "Platform/Pasteboards.hpp"
#include "Platform/ThreadSafety.hpp"

#include <map>

namespace platform {

namespace {

class ProcessPasteboard : public Pasteboard {
  public:
    int64_t changeCount() override {
        MutexLock guard(lock_);
        return changeCount_;
    }
    int64_t clearContents() override {
        MutexLock guard(lock_);
        text_.reset();
        return ++changeCount_;
    }
    // The count moves only in clearContents, so a writer that wants its change seen clears before
    // it sets.
    bool setString(std::string_view text) override {
        MutexLock guard(lock_);
        text_ = std::string(text);
        return true;
    }
    std::optional<std::string> string() override {
        MutexLock guard(lock_);
        return text_;
    }

  private:
    Mutex lock_;
    int64_t changeCount_ GUARDED_BY(lock_) = 0;
    std::optional<std::string> text_ GUARDED_BY(lock_);
};

class ProcessPasteboards : public Pasteboards {
  public:
    std::shared_ptr<Pasteboard> general() override { return general_; }
    // The std::less<> comparator lets find take the string_view directly, so a std::string key is
    // built only for a new name. The lock makes two first uses of the same name share one
    // pasteboard.
    std::shared_ptr<Pasteboard> named(std::string_view name) override {
        MutexLock guard(lock_);
        auto found = named_.find(name);
        if (found != named_.end()) return found->second;
        return named_.emplace(std::string(name), std::make_shared<ProcessPasteboard>()).first->second;
    }

  private:
    Mutex lock_;
    const std::shared_ptr<Pasteboard> general_ = std::make_shared<ProcessPasteboard>();
    std::map<std::string, std::shared_ptr<Pasteboard>, std::less<>> named_ GUARDED_BY(lock_);
};

// The clipboard and the selection as one pasteboard. The text is that of whichever was seen
// changing last (the clipboard when both were), since that is what the user just copied.
class MirroredPasteboard : public Pasteboard {
  public:
    MirroredPasteboard(std::shared_ptr<Pasteboard> clipboard, std::shared_ptr<Pasteboard> selection)
        : clipboard_(std::move(clipboard)), selection_(std::move(selection)) {}

    int64_t changeCount() override {
        std::lock_guard guard(lock_);
        return look();
    }
    int64_t clearContents() override {
        std::lock_guard guard(lock_);
        selection_->clearContents();
        clipboard_->clearContents();
        latest_ = clipboard_;
        return look();
    }
    bool setString(std::string_view text) override {
        std::lock_guard guard(lock_);
        bool selected = selection_->setString(text);
        // The selection's result is taken first so that && cannot skip either call. The answer is
        // true only when both pasteboards took the text.
        return clipboard_->setString(text) && selected;
    }
    std::optional<std::string> string() override {
        std::shared_ptr<Pasteboard> latest;
        {
            std::lock_guard guard(lock_);
            look();
            latest = latest_;
        }
        // The read runs outside the lock, on a pointer copy that keeps the chosen pasteboard
        // alive, so a slow read does not block other callers.
        return latest->string();
    }

  private:
    // Both counts only go up, so their sum does too.
    int64_t look() {
        // Each call records the counts it saw, so a change is noticed only once. The selection is
        // checked before the clipboard, so the clipboard wins when both moved. Example: if the
        // seen counts were clipboard 3 and selection 7 and they are now 4 and 7, latest_ becomes
        // the clipboard and the answer is 11.
        int64_t clipboard = clipboard_->changeCount(), selection = selection_->changeCount();
        if (selection != selectionSeen_) latest_ = selection_;
        if (clipboard != clipboardSeen_) latest_ = clipboard_;
        clipboardSeen_ = clipboard;
        selectionSeen_ = selection;
        return clipboard + selection;
    }

    std::mutex lock_;
    const std::shared_ptr<Pasteboard> clipboard_, selection_;
    std::shared_ptr<Pasteboard> latest_ = clipboard_;
    // Members initialize in declaration order, so clipboard_ and selection_ are set before these
    // initializers read them. Starting from the current counts means a copy made before
    // construction is not taken as a change.
    int64_t clipboardSeen_ = clipboard_->changeCount(), selectionSeen_ = selection_->changeCount();
};

class MirroringPasteboards : public Pasteboards {
  public:
    explicit MirroringPasteboards(std::shared_ptr<Pasteboards> inner) : inner_(std::move(inner)) {}

    std::shared_ptr<Pasteboard> general() override {
        std::lock_guard guard(lock_);
        if (!general_) {
            auto clipboard = inner_->general();
            auto selection = inner_->selection();
            // Built once and then cached. Without a selection, the inner clipboard is returned as
            // it is. A null clipboard leaves general_ null, so the next call tries again.
            general_ = clipboard && selection ? std::make_shared<MirroredPasteboard>(clipboard, selection)
                                              : clipboard;
        }
        return general_;
    }
    std::shared_ptr<Pasteboard> named(std::string_view name) override { return inner_->named(name); }
    std::shared_ptr<Pasteboard> selection() override { return inner_->selection(); }

  private:
    std::mutex lock_;
    const std::shared_ptr<Pasteboards> inner_;
    std::shared_ptr<Pasteboard> general_;
};

} // namespace

std::shared_ptr<Pasteboards> withSelectionMirrored(std::shared_ptr<Pasteboards> pasteboards) {
    if (!pasteboards) return nullptr;
    return std::make_shared<MirroringPasteboards>(std::move(pasteboards));
}

std::shared_ptr<Pasteboards> makeProcessPasteboards() { return std::make_shared<ProcessPasteboards>(); }

int64_t ClaimedClipboard::changeCount() {
    std::lock_guard lock(mutex_);
    return foreignChanges() + ours_;
}

// Counts our own clear as a change and remembers the foreign count at the moment we took the
// clipboard. Example: with foreign 5 and ours 2, changeCount was 7, and this call returns 8.
int64_t ClaimedClipboard::clearContents() {
    std::lock_guard lock(mutex_);
    ++ours_;
    text_.reset();
    ownedAt_ = foreignChanges();
    return *ownedAt_ + ours_;
}

bool ClaimedClipboard::setString(std::string_view text) {
    std::lock_guard lock(mutex_);
    text_ = std::string(text);
    ownedAt_ = foreignChanges();
    offer(*text_);
    return true;
}

std::optional<std::string> ClaimedClipboard::string() {
    {
        std::lock_guard lock(mutex_);
        // Memory answers only while no foreign change has happened since we took the clipboard;
        // right after a clear, that answer is absent text. Otherwise read runs outside the lock.
        if (ownedAt_ && *ownedAt_ == foreignChanges()) return text_;
    }
    return read();
}

namespace {

class ClipboardPasteboards final : public Pasteboards {
  public:
    explicit ClipboardPasteboards(std::shared_ptr<Pasteboard> clipboard)
        : general_(std::move(clipboard)), process_(makeProcessPasteboards()) {}
    std::shared_ptr<Pasteboard> general() override { return general_; }
    std::shared_ptr<Pasteboard> named(std::string_view name) override { return process_->named(name); }

  private:
    std::shared_ptr<Pasteboard> general_;
    std::shared_ptr<Pasteboards> process_;
};

} // namespace

std::shared_ptr<Pasteboards> withClipboard(std::shared_ptr<Pasteboard> clipboard) {
    return std::make_shared<ClipboardPasteboards>(std::move(clipboard));
}

} // namespace platform
