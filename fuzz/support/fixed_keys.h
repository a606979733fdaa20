// Folder keys made from fixed secrets, shared by the targets that read what a
// folder's devices write and by the seed generator: a run is the same on
// every machine, and the seeds verify under the very keys the targets use.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "sync/keys/folder_key.h"
#include "sync/keys/peer_id.h"
#include "sync/keys/sync_secret.h"
#include "sync/util/base64.h"

namespace fuzz_keys {

inline std::string Secret(char family, uint8_t fill) {
    return std::string(1, family).append(Base32Encode(ByteVector(20, fill)));
}

inline std::shared_ptr<FolderKey> KeyOf(const std::string& text) {
    std::shared_ptr<FolderKey> key = FolderKey::CreateFromSecret(text);
    if (!key) __builtin_trap();
    PeerID id;
    id.bytes[0] = 0x20;
    id.bytes[19] = 0x07;
    key->SetPeerId(id);
    return key;
}

// A plain folder's read-write key.
inline const std::shared_ptr<FolderKey>& Plain() {
    static const std::shared_ptr<FolderKey> key = KeyOf(Secret('A', 0x31));
    return key;
}
// An encrypted folder's key that can decrypt, and the key of a device that
// only stores the folder.
inline const std::shared_ptr<FolderKey>& Reader() {
    static const std::shared_ptr<FolderKey> key = KeyOf(Secret('D', 0x42));
    return key;
}
inline const std::shared_ptr<FolderKey>& Storage() {
    static const std::shared_ptr<FolderKey> key =
        KeyOf(Reader()->GetSecret()->GetEncryptedSecretText());
    return key;
}

}  // namespace fuzz_keys
