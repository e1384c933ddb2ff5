/*
 * Pasteboards in memory: the general one exists from the start, and each named one is made on
 * first request and kept, so a name returns the same board for the whole life of the set. Only the
 * local user's copies and clearContents change a board's count.
 */
#include "Platform/fake/FakePasteboards.hpp"

namespace platform {

int64_t FakePasteboard::changeCount() {
    std::lock_guard guard(lock_);
    return changeCount_;
}

int64_t FakePasteboard::clearContents() {
    std::lock_guard guard(lock_);
    text_.reset();
    // The count moves here but not in setString, so the helper's clear then set raises it by one:
    // after copyText it is 1, clearContents returns 2, setString leaves it at 2 and writes becomes
    // 1.
    return ++changeCount_;
}

bool FakePasteboard::setString(std::string_view text) {
    std::lock_guard guard(lock_);
    text_ = std::string(text);
    ++writes_;
    return true;
}

std::optional<std::string> FakePasteboard::string() {
    std::lock_guard guard(lock_);
    return text_;
}

void FakePasteboard::copyText(std::string text) {
    std::lock_guard guard(lock_);
    text_ = std::move(text);
    ++changeCount_;
}

void FakePasteboard::copyNonText() {
    std::lock_guard guard(lock_);
    text_.reset();
    ++changeCount_;
}

int FakePasteboard::writes() {
    std::lock_guard guard(lock_);
    return writes_;
}

std::shared_ptr<Pasteboard> FakePasteboards::general() { return fakeGeneral(); }

std::shared_ptr<Pasteboard> FakePasteboards::named(std::string_view name) { return fakeNamed(name); }

std::shared_ptr<FakePasteboard> FakePasteboards::fakeGeneral() {
    std::lock_guard guard(lock_);
    return general_;
}

std::shared_ptr<FakePasteboard> FakePasteboards::fakeNamed(std::string_view name) {
    std::lock_guard guard(lock_);
    // The transparent comparator lets the lookup take the string_view without building a string.
    auto found = named_.find(name);
    if (found != named_.end()) return found->second;
    return named_.emplace(std::string(name), std::make_shared<FakePasteboard>()).first->second;
}

std::vector<std::string> FakePasteboards::names() {
    std::lock_guard guard(lock_);
    std::vector<std::string> result;
    // The names come in the map's sorted order, not the order they were asked for.
    for (const auto& [name, board] : named_)
        result.push_back(name);
    return result;
}

} // namespace platform
