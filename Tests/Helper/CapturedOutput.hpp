#pragma once
// An Output that writes into two in-memory files, read back as records and as the text of
// standard error. Memory files, not pipes, so a large record never blocks the writer.

#include "Output.hpp"

#include "ScreenKit/ScreenWireReader.hpp"

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

namespace helpertest {

struct Record {
    screenkit::ScreenWire::Kind kind;
    uint8_t flags = 0;
    std::string payload;
};

struct CapturedOutput {
    int out = memfd_create("out", MFD_CLOEXEC);
    int err = memfd_create("err", MFD_CLOEXEC);
    // The helper may hold the output beyond this object; its writer threads write to these
    // descriptors until it is gone, so they are closed with it and not before.
    std::shared_ptr<helper::Output> output{new helper::Output(out, err),
                                           [out = out, err = err](helper::Output* gone) {
                                               delete gone;
                                               ::close(out);
                                               ::close(err);
                                           }};

    CapturedOutput() = default;
    CapturedOutput(const CapturedOutput&) = delete;
    CapturedOutput& operator=(const CapturedOutput&) = delete;

    static std::string contents(int fd) {
        std::string all;
        char buffer[65536];
        ssize_t n;
        off_t offset = 0;
        while ((n = ::pread(fd, buffer, sizeof buffer, offset)) > 0) {
            all.append(buffer, size_t(n));
            offset += n;
        }
        return all;
    }

    std::vector<Record> records() const {
        // Records are written on the output's own thread; everything sent so far first.
        EXPECT_TRUE(output->flush());
        const std::string bytes = contents(out);
        screenkit::ScreenWire::Reader reader;
        reader.feed({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()});
        std::vector<Record> result;
        while (auto record = reader.next())
            result.push_back(
                {record->kind, record->flags, std::string(record->payload.begin(), record->payload.end())});
        auto problem = reader.finish();
        EXPECT_FALSE(problem) << problem->message;
        return result;
    }

    // The bodies of the message records.
    std::vector<nlohmann::json> messages() const {
        std::vector<nlohmann::json> result;
        for (const auto& record : records())
            if (record.kind == screenkit::ScreenWire::Kind::message)
                result.push_back(nlohmann::json::parse(record.payload));
        return result;
    }

    std::string errors() const {
        // Diagnostic lines too are written on a thread of their own.
        EXPECT_TRUE(output->flush());
        return contents(err);
    }
};

} // namespace helpertest
