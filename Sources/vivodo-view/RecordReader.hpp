#pragma once
// Cuts the helper's output into records as bytes arrive from the pipe. The header is
// judged as soon as it is complete, so an unknown kind or an impossible length stops the
// session at once instead of waiting for bytes that will never make sense.

#include "WireRecord.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>

namespace viewer {

struct RecordProblem {
    std::string message;
    uint64_t offset = 0; // where the record starts in the stream
};

// Nothing yet (more bytes needed), a record, or the problem that ends reading.
using ReadResult = std::variant<std::monostate, WireRecord, RecordProblem>;

class RecordReader {
  public:
    // The largest payload a kind may claim. A key frame of a 4K picture at the highest
    // bit rate stays far below the video limit; cursor images are at most 256 x 256.
    static uint64_t maxPayload(ScreenWire::Kind kind);

    void feed(std::span<const uint8_t> bytes);

    // Once a problem is returned the reader keeps returning it: the stream cannot be
    // resynchronised after a bad header.
    ReadResult next();

    // The output has ended: a problem when part of a record is left over.
    std::optional<RecordProblem> finish() const;

    uint64_t consumed() const { return consumed_; }

  private:
    std::vector<uint8_t> buffer_;
    size_t start_ = 0;      // first unread byte in buffer_
    uint64_t consumed_ = 0; // stream offset of buffer_[start_]
    std::optional<RecordProblem> problem_;
};

} // namespace viewer
