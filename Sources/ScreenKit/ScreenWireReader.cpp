/*
 * Keeps fed bytes in one buffer with an index of the first unread byte. ready judges the header
 * there, and next or nextWhole copy the record out and advance that index and the stream offset
 * together. finish describes how the stream ended. Once a problem is set, it stays set and reading
 * stops.
 */
#include "ScreenKit/ScreenWireReader.hpp"

namespace screenkit {

namespace ScreenWire {

namespace {

// Assembles little-endian bytes; for example, 10 00 00 00 gives 16.
template <class T> T readLE(const uint8_t* bytes) {
    uint64_t value = 0;
    for (size_t i = 0; i < sizeof(T); ++i)
        value |= uint64_t(bytes[i]) << (8 * i);
    return static_cast<T>(value);
}

} // namespace

// The cursorShape limit is its four 16-bit fields plus 256 x 256 RGBA pixels: 8 + 262144 = 262152
// bytes.
uint64_t Reader::maxPayload(Kind kind) {
    switch (kind) {
    case Kind::video:
        return 64u << 20;
    case Kind::cursorShape:
        return 8 + 256 * 256 * 4;
    case Kind::cursorPosition:
        return 8;
    case Kind::screen:
        return 1u << 20;
    case Kind::message:
        return 64u << 20; // clipboard text can be long
    }
    return 0;
}

void Reader::feed(std::span<const uint8_t> bytes) {
    if (problem_) return;
    // Drop what has been read before growing, so a long session does not keep its history.
    if (start_ > 0 && start_ >= buffer_.size() / 2) {
        buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(start_));
        start_ = 0;
    }
    buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
}

std::optional<Reader::Header> Reader::ready() {
    if (problem_) return std::nullopt;
    const size_t available = buffer_.size() - start_;
    if (available < headerSize) return std::nullopt;
    const uint8_t* header = buffer_.data() + start_;
    auto kind = kindFromRaw(header[0]);
    if (!kind) {
        // consumed_ is the stream offset of buffer_[start_], so it marks where the bad record
        // begins.
        problem_ = ReadProblem{"unknown record kind " + std::to_string(header[0]), consumed_};
        return std::nullopt;
    }
    // The length sits after kind (byte 0), flags (byte 1) and the 8-byte timestamp (bytes 2 to 9).
    const uint32_t length = readLE<uint32_t>(header + 10);
    // The claimed length is checked before any payload is awaited, so an impossible length fails
    // at once.
    if (length > maxPayload(*kind)) {
        problem_ = ReadProblem{std::string(kindName(*kind)) + " record claims " + std::to_string(length) +
                                   " payload bytes (at most " + std::to_string(maxPayload(*kind)) + ")",
                               consumed_};
        return std::nullopt;
    }
    // Too few payload bytes is not a problem yet; the caller feeds more.
    if (available < headerSize + length) return std::nullopt;
    return Header{*kind, header[1], readLE<uint64_t>(header + 2), length};
}

std::optional<Record> Reader::next() {
    auto header = ready();
    if (!header) return std::nullopt;
    const uint8_t* payload = buffer_.data() + start_ + headerSize;
    Record record{header->kind, header->flags, header->timestamp, Bytes(payload, payload + header->length)};
    // start_ and consumed_ advance by the same amount, keeping consumed_ equal to the stream
    // offset of buffer_[start_].
    start_ += headerSize + header->length;
    consumed_ += headerSize + header->length;
    return record;
}

std::optional<WholeRecord> Reader::nextWhole() {
    auto header = ready();
    if (!header) return std::nullopt;
    const size_t size = headerSize + header->length;
    const uint8_t* begin = buffer_.data() + start_;
    WholeRecord record{header->kind, header->flags, header->timestamp, Bytes(begin, begin + size)};
    start_ += size;
    consumed_ += size;
    return record;
}

std::optional<ReadProblem> Reader::finish() const {
    if (problem_) return problem_;
    const size_t left = buffer_.size() - start_;
    if (left == 0) return std::nullopt;
    if (left < headerSize)
        return ReadProblem{"output ended inside a record header (" + std::to_string(left) + " of " +
                               std::to_string(headerSize) + " bytes)",
                           consumed_};
    // The header is whole but the payload is short. With 20 bytes left and a claimed length of
    // 100, the message reads "6 of 100 bytes".
    const uint32_t length = readLE<uint32_t>(buffer_.data() + start_ + 10);
    return ReadProblem{"output ended inside a record payload (" + std::to_string(left - headerSize) + " of " +
                           std::to_string(length) + " bytes)",
                       consumed_};
}

} // namespace ScreenWire

} // namespace screenkit
