/*
 * Holds the scripted sources, the current source, an optional ASCII-capable override and a select
 * status, all under one mutex. Listing filters the stored sources by category and by enabled flag.
 * Selecting records the request and makes the source current only on success. The ASCII-capable
 * query tries the override first, then the current source, then the first enabled ASCII-capable
 * listed source.
 */
#include "Platform/fake/FakeTextInputSources.hpp"

#include <algorithm>

namespace platform {

void FakeTextInputSources::setSources(std::vector<TextInputSource> sources) {
    std::lock_guard lock(mutex_);
    // Handles are overwritten with list positions, so any handles the caller set are lost.
    for (std::size_t i = 0; i < sources.size(); ++i)
        sources[i].handle = i;
    sources_ = std::move(sources);
}

void FakeTextInputSources::setListAvailable(bool available) {
    std::lock_guard lock(mutex_);
    listAvailable_ = available;
}

void FakeTextInputSources::setCurrent(std::optional<std::string> id) {
    std::lock_guard lock(mutex_);
    if (!id) {
        current_.reset();
        return;
    }
    auto listed = std::find_if(sources_.begin(), sources_.end(), [&](const auto& s) { return s.id == id; });
    if (listed != sources_.end()) {
        current_ = *listed;
        return;
    }
    TextInputSource bare;
    // The bare source gets handle n for a list of n sources, one past the last position, so it
    // shares no listed source's handle.
    bare.handle = sources_.size();
    bare.id = std::move(id);
    bare.category = std::string(inputSourceCategory::keyboardInputSource);
    current_ = std::move(bare);
}

void FakeTextInputSources::setCurrentSource(std::optional<TextInputSource> source) {
    std::lock_guard lock(mutex_);
    current_ = std::move(source);
}

void FakeTextInputSources::setASCIICapableOverride(std::optional<TextInputSource> source) {
    std::lock_guard lock(mutex_);
    asciiOverride_ = std::move(source);
    // The flag is kept apart from the optional, so an override of absent still answers absent
    // instead of falling back.
    hasASCIIOverride_ = true;
}

void FakeTextInputSources::setSelectStatus(std::int32_t status) {
    std::lock_guard lock(mutex_);
    selectStatus_ = status;
}

std::vector<TextInputSource> FakeTextInputSources::selections() const {
    std::lock_guard lock(mutex_);
    return selections_;
}

std::optional<TextInputSource> FakeTextInputSources::current() const {
    std::lock_guard lock(mutex_);
    return current_;
}

std::optional<std::vector<TextInputSource>>
FakeTextInputSources::inputSourceList(std::optional<std::string_view> category, bool includeAllInstalled) {
    std::lock_guard lock(mutex_);
    if (!listAvailable_) return std::nullopt;
    std::vector<TextInputSource> result;
    for (const auto& source : sources_) {
        if (category && source.category != category) continue;
        // A source with no enabled value counts as disabled.
        if (!includeAllInstalled && !source.enabled.value_or(false)) continue;
        result.push_back(source);
    }
    return result;
}

std::optional<TextInputSource> FakeTextInputSources::currentKeyboardInputSource() {
    std::lock_guard lock(mutex_);
    return current_;
}

std::optional<TextInputSource> FakeTextInputSources::currentASCIICapableKeyboardInputSource() {
    std::lock_guard lock(mutex_);
    if (hasASCIIOverride_) return asciiOverride_;
    if (current_ && current_->asciiCapable.value_or(false)) return current_;
    for (const auto& source : sources_) {
        if (source.enabled.value_or(false) && source.asciiCapable.value_or(false)) return source;
    }
    return std::nullopt;
}

std::int32_t FakeTextInputSources::selectInputSource(const TextInputSource& source) {
    std::lock_guard lock(mutex_);
    selections_.push_back(source);
    // The selection is recorded before the status is checked, so failed selections also appear in
    // selections().
    if (selectStatus_ != noErr) return selectStatus_;
    current_ = source;
    return noErr;
}

} // namespace platform
