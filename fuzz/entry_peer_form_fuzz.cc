// Feeds arbitrary bytes, read as a bencoded dictionary, to the reader of file
// entries in their peer form: as a plain folder's device, as an encrypted
// folder's device that can decrypt and as one that only stores. An accepted
// entry must survive its own round: sent again and read back, it is accepted
// and sends the very same bytes.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "sync/core/folder_key.h"
#include "sync/core/peer_id.h"
#include "sync/core/sync_secret.h"
#include "sync/fs/sync_file_entry.h"
#include "sync/util/base64.h"
#include "sync/util/benc_entity.h"

namespace {

// Fixed secrets, so that a run is the same on every machine.
std::shared_ptr<FolderKey> KeyOf(const std::string& text) {
    std::shared_ptr<FolderKey> key = FolderKey::CreateFromSecret(text);
    if (!key) __builtin_trap();
    PeerID id;
    id.bytes[0] = 0x20;
    id.bytes[19] = 0x07;
    key->SetPeerId(id);
    return key;
}

std::string Secret(char family, uint8_t fill) {
    return std::string(1, family).append(Base32Encode(ByteVector(20, fill)));
}

void CheckRound(const FolderKey& key, const BencodedDict& dict) {
    SyncFileEntry entry(key, "/folder", dict, 1, '/');
    if (entry.GetState() == 0) return;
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
}

}  // namespace

int EntryPeerFormFuzzOne(const uint8_t* data, size_t size) {
    static const std::shared_ptr<FolderKey> plain = KeyOf(Secret('A', 0x31));
    static const std::shared_ptr<FolderKey> reader = KeyOf(Secret('D', 0x42));
    static const std::shared_ptr<FolderKey> storage =
        KeyOf(reader->GetSecret()->GetEncryptedSecretText());
    if (size == 0) return 0;
    BencodedDict dict(ByteVector(data, size));
    if (!dict.IsDict()) return 0;
    CheckRound(*plain, dict);
    CheckRound(*reader, dict);
    CheckRound(*storage, dict);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return EntryPeerFormFuzzOne(data, size);
}
