// Feeds arbitrary bytes to the readers of folder secrets, stored folder keys
// and stored user identities. The bytes are read as a secret text and, when
// they are one bencoded dictionary, as a stored key and a stored identity.
// Whatever reads must survive its own round: a secret's derived texts name
// the same folder, and a key or identity saved and read again is the same.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "fuzz/support/reached.h"
#include "sync/keys/folder_key.h"
#include "sync/keys/sync_secret.h"
#include "sync/keys/user_identity.h"
#include "sync/util/benc_entity.h"

namespace {

fuzz_reach::Path g_secret_read("secret read, its derived texts naming the same folder");
fuzz_reach::Path g_record_read("stored key or identity read, saved, read again");

void CheckSecret(const std::string& text) {
    std::shared_ptr<SyncSecret> secret = SyncSecret::Create(text);
    if (!secret) return;
    const size_t id = secret->GetShareId().size();
    if (id != 20 && id != 32) __builtin_trap();
    std::shared_ptr<SyncSecret> again = SyncSecret::Create(secret->GetSecretText());
    if (!again || again->GetShareId() != secret->GetShareId()) __builtin_trap();
    // Families with a key pair derive texts that name the same folder.
    if (secret->IsReadWrite() && !secret->GetPubKey().empty()) {
        std::shared_ptr<SyncSecret> readOnly = SyncSecret::Create(secret->GetReadOnlySecretText());
        if (!readOnly || readOnly->GetShareId() != secret->GetShareId()) __builtin_trap();
        if (!readOnly->SetPubKey(secret->GetPubKey())) __builtin_trap();
    }
    if (secret->IsEncryptedFolder()) {
        std::shared_ptr<SyncSecret> storage = SyncSecret::Create(secret->GetEncryptedSecretText());
        if (!storage || storage->GetShareId() != secret->GetShareId()) __builtin_trap();
        if (secret->CanEncrypt() && secret->GetEncryptionKey().size() != 16) __builtin_trap();
    }
    g_secret_read.Hit();
}

void CheckRecords(const BencodedDict& stored, const std::shared_ptr<UserIdentity>& identity) {
    if (std::shared_ptr<FolderKey> key = FolderKey::Load(identity, stored)) {
        BencodedDict saved;
        if (!key->Save(saved, false)) __builtin_trap();
        std::shared_ptr<FolderKey> reloaded = FolderKey::Load(identity, saved);
        if (!reloaded || !reloaded->IsSameFolder(*key) || reloaded->GetPeerId() != key->GetPeerId())
            __builtin_trap();
        g_record_read.Hit();
    }
    UserIdentity loaded(stored);
    if (loaded.IsValid()) {
        BencodedDict saved;
        if (!loaded.Save(saved)) __builtin_trap();
        UserIdentity reloaded(saved);
        if (!reloaded.IsSameAs(loaded)) __builtin_trap();
        g_record_read.Hit();
    }
}

}  // namespace

int KeyRecordsFuzzOne(const uint8_t* data, size_t size) {
    // One identity for the whole run: making one costs two RSA key pairs.
    static const std::shared_ptr<UserIdentity> identity = std::make_shared<UserIdentity>("fuzz");
    const std::string text(reinterpret_cast<const char*>(data), size);
    CheckSecret(text);
    if (size == 0) return 0;
    BencodedDict stored(ByteVector(data, size));
    if (stored.IsDict()) CheckRecords(stored, identity);
    return 0;
}

#ifndef VUDI_FUZZ_REPLAY
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return KeyRecordsFuzzOne(data, size);
}
#endif
