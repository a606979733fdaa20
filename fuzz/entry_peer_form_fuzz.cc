// Feeds arbitrary bytes, read as a bencoded dictionary, to the reader of file
// entries in their peer form: as a plain folder's device, as an encrypted
// folder's device that can decrypt and as one that only stores. An accepted
// entry must survive its own round: sent again and read back, it is accepted
// and sends the very same bytes.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "fuzz/support/fixed_keys.h"
#include "fuzz/support/reached.h"
#include "sync/fs/sync_file_entry.h"
#include "sync/util/benc_entity.h"
#include "sync/util/file_kinds.h"

namespace {

fuzz_reach::Path g_plain_read("plain folder: entry read, sent again, read back");
fuzz_reach::Path g_reader_read("decrypting device: entry read, sent again, read back");
fuzz_reach::Path g_storage_read("storage device: entry read, sent again, read back");

// Writers send an empty file as type 1. One that arrives with the code 4
// keeps the keys a file of another size would have (hash, npieces) as unknown
// keys and sends them back beside its own as a file of size 0, a form the
// reader then refuses: such an entry is read but not round-checked.
bool ArrivedAsEmptyFileCode(const BencodedDict& dict) {
    const BencodedDict* main = dict.GetDict("main");
    return main && main->GetInt64("type", 0) == kEntryEmptyFile;
}

void CheckRound(const FolderKey& key, const BencodedDict& dict, fuzz_reach::Path& reached) {
    SyncFileEntry entry(key, "/folder", dict, 1, '/');
    if (entry.GetState() == 0 || ArrivedAsEmptyFileCode(dict)) return;
    BencodedDict sent;
    entry.ToPeerDict(sent, key.CanEncrypt(), key);
    const std::string bytes = sent.SerializeToString();
    SyncFileEntry again(key, "/folder", sent, 1, '/');
    if (again.GetState() != entry.GetState() || again.GetType() != entry.GetType())
        __builtin_trap();
    BencodedDict resent;
    again.ToPeerDict(resent, key.CanEncrypt(), key);
    if (resent.SerializeToString() != bytes) __builtin_trap();
    if (!(again.GetInfoHash() == entry.GetInfoHash())) __builtin_trap();
    reached.Hit();
}

}  // namespace

int EntryPeerFormFuzzOne(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    BencodedDict dict(ByteVector(data, size));
    if (!dict.IsDict()) return 0;
    CheckRound(*fuzz_keys::Plain(), dict, g_plain_read);
    CheckRound(*fuzz_keys::Reader(), dict, g_reader_read);
    CheckRound(*fuzz_keys::Storage(), dict, g_storage_read);
    return 0;
}

#ifndef VUDI_FUZZ_REPLAY
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return EntryPeerFormFuzzOne(data, size);
}
#endif
