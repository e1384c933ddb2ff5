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

} // namespace

std::shared_ptr<Pasteboards> makeProcessPasteboards() { return std::make_shared<ProcessPasteboards>(); }

} // namespace platform
