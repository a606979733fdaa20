/*
 * Rebuilds an identity from its stored record, deriving its id from a SHA-3 digest of the public
 * keys, and writes that record back unchanged.
 */
#include "sync/core/user_identity.h"

#include "sync/crypto/sha3.h"
#include "sync/util/base64.h"
#include "sync/util/sync_serializer.h"

std::string UserIdentity::GetUserId() const {
    return Base32Encode(identity_);
}

UserIdentity::UserIdentity(const BencodedDict& stored) {
    const BencodedDict* keys = stored.GetDict("public_keys");
    if (keys == nullptr) return;
    // A missing or empty key returns with all members empty, so Save then reports nothing to
    // write.
    for (const char* name : {"access", "authority", "file"}) {
        uint64_t length = 0;
        if (keys->GetString(name, &length) == nullptr || length == 0) return;
    }
    // The id covers the public keys only, never the name.
    SyncSerializer encoded;
    encoded.AppendEntity(*keys);
    Sha3 digest;
    digest.Update(encoded.Data(), static_cast<uint64_t>(encoded.Length()));
    identity_ = digest.Final();
    user_name_ = stored.GetText("name");
    stored_.CopyFrom(stored);
}

bool UserIdentity::Save(BencodedDict& out) const {
    // The name-only form below is for identities made without a stored record.
    if (stored_.IsDict() && stored_.GetCount() != 0) {
        out.CopyFrom(stored_);
        return true;
    }
    if (!IsValid()) return false;
    out.SetText("name", user_name_);
    return true;
}
