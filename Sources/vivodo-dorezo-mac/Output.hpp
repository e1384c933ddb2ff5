#pragma once
// The one writer of the helper's standard output. Several threads send records; the lock
// keeps each record whole on the pipe. After the first failed write every later record is
// dropped: the parent has gone, and the helper carries on until its input ends.

#include "ScreenKit/ScreenWire.hpp"

#include <memory>
#include <mutex>
#include <string_view>

class Output {
public:
    // Records go to `fd`, diagnostics to `errorFd`; the process's own by default.
    explicit Output(int fd = 1, int errorFd = 2);

    void send(const ScreenWire::Bytes& record);
    // A message record stamped now; false when it was dropped.
    bool message(const nlohmann::json& map);
    // The text as one line on standard error, and an "error" message to the parent.
    void error(std::string_view text);
    // One diagnostic line on standard error, written in one call so lines from different
    // threads never mix.
    void diagnostic(std::string_view line);

    bool broken() const;

private:
    bool write(const ScreenWire::Bytes& record);

    mutable std::mutex lock_;
    int fd_;
    int errorFd_;
    bool broken_ = false;
};

// Writes `bytes` completely to `fd`, retrying short writes and interruptions.
bool writeAll(int fd, const void* bytes, size_t size);
