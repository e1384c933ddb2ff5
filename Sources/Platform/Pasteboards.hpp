#pragma once
// Pasteboards holding text: the user's general one, or a private one found by name.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

class Pasteboard {
  public:
    virtual ~Pasteboard() = default;
    // Goes up whenever the pasteboard's contents change, whoever changed them.
    virtual int64_t changeCount() = 0;
    // Empties the pasteboard and takes ownership of it; returns the new change count.
    virtual int64_t clearContents() = 0;
    // Puts UTF-8 text on the pasteboard; false when it was not taken.
    virtual bool setString(std::string_view text) = 0;
    // The text on the pasteboard, as UTF-8; absent when it holds no text (an image, files).
    virtual std::optional<std::string> string() = 0;
};

class Pasteboards {
  public:
    virtual ~Pasteboards() = default;
    // The user's clipboard.
    virtual std::shared_ptr<Pasteboard> general() = 0;
    // A pasteboard of the given name, private to whoever knows the name; created on first use.
    virtual std::shared_ptr<Pasteboard> named(std::string_view name) = 0;
    // The text selected of the moment, where the desktop keeps one apart from the clipboard
    // (X's PRIMARY selection: what a middle click pastes); absent where it does not.
    virtual std::shared_ptr<Pasteboard> selection() { return nullptr; }
};

// A desktop's clipboard reached through a connection that counts the copies others make:
// our own text is answered from memory for as long as nobody else took the clipboard.
class ClaimedClipboard : public Pasteboard {
  public:
    int64_t changeCount() final;
    int64_t clearContents() final;
    bool setString(std::string_view text) final;
    std::optional<std::string> string() final;

  protected:
    // How many times someone else took the clipboard so far.
    virtual int64_t foreignChanges() = 0;
    // Takes the clipboard with `text`.
    virtual void offer(const std::string& text) = 0;
    // Whatever the clipboard holds now, whoever put it there.
    virtual std::optional<std::string> read() = 0;

  private:
    std::mutex mutex_;
    int64_t ours_ = 0;
    std::optional<int64_t> ownedAt_; // foreign changes seen when we last took the clipboard
    std::optional<std::string> text_;
};

// Pasteboards whose general one is `clipboard`; named pasteboards live in the process.
std::shared_ptr<Pasteboards> withClipboard(std::shared_ptr<Pasteboard> clipboard);

// Pasteboards that live in this process only, the general one included: nothing outside
// the process sees or changes them. What test mode runs on, and where the Linux backend
// keeps its named pasteboards.
std::shared_ptr<Pasteboards> makeProcessPasteboards();

// The same pasteboards, except that the general one is the clipboard and the selection as
// one: a copy on either counts as a change and is what the text is; text put on it goes on
// both. Where there is no selection, the very same pasteboards.
std::shared_ptr<Pasteboards> withSelectionMirrored(std::shared_ptr<Pasteboards> pasteboards);

// The CLIPBOARD selection of the X display `displayName` (absent: $DISPLAY); named
// pasteboards live in the process, and so does the general one when there is no display.
// The selection is the display's PRIMARY, following the server in the same way.
std::shared_ptr<Pasteboards> makeLinuxPasteboards(std::optional<std::string> displayName = std::nullopt);

} // namespace platform
