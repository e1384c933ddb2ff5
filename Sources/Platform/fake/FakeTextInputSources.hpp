#pragma once
// Scriptable text input sources for tests: a list of sources, a current source (which
// may be one that is not in the list, such as an input method that has modes), and a
// record of every selection asked for.

#include "Platform/TextInputSources.hpp"

#include <mutex>

namespace platform {

class FakeTextInputSources final : public TextInputSources {
  public:
    // The installed sources; those with enabled == true make the enabled list. Handles are
    // renumbered to the list positions.
    void setSources(std::vector<TextInputSource> sources);
    // Makes listing fail (absent list) until set back.
    void setListAvailable(bool available);
    // The current source by identifier: the listed source with that identifier, or a bare
    // keyboard source carrying only that identifier when none is listed. Absent: no
    // current source.
    void setCurrent(std::optional<std::string> id);
    void setCurrentSource(std::optional<TextInputSource> source);
    // Overrides what currentASCIICapableKeyboardInputSource answers; by default it is the
    // current source when that one is ASCII-capable, otherwise the first enabled
    // ASCII-capable source in the list.
    void setASCIICapableOverride(std::optional<TextInputSource> source);
    // The status the next selections return; a non-zero status leaves the current source.
    void setSelectStatus(std::int32_t status);

    // Every source selectInputSource was called with, in order, whatever it returned.
    std::vector<TextInputSource> selections() const;
    std::optional<TextInputSource> current() const;

    std::optional<std::vector<TextInputSource>> inputSourceList(std::optional<std::string_view> category,
                                                                bool includeAllInstalled) override;
    std::optional<TextInputSource> currentKeyboardInputSource() override;
    std::optional<TextInputSource> currentASCIICapableKeyboardInputSource() override;
    std::int32_t selectInputSource(const TextInputSource& source) override;

  private:
    mutable std::mutex mutex_;
    std::vector<TextInputSource> sources_;
    bool listAvailable_ = true;
    std::optional<TextInputSource> current_;
    std::optional<TextInputSource> asciiOverride_;
    bool hasASCIIOverride_ = false;
    std::int32_t selectStatus_ = noErr;
    std::vector<TextInputSource> selections_;
};

} // namespace platform
