// Tests only: the file bodies' hook (bridge/file_reply_body.h) given as a call and two limits: the
// call made after a file's first reading, before its second (where a test changes the file), the
// largest file held whole (0: every file streamed) and the least bytes of a part of a larger
// file's first reading. Used on the thread that makes the body.
#pragma once

#include <cstdint>
#include <functional>
#include <utility>

#include "bridge/file_reply_body.h"

namespace vantrel::testing {

class FileBodySeam final : public FileBodyHook {
public:
    explicit FileBodySeam(std::function<void()> between = {}, std::uint64_t hold_up_to = FILE_HELD_WHOLE_UP_TO,
                          std::uint64_t least_part = FILE_PART_LEAST)
        : between_(std::move(between)), hold_up_to_(hold_up_to), least_part_(least_part) {}

    std::uint64_t held_whole_up_to() const override { return hold_up_to_; }
    std::uint64_t least_part() const override { return least_part_; }
    void between_readings() override {
        if (between_) between_();
    }

private:
    std::function<void()> between_;
    std::uint64_t hold_up_to_;
    std::uint64_t least_part_;
};

}  // namespace vantrel::testing
