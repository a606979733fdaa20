/*
 * Writes log lines front to back into a caller's buffer and starts over at the ring's beginning
 * when a line no longer fits.
 */
#include "sync/desktop/diagnostics_ring.h"

#include <cstring>

namespace {

constexpr size_t kHeaderBytes = 24;

// Copied bytewise because the version text's length can leave the fields unaligned.
void Put(char* at, int64_t value) {
    memcpy(at, &value, sizeof(value));
}

}  // namespace

bool DiagnosticsRing::Install(char* buffer, size_t size, const std::string& version, int64_t now) {
    const std::string text = "BUILD_VERSION:" + version;
    if (buffer == nullptr || size <= text.size() + kHeaderBytes) return false;
    memcpy(buffer, text.data(), text.size());
    header_ = buffer + text.size();
    Put(header_, now);
    Put(header_ + 8, 0);
    Put(header_ + 16, 0);
    ring_ = header_ + kHeaderBytes;
    capacity_ = size - text.size() - kHeaderBytes;
    memset(ring_, 0, capacity_);
    return true;
}

uint64_t DiagnosticsRing::write_offset() const {
    if (header_ == nullptr) return 0;
    uint64_t offset = 0;
    memcpy(&offset, header_ + 8, sizeof(offset));
    return offset;
}

bool DiagnosticsRing::Append(const std::string& line, int64_t now) {
    // Counted with its ending, which becomes the line feed.
    const size_t length = line.size() + 1;
    if (ring_ == nullptr || line.empty() || length > capacity_) return false;
    uint64_t offset = write_offset();
    // A line is never split: with capacity 100 and offset 90, a 20-byte line goes to 0 and bytes
    // 90 to 99 keep their old text.
    if (offset + length > capacity_) offset = 0;
    memcpy(ring_ + offset, line.data(), line.size());
    ring_[offset + line.size()] = '\n';
    // Stored after the text, so the offset ends behind a complete line.
    Put(header_ + 8, static_cast<int64_t>(offset + length));
    Put(header_ + 16, now);
    return true;
}
