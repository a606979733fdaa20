// The folder's availability file: what peers had of the folder's files, kept
// between a controller's destruction and the folder's next start.
//
//   offset 0   4 bytes  "av1" and a zero byte
//          4  20 bytes  SHA-1 of every byte from offset 24 to the end
//         24   4 bytes  count of 24-byte records of an older layout (written 0)
//         28            those records
//   then       8 bytes  count of entry records
//   then       per entry: its info hash (digest-size bytes), its serial (int32)
//   then       the availability body (FilesAvailability::Serialize)
//
// Numbers are little-endian. Every entry record has the same size: an entry
// without an info hash gets zeros, so the reader, which steps over
// digest-size bytes per entry, stays in step with the writer.
//
// Threads: plain functions on buffers, any thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "sync/util/byte_vector.h"

class FilesAvailability;

class AvailabilityFileWriter {
public:
    // `digest_size`: the byte size of the folder's info hashes; `entries`: how
    // many entries to make room for.
    AvailabilityFileWriter(size_t digest_size, size_t entries);

    // An info hash longer or shorter than the digest size is cut or padded
    // with zeros.
    void AddEntry(const ByteVector& info_hash, int32_t serial);
    // The whole file, digest included.
    ByteVector Finish(const FilesAvailability& availability);

private:
    size_t digest_size_;
    uint64_t entries_ = 0;
    ByteVector buffer_;
};

enum class AvailabilityFileResult {
    kRead,
    // Shorter than its header, or a count runs past the end.
    kTooShort,
    kWrongMagic,
    kWrongHash,
};

// Reads a whole file into `availability` (left as it was unless kRead).
AvailabilityFileResult ReadAvailabilityFile(const uint8_t* data, size_t size, size_t digest_size,
                                            FilesAvailability* availability);
