#include "ClipboardWatch.hpp"

namespace helper {

ClipboardWatch::ClipboardWatch(std::shared_ptr<Output> output,
                               std::shared_ptr<platform::Pasteboards> pasteboards)
    : output_(std::move(output)), board_(pasteboards ? pasteboards->general() : nullptr) {
    if (board_) seen_ = board_->changeCount();
}

void ClipboardWatch::poll() {
    if (!board_ || board_->changeCount() == seen_) return;
    seen_ = board_->changeCount();
    auto text = board_->string();
    // Empty or oversized text is let go: it is not looked at again until the next change.
    if (!text || text->empty() || text->size() > limit) return;
    if (output_) output_->message({{"t", "clipboard"}, {"text", *text}});
}

void ClipboardWatch::set(std::string_view text) {
    if (text.size() > limit) {
        if (output_) output_->error("글이 너무 길어요 (1 MB까지)");
        return;
    }
    if (!board_) return;
    board_->clearContents();
    board_->setString(text);
    seen_ = board_->changeCount();
}

} // namespace helper
