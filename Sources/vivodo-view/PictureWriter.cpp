/*
 * Passes pictures from the caller to one background thread through a single waiting slot guarded
 * by a mutex. The thread takes the slot and writes the picture with the mutex released. post,
 * finish, the destructor and the thread all signal one another through the same condition
 * variable.
 */
#include "PictureWriter.hpp"

#include "PngFile.hpp"

#include <utility>

namespace viewer {

PictureWriter::PictureWriter(std::filesystem::path path, Write write)
    : path_(std::move(path)), write_(std::move(write)), thread_([this] { run(); }) {}

PictureWriter::PictureWriter(std::filesystem::path path) : PictureWriter(std::move(path), writePng) {}

PictureWriter::~PictureWriter() {
    {
        std::lock_guard guard(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    // The thread returns only once the slot is empty, so a picture posted before destruction is
    // still written.
    thread_.join();
}

void PictureWriter::post(Picture picture) {
    {
        std::lock_guard guard(mutex_);
        waiting_ = std::move(picture);
    }
    changed_.notify_all();
}

void PictureWriter::finish() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return !waiting_ && !writing_; });
}

std::optional<std::string> PictureWriter::takeProblem() {
    std::lock_guard guard(mutex_);
    return std::exchange(problem_, std::nullopt);
}

void PictureWriter::run() {
    std::unique_lock lock(mutex_);
    for (;;) {
        changed_.wait(lock, [&] { return waiting_ || stopping_; });
        if (!waiting_) return; // stopping, nothing left
        Picture picture = std::move(*waiting_);
        waiting_.reset();
        writing_ = true;
        lock.unlock();
        auto problem = write_(path_, picture);
        lock.lock();
        writing_ = false;
        // Only the first failure is kept; later ones are dropped until takeProblem clears it.
        if (problem && !problem_) problem_ = std::move(problem);
        changed_.notify_all();
    }
}

} // namespace viewer
