// The developer's diagnostics log: lines of text in a ring inside a buffer
// the caller gives, readable from a core file or a debugger. The buffer
// starts with "BUILD_VERSION:<major>.<minor>.<build>", then three 64-bit
// fields (start time, write offset, time of the last write, in seconds since
// 1970) and the ring's bytes.
//
// Threads: one writer; the caller serialises appends.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

class DiagnosticsRing {
public:
    // False (and nothing written) when the buffer cannot hold the header.
    bool Install(char* buffer, size_t size, const std::string& version, int64_t now);
    // One line; nothing for an empty one or one longer than the ring.
    bool Append(const std::string& line, int64_t now);

    size_t capacity() const { return capacity_; }
    uint64_t write_offset() const;
    const char* data() const { return ring_; }

private:
    char* header_ = nullptr;
    char* ring_ = nullptr;
    size_t capacity_ = 0;
};
