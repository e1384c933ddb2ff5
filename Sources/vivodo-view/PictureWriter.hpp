#pragma once
// Writes the latest picture to one file on a thread of its own, so the session keeps
// reading the helper's pipes while a picture is compressed (a 1080p PNG takes long enough
// to back the helper up). Only the newest picture waits: one handed over while an older
// one is still waiting replaces it.

#include "Picture.hpp"

#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace viewer {

class PictureWriter {
  public:
    // Absent on success, otherwise why it failed.
    using Write = std::function<std::optional<std::string>(const std::filesystem::path&, const Picture&)>;

    explicit PictureWriter(std::filesystem::path path, Write write);
    explicit PictureWriter(std::filesystem::path path);
    // Writes the picture still waiting, then ends the thread.
    ~PictureWriter();
    PictureWriter(const PictureWriter&) = delete;
    PictureWriter& operator=(const PictureWriter&) = delete;

    // Returns at once.
    void post(Picture picture);
    // Waits until every picture handed over so far is written.
    void finish();
    // The first failure not yet taken, if any.
    std::optional<std::string> takeProblem();

  private:
    void run();

    const std::filesystem::path path_;
    const Write write_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::optional<Picture> waiting_;
    bool writing_ = false;
    bool stopping_ = false;
    std::optional<std::string> problem_;
    std::thread thread_;
};

} // namespace viewer
