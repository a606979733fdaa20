/*
 * Builds the availability file in one growing buffer and reads it back with the same layout. The
 * writer starts with a header whose digest is still zero, takes the entry records one by one, and
 * in Finish fills in the count, appends the body and only then hashes. The reader checks size,
 * magic and digest first, steps over both kinds of record by their counts and leaves the remaining
 * bytes to FilesAvailability.
 */
#include "sync/fs/availability_file.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <type_traits>

#include "sync/folder_status/files_availability.h"
#include "sync/util/digest/base_hash.h"

namespace {

constexpr uint8_t kMagic[4] = {'a', 'v', '1', 0};
constexpr size_t kDigestAt = 4;
constexpr size_t kDigestSize = 20;
// The digest covers the bytes from here on. Its own field lies outside, so storing it after
// hashing does not change what was hashed.
constexpr size_t kGuardedFrom = 24;
constexpr size_t kLegacyRecordSize = 24;
// Magic, digest and the older layout's count: a file of this size or less
// holds nothing.
constexpr size_t kHeaderSize = 28;

template <class T>
void PutLittleEndian(uint8_t* at, T value) {
    using U = std::make_unsigned_t<T>;
    const U bits = static_cast<U>(value);
    // Shifting gives the same bytes on any host: an int32 of 258 is stored as 2, 1, 0, 0.
    for (size_t i = 0; i < sizeof(T); ++i) at[i] = static_cast<uint8_t>(bits >> (8 * i));
}

template <class T>
T GetLittleEndian(const uint8_t* at) {
    using U = std::make_unsigned_t<T>;
    U bits = 0;
    for (size_t i = 0; i < sizeof(T); ++i) bits |= static_cast<U>(at[i]) << (8 * i);
    return static_cast<T>(bits);
}

// The size must be at least kGuardedFrom, or the subtraction wraps. The writer starts at 36 bytes
// and the reader turns away 28 or fewer before calling.
ByteVector GuardDigest(const uint8_t* data, size_t size) {
    std::unique_ptr<BaseHash> sha1 = CreateSha1();
    sha1->Update(data + kGuardedFrom, size - kGuardedFrom);
    return sha1->Final();
}

}  // namespace

AvailabilityFileWriter::AvailabilityFileWriter(size_t digest_size, size_t entries)
    : digest_size_(digest_size) {
    buffer_.assign(kHeaderSize + 8, 0);
    std::copy_n(kMagic, sizeof kMagic, buffer_.begin());
    buffer_.reserve(kHeaderSize + 8 + entries * (digest_size + 4));
}

void AvailabilityFileWriter::AddEntry(const ByteVector& info_hash, int32_t serial) {
    const size_t at = buffer_.size();
    // The new bytes are zero, which is what pads a short hash. With a digest size of 20 each call
    // adds 24 bytes.
    buffer_.resize(at + digest_size_ + 4, 0);
    std::copy_n(info_hash.data(), std::min(info_hash.size(), digest_size_), buffer_.data() + at);
    PutLittleEndian<int32_t>(buffer_.data() + at + digest_size_, serial);
    ++entries_;
}

// To be called once and last: the swap leaves the buffer empty, without the header that AddEntry
// and Finish write behind.
ByteVector AvailabilityFileWriter::Finish(const FilesAvailability& availability) {
    PutLittleEndian<uint64_t>(buffer_.data() + kHeaderSize, entries_);
    availability.Serialize(&buffer_);
    const ByteVector digest = GuardDigest(buffer_.data(), buffer_.size());
    std::copy_n(digest.data(), kDigestSize, buffer_.data() + kDigestAt);
    ByteVector file;
    file.swap(buffer_);
    return file;
}

AvailabilityFileResult ReadAvailabilityFile(const uint8_t* data, size_t size, size_t digest_size,
                                            FilesAvailability* availability) {
    if (size <= kHeaderSize) return AvailabilityFileResult::kTooShort;
    if (memcmp(data, kMagic, sizeof kMagic) != 0) return AvailabilityFileResult::kWrongMagic;
    const ByteVector digest = GuardDigest(data, size);
    if (memcmp(digest.data(), data + kDigestAt, kDigestSize) != 0) {
        return AvailabilityFileResult::kWrongHash;
    }
    // The digest only shows that the file is as written: every count is
    // still held against the bytes that are there.
    size_t at = kHeaderSize;
    const uint64_t legacy = GetLittleEndian<uint32_t>(data + kGuardedFrom);
    // Dividing the bytes left, instead of multiplying the count, cannot overflow. A 100-byte file
    // has 72 bytes after the header, so a count of 4 is refused and 3 passes.
    if (legacy > (size - at) / kLegacyRecordSize) return AvailabilityFileResult::kTooShort;
    at += static_cast<size_t>(legacy) * kLegacyRecordSize;
    if (size - at < 8) return AvailabilityFileResult::kTooShort;
    const uint64_t entries = GetLittleEndian<uint64_t>(data + at);
    at += 8;
    if (entries > (size - at) / (digest_size + 4)) return AvailabilityFileResult::kTooShort;
    at += static_cast<size_t>(entries) * (digest_size + 4);
    if (!availability->Deserialize(data + at, size - at)) return AvailabilityFileResult::kTooShort;
    return AvailabilityFileResult::kRead;
}
