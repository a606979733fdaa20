// A file handle for the transfer's tests whose reads and writes fail on
// purpose once armed.
#pragma once

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include "sync/fs/handles/file_handle.h"

namespace torrenttest {

// A file handle on a real file whose positional reads and writes fail once
// armed: with `error` after moving `keep` bytes (error 0 with some bytes
// kept: a short transfer that names no cause).
class FailingHandle : public FileHandle {
public:
    using FileHandle::FileHandle;

    void Arm(int32_t fail_with, uint32_t keep_bytes = 0) {
        armed = true;
        error = fail_with;
        keep = keep_bytes;
    }
    uint32_t ReadAt(void* buffer, uint32_t length, uint64_t offset, IoStatus* status) override {
        if (!armed) return FileHandle::ReadAt(buffer, length, offset, status);
        const uint32_t count =
            keep ? FileHandle::ReadAt(buffer, std::min(length, keep), offset, status) : 0;
        return Failed(count, status);
    }
    uint32_t WriteAt(const void* data, uint32_t length, uint64_t offset,
                     IoStatus* status) override {
        if (!armed) return FileHandle::WriteAt(data, length, offset, status);
        const uint32_t count =
            keep ? FileHandle::WriteAt(data, std::min(length, keep), offset, status) : 0;
        return Failed(count, status);
    }

    // Answers as a file system without holes does, so that zeros are written.
    bool MakeHole(uint64_t offset, uint64_t length, uint64_t size, int32_t* error_out) override {
        if (!keeps_holes) return Report(ENOTSUP, error_out);
        return FileHandle::MakeHole(offset, length, size, error_out);
    }

    bool armed = false;
    bool keeps_holes = true;
    int32_t error = 0;
    uint32_t keep = 0;

private:
    uint32_t Failed(uint32_t count, IoStatus* status) {
        Report(error, nullptr);
        if (status) *status = IoStatus{error, count};
        return count;
    }
};

}  // namespace torrenttest
