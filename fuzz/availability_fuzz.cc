// Feeds arbitrary bytes, as a peer's availability record arrives at the end
// of a merge whose trees were equal, to the reader of such records against
// the merge target's small signed tree. The first byte is the record's
// version (its value modulo 5: 0 is a version no reader takes); the rest is
// the record's bit stream, read behind the tree's own hash as its prefix, as
// the folder reads a record only once the hashes agree.
//
// A record that reads is read again to the same answer.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "fuzz/support/merge_fixture.h"
#include "fuzz/support/reached.h"
#include "sync/folder_status/availability_info.h"
#include "sync/folder_status/files_availability.h"
#include "sync/fs/availability_records.h"

namespace {

fuzz_reach::Path g_read("record read against the tree, read again to the same answer");

}  // namespace

int AvailabilityFuzzOne(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    static const std::unique_ptr<SyncFileEntryTree> tree = fuzz_merge::Own().NewTree();
    const int version = data[0] % 5;
    const ByteVector bits(data + 1, size - 1);
    const ByteVector prefix = tree->GetTreeHash();
    const HashProvider* provider = tree->GetHashProvider();
    std::unique_ptr<AvailabilityInfo> record =
        AvailabilityInfo::CreateReader(version, prefix, bits, provider);
    if (!record) {
        if (version >= 1 && version <= 4) __builtin_trap();
        return 0;
    }
    FilesAvailability availability;
    SyncNode* bad = nullptr;
    std::vector<SyncFileEntry*> awaited;
    const bool read = ReadPeerAvailability(*record, *tree, 1, availability, &bad, &awaited);
    if (!read) return 0;
    record->RestartReading();
    FilesAvailability again;
    std::vector<SyncFileEntry*> awaited_again;
    if (!ReadPeerAvailability(*record, *tree, 1, again, nullptr, &awaited_again) ||
        awaited_again != awaited)
        __builtin_trap();
    g_read.Hit();
    return 0;
}

#ifndef VUDI_FUZZ_REPLAY
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return AvailabilityFuzzOne(data, size);
}
#endif
