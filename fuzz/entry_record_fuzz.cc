// Feeds arbitrary bytes to the reader of file entries' database records, with
// the ACL modes that read ids and names. The reader must never look past the
// input; a record it accepts must survive its own round: written again and
// read back, it is accepted and writes the very same bytes.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "sync/fs/sync_file_entry.h"
#include "sync/util/byte_vector.h"

namespace {

void CheckRound(const uint8_t* data, size_t size, int32_t aclMode) {
    SyncFileEntry entry;
    ByteVector nodeHash;
    ByteVector encNodeHash;
    if (!entry.Construct(data, size, aclMode, &nodeHash, &encNodeHash)) return;
    if (!nodeHash.empty() && nodeHash.size() != 20 && nodeHash.size() != 32) __builtin_trap();
    // A record whose disk description was cleaned asks to be written back;
    // the round starts from what that write would hold.
    entry.SetFlag(SyncFileEntry::kChangedSinceSaved, false);
    ByteVector written;
    entry.Serialize(written);
    SyncFileEntry again;
    if (!again.Construct(written.data(), written.size(), aclMode, nullptr, nullptr))
        __builtin_trap();
    if (again.HasFlag(SyncFileEntry::kChangedSinceSaved)) __builtin_trap();
    ByteVector rewritten;
    again.Serialize(rewritten);
    if (rewritten != written) __builtin_trap();
}

}  // namespace

int EntryRecordFuzzOne(const uint8_t* data, size_t size) {
    // A block of exactly the input's size, so that any read past it is seen.
    std::unique_ptr<uint8_t[]> exact(new uint8_t[size ? size : 1]);
    if (size) memcpy(exact.get(), data, size);
    CheckRound(exact.get(), size, 1);
    CheckRound(exact.get(), size, 2);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return EntryRecordFuzzOne(data, size);
}
