// Feeds arbitrary bytes to the reader of file entries' database records, with
// the ACL modes that read ids and names. The reader must never look past the
// input; a record it accepts must survive its own round: written again and
// read back, it is accepted and writes the very same bytes. The folder load's
// reader, which leaves the path in the record, must accept and reject the
// same records and read the same fields.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "fuzz/support/reached.h"
#include "sync/fs/sync_file_entry.h"
#include "sync/util/byte_vector.h"

namespace {

fuzz_reach::Path g_record_read("record read, written, read back to the same bytes");

// What the load's reader makes of the record against what Construct made.
void CheckStoredRead(const uint8_t* data, size_t size, int32_t acl_mode, bool constructed,
                     const SyncFileEntry& entry, const ByteVector& node_hash) {
    SyncFileEntry stored;
    SyncFileEntry::StoredRecordScratch scratch;
    ByteVector storedHash;
    const SyncFileEntry::StoredRead read =
        stored.ConstructStored(data, size, acl_mode, &storedHash, scratch);
    if (read == SyncFileEntry::StoredRead::kNeedsOwnPath) return;
    if ((read == SyncFileEntry::StoredRead::kRead) != constructed) __builtin_trap();
    if (!constructed) return;
    const PathVector* path = entry.GetOwnPathVector();
    if (!path || path->size() != scratch.names.size()) __builtin_trap();
    for (size_t i = 0; i < scratch.names.size(); ++i)
        if ((*path)[i] != scratch.names[i]) __builtin_trap();
    if (storedHash != node_hash || stored.GetFlags() != entry.GetFlags() ||
        stored.GetSize() != entry.GetSize() || stored.GetMTime() != entry.GetMTime() ||
        stored.IsSigned() != entry.IsSigned() || stored.GetLinkContent() != entry.GetLinkContent())
        __builtin_trap();
    // The load keeps the extra record only as adoption would: a description
    // of type 0 alone goes with it.
    if (stored.GetExtra() ? stored.GetPVInfo() != entry.GetPVInfo() : entry.GetPVInfo().type != 0)
        __builtin_trap();
}

void CheckRound(const uint8_t* data, size_t size, int32_t acl_mode) {
    SyncFileEntry entry;
    ByteVector nodeHash;
    ByteVector encNodeHash;
    const bool constructed = entry.Construct(data, size, acl_mode, &nodeHash, &encNodeHash);
    CheckStoredRead(data, size, acl_mode, constructed, entry, nodeHash);
    if (!constructed) return;
    if (!nodeHash.empty() && nodeHash.size() != 20 && nodeHash.size() != 32) __builtin_trap();
    // A record whose disk description was cleaned asks to be written back;
    // the round starts from what that write would hold.
    entry.SetFlag(SyncFileEntry::kChangedSinceSaved, false);
    ByteVector written;
    entry.Serialize(written);
    SyncFileEntry again;
    if (!again.Construct(written.data(), written.size(), acl_mode, nullptr, nullptr))
        __builtin_trap();
    if (again.HasFlag(SyncFileEntry::kChangedSinceSaved)) __builtin_trap();
    ByteVector rewritten;
    again.Serialize(rewritten);
    if (rewritten != written) __builtin_trap();
    g_record_read.Hit();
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

#ifndef VUDI_FUZZ_REPLAY
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return EntryRecordFuzzOne(data, size);
}
#endif
