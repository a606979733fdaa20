// What a per-file transfer asks of the process-wide index of local file
// contents: whether another local file (in any folder, a folder's archive
// included) holds the content of a file hash, read block by block so that
// the transfer can check each block against its piece hash and copy it
// instead of downloading it.
//
// Threads: core message thread; callbacks come back on it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "sync/util/byte_vector.h"

class BaseHash;
class BaseTransfer;
class DiskBuffer;

class GlobalFileLookup {
public:
    // One block of the local copy in file order: its offset, its bytes (null
    // when none came), their hash and the read's error (0 when read). When
    // no copy is found the callback hears offset 0, no buffer, an empty hash
    // and error 0. The next block is read only when the callback returns
    // true.
    using BlockCallback =
        std::function<bool(uint64_t offset, const std::shared_ptr<DiskBuffer>& buffer,
                           const ByteVector& hash, int32_t error)>;
    // Makes the hasher of the asking folder's piece hashes.
    using HashFactory = std::function<std::unique_ptr<BaseHash>()>;

    virtual ~GlobalFileLookup() = default;

    virtual void LookupFile(const ByteVector& file_hash, uint64_t block_size, HashFactory make_hash,
                            BlockCallback callback) = 0;
    // The indexed copy of the content is gone or changed: its row goes. A
    // null folder: only the process-wide switch is asked.
    virtual void OnFileRemoved(BaseTransfer* folder, const ByteVector& file_hash) = 0;
};

// No index: nothing is ever found.
class NullGlobalFileLookup final : public GlobalFileLookup {
public:
    void LookupFile(const ByteVector&, uint64_t, HashFactory, BlockCallback callback) override {
        if (callback) callback(0, nullptr, ByteVector(), 0);
    }
    void OnFileRemoved(BaseTransfer*, const ByteVector&) override {}
};
