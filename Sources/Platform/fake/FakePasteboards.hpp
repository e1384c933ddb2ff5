#pragma once
// Pasteboards in memory. The test plays the local user (copying text or something that is
// not text) and reads what the helper wrote.

#include "Platform/Pasteboards.hpp"

#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace platform {

class FakePasteboard : public Pasteboard {
  public:
    int64_t changeCount() override;
    int64_t clearContents() override;
    bool setString(std::string_view text) override;
    std::optional<std::string> string() override;

    // The local user copies text, or something that is not text; each copy changes the count.
    void copyText(std::string text);
    void copyNonText();
    // How many times the helper put text on it.
    int writes();

  private:
    std::mutex lock_;
    int64_t changeCount_ = 0;
    std::optional<std::string> text_;
    int writes_ = 0;
};

class FakePasteboards : public Pasteboards {
  public:
    std::shared_ptr<Pasteboard> general() override;
    std::shared_ptr<Pasteboard> named(std::string_view name) override;

    std::shared_ptr<FakePasteboard> fakeGeneral();
    std::shared_ptr<FakePasteboard> fakeNamed(std::string_view name);
    // The names asked for so far.
    std::vector<std::string> names();

  private:
    std::mutex lock_;
    std::shared_ptr<FakePasteboard> general_ = std::make_shared<FakePasteboard>();
    std::map<std::string, std::shared_ptr<FakePasteboard>, std::less<>> named_;
};

} // namespace platform
