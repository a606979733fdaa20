/*
 * Creates, loads and saves a user's identity: a name, two RSA key pairs and one Ed25519 pair. Both
 * constructors obtain the keys first, then set the name and compute the id from the public keys,
 * so an identity whose construction stopped early has no name and fails IsValid. Private keys are
 * optional when loading and saving, which lets the same class stand for a user of whom only the
 * public half is known.
 */
#include "sync/keys/user_identity.h"

#include "sync/crypto/ed25519_private_key.h"
#include "sync/crypto/ed25519_public_key.h"
#include "sync/crypto/rsa_key.h"
#include "sync/logging/pnlog.h"
#include "sync/util/base64.h"
#include "sync/util/digest/sha3.h"

namespace {

// These are the names in the stored dictionary. Changing one makes saved identities unreadable,
// and the three key names also enter the hash behind the user id.
const char kName[] = "name";
const char kPublicKeys[] = "public_keys";
const char kPrivateKeys[] = "private_keys";
const char kAccess[] = "access";
const char kAuthority[] = "authority";
const char kFile[] = "file";

// Writes one key under its name: a missing key is skipped (a caller's
// mistake), a key that gives no bytes fails the whole save.
bool WriteKey(BencodedDict& out, const char* name, const ISerializable* key) {
    if (key == nullptr) {
        SOFT_ASSERT(!"identity key missing");
        return true;
    }
    SerializedEntity bytes = key->Serialize();
    if (bytes.status != 0 || bytes.empty()) return false;
    out.Erase(name);
    out.SetByteVector(name, bytes);
    return true;
}

// An absent entry, one that is not a string and bytes that form no valid key all give null; the
// loaders treat them alike.
template <typename Key>
std::shared_ptr<Key> ReadKey(const BencodedDict& keys, const char* name) {
    const BencEntity* value = keys.Find(name);
    if (value == nullptr || !value->IsString()) return nullptr;
    auto key = std::make_shared<Key>(keys.GetByteVector(name));
    return key->IsValid() ? key : nullptr;
}

}  // namespace

UserIdentity::UserIdentity(const std::string& user_name) {
    RSAKeyPair access;
    RSAKeyPair authority;
    auto file = std::make_shared<ED25519PrivateKey>();
    // All three pairs are checked before any member is assigned, so a failure leaves the identity
    // empty and not half filled.
    if (!access.IsValid() || !authority.IsValid() || !file->IsValid()) {
        SOFT_ASSERT(!"identity keys could not be made");
        return;
    }
    access_private_ = access.GetPrivateKey();
    access_public_ = access.GetPublicKey();
    authority_private_ = authority.GetPrivateKey();
    authority_public_ = authority.GetPublicKey();
    file_private_ = file;
    file_public_ = file->GetPublicKey();
    name_ = user_name;
    ComputeId();
}

UserIdentity::UserIdentity(const BencodedDict& stored) {
    const BencodedDict* publicKeys = stored.GetDict(kPublicKeys);
    if (publicKeys == nullptr || !LoadPublicKeys(*publicKeys)) return;
    // No private section is fine and gives a public-only identity. A section that is present but
    // unusable stops the load before the name is set, which makes the whole identity invalid.
    if (stored.Find(kPrivateKeys) != nullptr) {
        const BencodedDict* privateKeys = stored.GetDict(kPrivateKeys);
        if (privateKeys == nullptr || !LoadPrivateKeys(*privateKeys)) return;
    }
    name_ = stored.GetText(kName);
    ComputeId();
}

UserIdentity::~UserIdentity() = default;

// Stops at the first bad key and leaves those already read in place; the constructor signals the
// failure by not setting the name.
bool UserIdentity::LoadPublicKeys(const BencodedDict& keys) {
    access_public_ = ReadKey<RSAPublicKey>(keys, kAccess);
    if (!access_public_) return false;
    authority_public_ = ReadKey<RSAPublicKey>(keys, kAuthority);
    if (!authority_public_) return false;
    file_public_ = ReadKey<ED25519PublicKey>(keys, kFile);
    return file_public_ != nullptr;
}

bool UserIdentity::LoadPrivateKeys(const BencodedDict& keys) {
    access_private_ = ReadKey<RSAPrivateKey>(keys, kAccess);
    if (!access_private_) return false;
    authority_private_ = ReadKey<RSAPrivateKey>(keys, kAuthority);
    if (!authority_private_) return false;
    file_private_ = ReadKey<ED25519PrivateKey>(keys, kFile);
    return file_private_ != nullptr;
}

// Hashes the public keys as this class writes them. The name is not included, so identities with
// the same keys under different names share an id, and IsSameAs compares both.
void UserIdentity::ComputeId() {
    BencodedDict keys;
    // On failure the id stays empty.
    if (!SavePublicKeys(keys)) return;
    ByteVector encoded = BencEntity::SerializeToByteVector(keys);
    Sha3 digest;
    digest.UpdateVector(encoded);
    id_ = digest.Final();
}

bool UserIdentity::IsValid() const {
    // Private keys are not required here; callers that need them ask HasPrivateKeys.
    return !name_.empty() && access_public_ && authority_public_ && file_public_;
}

bool UserIdentity::IsSameAs(const UserIdentity& other) const {
    return name_ == other.name_ && id_ == other.id_;
}

bool UserIdentity::HasPrivateKeys() const {
    return access_private_ && authority_private_ && file_private_;
}

std::string UserIdentity::GetUserId() const {
    // A 32-byte digest gives 52 characters.
    return Base32Encode(id_);
}

bool UserIdentity::SavePublicKeys(BencodedDict& out) const {
    // Stops at the first key that gives no bytes, so on false the dictionary may hold only some of
    // the keys.
    return WriteKey(out, kAccess, access_public_.get()) &&
           WriteKey(out, kAuthority, authority_public_.get()) &&
           WriteKey(out, kFile, file_public_.get());
}

bool UserIdentity::SavePrivateKeys(BencodedDict& out) const {
    return WriteKey(out, kAccess, access_private_.get()) &&
           WriteKey(out, kAuthority, authority_private_.get()) &&
           WriteKey(out, kFile, file_private_.get());
}

bool UserIdentity::SavePublic(BencodedDict& out) const {
    // The dictionary's setters keep a value already there: a save replaces.
    out.Erase(kName);
    out.SetText(kName, name_);
    BencodedDict keys;
    bool saved = SavePublicKeys(keys);
    out.Erase(kPublicKeys);
    // Inserted even when a key failed, so after false the output is incomplete and should not be
    // stored.
    out.InsertCopy(kPublicKeys, keys);
    return saved;
}

bool UserIdentity::Save(BencodedDict& out) const {
    if (!SavePublic(out)) return false;
    // A public-only identity is complete at this point, so leaving out the private section counts
    // as success.
    if (!access_private_ || !authority_private_) return true;
    BencodedDict keys;
    bool saved = SavePrivateKeys(keys);
    out.Erase(kPrivateKeys);
    out.InsertCopy(kPrivateKeys, keys);
    return saved;
}
