/*
 * Presents one extended attribute as a seekable file by keeping its whole value in memory. Open
 * fills buffer_ from the attribute, reads and writes touch only that buffer, and Flush writes the
 * value back as one unit when dirty_ is set. Changes therefore reach the attribute only through
 * Flush or Close. Results pass through Report, which keeps the last error for callers that get
 * just a bool or a byte count.
 */
#include "sync/fs/handles/stream_handle.h"

#include <linux/limits.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "sync/core/profiler.h"
#include "sync/logging/pnlog.h"
#include "sync/util/files/disk_stats.h"
#include "sync/util/files/file_io.h"

namespace {

// The largest value the system stores for one attribute.
constexpr uint64_t kMaxValueSize = XATTR_SIZE_MAX;

// The item's path: the stream path without its last component.
std::string ItemPath(const PathVector& path) {
    // pop_back needs a component to remove, so an empty path is answered first.
    if (path.empty()) return std::string();
    PathVector item(path);
    item.pop_back();
    return item.ToString();
}

}  // namespace

// The base keeps the full path, while location_ addresses the owning item: "d/f/s" gives the
// stream name "s" and the item "d/f". location_ is built from the member file_path_, so file_path_
// must stay declared before it.
StreamHandle::StreamHandle(const PathVector& path)
    : SyncHandle(path.ToString()),
      stream_name_(path.empty() ? std::string() : path.back()),
      file_path_(ItemPath(path)),
      location_(file_path_) {}

StreamHandle::~StreamHandle() {
    // Changed data has to be stored here, because buffer_ no longer exists when the base
    // destructor runs.
    StreamHandle::Close();
}

std::string StreamHandle::GetName() {
    Guard guard(*this);
    return stream_name_;
}

bool StreamHandle::Open(int32_t mode, bool /*transfer*/, int32_t /*extra_flags*/,
                        int32_t /*reserved*/, bool /*executable*/) {
    Guard guard(*this);
    // A handle can be opened again: what the previous opening changed is stored first, then
    // buffer, position and mode start afresh. Close locks a second time, which the recursive mutex
    // permits.
    Close();
    const bool opens_empty =
        mode == kOpenReadWriteCreate || mode == kOpenNew || mode == kOpenAppend;
    errno = 0;
    // A null buffer with size 0 asks only for the value's length, which sizes the buffer below.
    const ssize_t size = location_.GetAttribute(stream_name_, nullptr, 0);
    if (size <= 0) {
        // Missing, empty or unreadable. An empty value holds nothing to read.
        if (!opens_empty) return Report(size < 0 && errno != 0 ? errno : ENODATA, nullptr);
    } else if (mode == kOpenNew) {
        if (location_.RemoveAttribute(stream_name_) != 0) return Report(errno, nullptr);
    } else {
        buffer_.resize(static_cast<size_t>(size));
        // The value can change between the two calls, so this result decides: a shorter value
        // trims the buffer, and one that is now empty or gone fails the opening.
        const ssize_t read = location_.GetAttribute(stream_name_, buffer_.data(), buffer_.size());
        if (read <= 0) {
            // The error is saved before Release frees memory, which may alter errno. Close would
            // not serve here: descriptor_ is still -1, so it would return without dropping the
            // buffer.
            const int error = read < 0 ? errno : ENODATA;
            Release();
            return Report(error, nullptr);
        }
        buffer_.resize(static_cast<size_t>(read));
        if (mode == kOpenAppend) position_ = buffer_.size();
    }
    open_mode_ = mode;
    // No system descriptor stands behind this number; it only has to differ from -1 to mean open.
    descriptor_ = 1;
    return Report(0, nullptr);
}

void StreamHandle::Close() {
    Guard guard(*this);
    if (descriptor_ == -1) return;
    Flush(nullptr);
    Release();
}

void StreamHandle::Release() {
    // clear alone keeps the capacity, so a closed handle would go on holding up to a full value.
    buffer_.clear();
    buffer_.shrink_to_fit();
    position_ = 0;
    dirty_ = false;
    open_mode_ = -1;
    descriptor_ = -1;
}

bool StreamHandle::Flush(int32_t* error) {
    Guard guard(*this);
    if (descriptor_ == -1) return Report(EBADF, error);
    if (!dirty_) return Report(0, error);
    dirty_ = false;
    const int stored = location_.SetAttribute(stream_name_, buffer_.data(), buffer_.size());
    return Report(stored == 0 ? 0 : errno, error);
}

// With 10 bytes buffered, offset 8 and length 5 give 2, and offset 10 gives 0. The result never
// exceeds length, so the narrowing cast loses nothing.
uint32_t StreamHandle::Available(uint64_t offset, uint32_t length) const {
    if (offset >= buffer_.size()) return 0;
    return static_cast<uint32_t>(std::min<uint64_t>(length, buffer_.size() - offset));
}

uint32_t StreamHandle::Read(void* buffer, uint32_t length) {
    Guard guard(*this);
    if (descriptor_ == -1) return 0;
    const uint32_t count = Available(position_, length);
    if (count > 0) memcpy(buffer, buffer_.data() + position_, count);
    position_ += count;
    GetDiskStatsForThread()->AddRead(count);
    return count;
}

// Leaves position_ where it is, so it can be mixed with sequential Read calls.
uint32_t StreamHandle::ReadAt(void* buffer, uint32_t length, uint64_t offset, IoStatus* status) {
    Guard guard(*this);
    if (status) *status = IoStatus{};
    if (descriptor_ == -1) return 0;
    auto sample = Profiler::BeginMeasure(ProfilerMessage::kFileRead);
    const uint32_t count = Available(offset, length);
    if (count > 0) memcpy(buffer, buffer_.data() + offset, count);
    GetDiskStatsForThread()->AddRead(count);
    Profiler::EndMeasure(sample, count);
    Report(0, nullptr);
    if (status) *status = IoStatus{0, count};
    return count;
}

bool StreamHandle::Store(const void* data, uint32_t length, uint64_t offset) {
    // Testing the offset first keeps the subtraction from wrapping. With the limit at 65536,
    // offset 65530 leaves room for 6 bytes, so a length of 10 is refused and nothing is copied.
    if (offset > kMaxValueSize || length > kMaxValueSize - offset) return Report(E2BIG, nullptr);
    // A write beyond the end leaves zeros in the gap.
    if (offset + length > buffer_.size()) buffer_.resize(static_cast<size_t>(offset + length));
    memcpy(buffer_.data() + offset, data, length);
    dirty_ = true;
    GetDiskStatsForThread()->AddWritten(length);
    return Report(0, nullptr);
}

uint32_t StreamHandle::Write(const void* data, uint32_t length) {
    Guard guard(*this);
    if (descriptor_ == -1 || !IsWriteMode() || length == 0) return 0;
    if (!Store(data, length, position_)) return 0;
    position_ += length;
    return length;
}

uint32_t StreamHandle::WriteAt(const void* data, uint32_t length, uint64_t offset,
                               IoStatus* status) {
    Guard guard(*this);
    if (status) *status = IoStatus{};
    if (descriptor_ == -1 || !IsWriteMode() || length == 0) return 0;
    auto sample = Profiler::BeginMeasure(ProfilerMessage::kFileWrite);
    const bool stored = Store(data, length, offset);
    Profiler::EndMeasure(sample, stored ? length : 0);
    // Store sets last_error_ on both outcomes, so the status carries either 0 with the full length
    // or E2BIG with 0; there are no partial writes.
    if (status) *status = IoStatus{last_error_, stored ? length : 0};
    return stored ? length : 0;
}

bool StreamHandle::Seek(uint64_t offset) {
    Guard guard(*this);
    if (descriptor_ == -1) return false;
    // No range check is needed: past the end Read returns 0, and Write either fills the gap with
    // zeros or is refused by Store.
    position_ = offset;
    return true;
}

bool StreamHandle::SetSize(uint64_t size, int32_t* error) {
    Guard guard(*this);
    if (descriptor_ == -1 || !IsWriteMode()) {
        SOFT_ASSERT(false);
        return Report(EBADF, error);
    }
    if (size > kMaxValueSize) return Report(E2BIG, error);
    // An unchanged size leaves dirty_ alone, so it causes no store by itself.
    if (size != buffer_.size()) {
        buffer_.resize(static_cast<size_t>(size));
        dirty_ = true;
    }
    return Report(0, error);
}

int64_t StreamHandle::GetModificationTime(IoStatus* status) {
    if (status) *status = IoStatus{};
    return -1;
}

uint64_t StreamHandle::GetSize(IoStatus* status) {
    Guard guard(*this);
    if (status) *status = IoStatus{};
    if (descriptor_ != -1) return buffer_.size();
    errno = 0;
    const ssize_t size = location_.GetAttribute(stream_name_, nullptr, 0);
    if (size > 0) return static_cast<uint64_t>(size);
    if (status && size < 0) status->error = errno;
    return 0;
}

bool StreamHandle::CopyFrom(const std::string& source, int32_t source_type) {
    Guard guard(*this);
    return CopyContentsFrom(source, source_type, kMaxValueSize);
}

bool StreamHandle::Delete(bool /*recursive*/, int32_t* error) {
    Guard guard(*this);
    return Report(location_.RemoveAttribute(stream_name_) == 0 ? 0 : errno, error);
}

// Overrides the base version, which would take the open marker in descriptor_ for a real
// descriptor.
bool StreamHandle::SetFileTimes(int64_t modification, int64_t creation, int32_t* error) {
    Guard guard(*this);
    return Report(location_.SetTimes(modification, creation) == 0 ? 0 : errno, error);
}
