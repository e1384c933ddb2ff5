#pragma once
// The reading side of the record envelope: cuts a byte stream into whole records as the
// bytes arrive, in pieces of any size. The header is judged as soon as it is complete, so
// an unknown kind or an impossible length stops reading at once instead of waiting for
// bytes that will never make sense.
//
//     ScreenWire::Reader reader;
//     reader.feed(bytesFromThePipe);
//     while (auto record = reader.next()) use(*record);
//     if (auto problem = reader.problem()) stop(problem->message);
//     ...
//     if (auto problem = reader.finish()) stop(problem->message); // at the end of the stream

#include "ScreenKit/ScreenWire.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace screenkit {

namespace ScreenWire {

struct Record {
    Kind kind = Kind::message;
    uint8_t flags = 0;
    uint64_t timestamp = 0; // microseconds since the Unix epoch
    Bytes payload;
};

// A record as it stood in the stream, header included, for a reader that passes records on
// unchanged: the header is read once, and the bytes are the ones that came.
struct WholeRecord {
    Kind kind = Kind::message;
    uint8_t flags = 0;
    uint64_t timestamp = 0;
    Bytes bytes; // header and payload

    std::span<const uint8_t> payload() const {
        return std::span<const uint8_t>(bytes).subspan(std::min(bytes.size(), headerSize));
    }
};

struct ReadProblem {
    std::string message;
    uint64_t offset = 0; // where the broken record starts in the stream
};

// The kind's name as logs and problem texts write it.
constexpr std::string_view kindName(Kind kind) {
    switch (kind) {
    case Kind::video:
        return "video";
    case Kind::cursorShape:
        return "cursorShape";
    case Kind::screen:
        return "screen";
    case Kind::cursorPosition:
        return "cursorPosition";
    case Kind::message:
        return "message";
    }
    return "unknown";
}

class Reader {
  public:
    // The largest payload a kind may claim. A key frame of a 4K picture at the highest
    // bit rate stays far below the video limit; cursor images are at most 256 x 256.
    static uint64_t maxPayload(Kind kind);

    // Bytes after a problem are ignored: the stream cannot be resynchronised.
    void feed(std::span<const uint8_t> bytes);

    // The next whole record; nothing when more bytes are needed or the stream is broken.
    std::optional<Record> next();
    // The same, keeping the record's bytes as they came.
    std::optional<WholeRecord> nextWhole();

    // Why the stream is broken, once a header made no sense. It stays set.
    const std::optional<ReadProblem>& problem() const { return problem_; }

    // For the end of the stream: the problem, or a record cut short, or nothing when the
    // stream ended cleanly between records.
    std::optional<ReadProblem> finish() const;

    // Stream offset just past the last record returned.
    uint64_t consumed() const { return consumed_; }
    // Bytes fed and not yet returned as records.
    size_t buffered() const { return buffer_.size() - start_; }

  private:
    // The header of the next record once all of it is buffered; sets the problem when the
    // header makes no sense.
    struct Header {
        Kind kind;
        uint8_t flags;
        uint64_t timestamp;
        uint32_t length;
    };
    std::optional<Header> ready();

    Bytes buffer_;
    size_t start_ = 0;      // first unread byte in buffer_
    uint64_t consumed_ = 0; // stream offset of buffer_[start_]
    std::optional<ReadProblem> problem_;
};

} // namespace ScreenWire

} // namespace screenkit
