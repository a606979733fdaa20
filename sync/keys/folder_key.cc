/*
 * Gives a synced folder its identity, its signing ability and its stored form, either from a
 * secret text or from a user identity with a root and an access certificate. Load picks the kind
 * by trying the certificate form first, and both kinds share the peer id handling of the base
 * class. Construction never reports failure by itself: callers ask IsValid before using a key.
 * Save and Load are counterparts, where a shareable save leaves out values that belong to this
 * device. A managed key gets its access list separately, through SetFolderACL, and cannot write
 * until it has one.
 */
#include "sync/keys/folder_key.h"

#include "sync/crypto/ed25519_private_key.h"
#include "sync/crypto/x509_certificate.h"
#include "sync/keys/folder_acl.h"
#include "sync/keys/user_identity.h"
#include "sync/logging/pnlog.h"
#include "sync/util/digest/sha3.h"
#include "sync/util/strfmt.h"
#include "sync/util/util_helpers.h"

namespace {

const char kSecret[] = "secret";
const char kPubKey[] = "pub_key";
const char kSignTime[] = "sign_time";
const char kPeerId[] = "peerid";
const char kAccessCert[] = "access_cert";
const char kRootCert[] = "root_cert";
const char kForceReadOnly[] = "force_ro";
constexpr size_t kPublicKeySize = 32;

// A certificate from a non-empty string value; null unless it decodes whole.
std::shared_ptr<X509SyncCertificate> ReadCertificate(const BencodedDict& stored, const char* key) {
    const BencEntity* value = stored.Find(key);
    if (value == nullptr || !value->IsString()) return nullptr;
    ByteVector der = stored.GetByteVector(key);
    if (der.empty()) return nullptr;
    auto certificate = std::make_shared<X509SyncCertificate>(der);
    return certificate->IsValid() ? certificate : nullptr;
}

// An empty result stands for both a missing certificate and one that fails to serialize, so
// callers need just one test.
ByteVector DerOf(const std::shared_ptr<X509SyncCertificate>& certificate) {
    if (!certificate) return ByteVector();
    SerializedEntity der = certificate->Serialize();
    if (der.status != 0) return ByteVector();
    return der;
}

}  // namespace

// ---- FolderKey -----------------------------------------------------------------------

std::shared_ptr<FolderKey> FolderKey::CreateFromSecret(const std::string& secret_text) {
    auto key = std::make_shared<UnmanagedFolderKey>(secret_text);
    if (!key->IsValid()) return nullptr;
    return key;
}

std::shared_ptr<FolderKey> FolderKey::Load(const std::shared_ptr<UserIdentity>& identity,
                                           const BencodedDict& stored) {
    if (!stored.IsDict()) return nullptr;
    // A form carrying the keys of both kinds loads as managed. A managed form that is refused, for
    // instance because its access certificate belongs to another user, still gets its try as a
    // secret.
    auto managed = std::make_shared<ManagedFolderKey>(identity, stored);
    if (managed->IsValid()) return managed;
    auto unmanaged = std::make_shared<UnmanagedFolderKey>(stored);
    if (unmanaged->IsValid()) return unmanaged;
    return nullptr;
}

std::string FolderKey::ToTString() const {
    const ByteVector& id = GetId();
    unsigned folder = 0;
    // The last two bytes, high byte first: an id ending in 0x12 0x34 prints as 1234. An id shorter
    // than two bytes prints as 0000.
    if (id.size() >= 2) folder = static_cast<unsigned>(id[id.size() - 2] << 8 | id[id.size() - 1]);
    return Strfmt_String("%04X:%04X", folder, static_cast<unsigned>(GetPeerId().GetShortId()));
}

// Returns a copy made under the lock, so a concurrent SetPeerId cannot change the value while the
// caller reads it.
PeerID FolderKey::GetPeerId() const {
    std::lock_guard<std::mutex> hold(peerIdMutex_);
    return peerId;
}

void FolderKey::SetPeerId(const PeerID& id) {
    std::lock_guard<std::mutex> hold(peerIdMutex_);
    peerId = id;
}

bool FolderKey::Save(BencodedDict& out, bool shareable) const {
    const PeerID own = GetPeerId();
    // Having no peer id to write is not a failure: out is left untouched and the save still
    // succeeds.
    if (shareable || !own.IsSet()) return true;
    out.Erase(kPeerId);
    out.SetString(kPeerId, own.bytes, PeerID::kSize);
    return true;
}

std::string FolderKey::GetIdHex() const {
    const ByteVector& id = GetId();
    std::string hex;
    hex.reserve(id.size() * 2);
    for (uint8_t byte : id) hex += Strfmt_String("%02x", static_cast<unsigned>(byte));
    return hex;
}

bool FolderKey::CompareWithSecret(const std::string& secret_text) const {
    UnmanagedFolderKey other(secret_text);
    // The validity test comes first, so a text that makes no secret matches no folder.
    return other.IsValid() && IsSameFolder(other);
}

void FolderKey::LoadPeerId(const BencodedDict& stored) {
    PeerID id(stored.Find(kPeerId));
    // A form without a usable peer id leaves the current one in place.
    if (id.IsSet()) SetPeerId(id);
}

// ---- UnmanagedFolderKey ------------------------------------------------------------

UnmanagedFolderKey::UnmanagedFolderKey(const std::string& secret_text)
    : secret_(SyncSecret::Create(secret_text)) {}

UnmanagedFolderKey::UnmanagedFolderKey(std::shared_ptr<SyncSecret> secret)
    : secret_(std::move(secret)) {
    // An invalid secret is dropped, so the null checks in the other methods cover this case too.
    if (secret_ && !secret_->IsValid()) secret_.reset();
}

UnmanagedFolderKey::UnmanagedFolderKey(const BencodedDict& stored) {
    LoadPeerId(stored);
    secret_ = SyncSecret::Create(stored.GetText(kSecret));
    if (!secret_) return;
    const SecretAccessType access = secret_->GetAccessType();
    const BencEntity* pubKey = stored.Find(kPubKey);
    // A key of another size never proves anything; it is dropped here rather
    // than offered.
    if (pubKey != nullptr && pubKey->IsString() &&
        (access == ACCESS_READ_ONLY || access == ACCESS_ENCRYPTED)) {
        ByteVector bytes = stored.GetByteVector(kPubKey);
        if (bytes.size() == kPublicKeySize) secret_->SetPubKey(bytes);
    }
    signTime = stored.GetInt64(kSignTime, 0);
}

const ByteVector& UnmanagedFolderKey::GetId() const {
    // The method returns a reference, so a key without a secret needs an empty id that outlives
    // the call.
    static const ByteVector kNone;
    return secret_ ? secret_->GetShareId() : kNone;
}

bool UnmanagedFolderKey::Save(BencodedDict& out, bool shareable) const {
    if (!secret_) return false;
    // The dictionary's setters keep a value already there: a save replaces.
    for (const char* key : {kSecret, kPubKey, kSignTime}) out.Erase(key);
    const std::string text = secret_->GetSecretText();
    out.SetString(kSecret, text.data(), text.size());
    const SecretAccessType access = secret_->GetAccessType();
    if (access == ACCESS_READ_ONLY || access == ACCESS_ENCRYPTED) {
        const ByteVector& pubKey = secret_->GetPubKey();
        if (!pubKey.empty()) out.SetByteVector(kPubKey, pubKey);
    }
    if (!shareable) out.SetInt64(kSignTime, signTime.load(std::memory_order_relaxed));
    return FolderKey::Save(out, shareable);
}

const HashProvider& UnmanagedFolderKey::GetHashProvider() const {
    static const HashProvider kDefault;
    if (!secret_) return kDefault;
    return *secret_;
}

std::shared_ptr<FolderKey> UnmanagedFolderKey::Clone() const {
    if (!secret_) return nullptr;
    // The copy is rebuilt from the secret text alone, so the peer id and sign time are not carried
    // over.
    return CreateFromSecret(secret_->GetSecretText());
}

ByteVector UnmanagedFolderKey::SignEntryData(const ByteVector& data) const {
    return secret_ ? secret_->Sign(data) : ByteVector();
}

bool UnmanagedFolderKey::VerifyEntryData(const ByteVector& data,
                                         const ByteVector& signature) const {
    return secret_ && secret_->Verify(data, signature);
}

// ---- ManagedFolderKey --------------------------------------------------------------

ManagedFolderKey::ManagedFolderKey(std::shared_ptr<UserIdentity> identity,
                                   std::shared_ptr<X509SyncCertificate> root_cert,
                                   std::shared_ptr<X509SyncCertificate> access_cert)
    : rootCert_(std::move(root_cert)),
      accessCert_(std::move(access_cert)),
      identity_(std::move(identity)) {
    ComputeFolderId();
}

ManagedFolderKey::ManagedFolderKey(const std::shared_ptr<UserIdentity>& identity,
                                   const BencodedDict& stored) {
    // The result can be ignored because a refused form leaves the identity and both certificates
    // null, which makes IsValid false.
    LoadFrom(identity, stored);
}

bool ManagedFolderKey::LoadFrom(const std::shared_ptr<UserIdentity>& identity,
                                const BencodedDict& stored) {
    LoadPeerId(stored);
    // The certificates stay in locals until every check has passed. The peer id, sign time and
    // read-only flag may already be set when a later check fails.
    std::shared_ptr<X509SyncCertificate> access = ReadCertificate(stored, kAccessCert);
    if (!access) return false;
    const BencEntity* root = stored.Find(kRootCert);
    if (root == nullptr || !root->IsString() || stored.GetByteVector(kRootCert).empty())
        return false;
    signTime = stored.GetInt64(kSignTime, 0);
    forceReadOnly_ = stored.GetIntAsBool(kForceReadOnly, false);
    std::shared_ptr<X509SyncCertificate> rootCert = ReadCertificate(stored, kRootCert);
    if (!rootCert) return false;
    // The access certificate must name this very identity, and the identity must hold its private
    // keys, since the key signs and connects with them.
    if (!identity || identity->GetId().empty() || access->GetSubjectId() != identity->GetId() ||
        !identity->HasPrivateKeys())
        return false;
    accessCert_ = std::move(access);
    rootCert_ = std::move(rootCert);
    identity_ = identity;
    // So that the certificate can serve in the folder's TLS connections.
    accessCert_->SetPrivateKey(identity_->GetAccessPrivateKey());
    ComputeFolderId();
    return true;
}

// The id is the SHA-3 digest of the root certificate's DER bytes, so devices holding the same root
// arrive at the same folder id, and a root with different bytes means a different folder.
void ManagedFolderKey::ComputeFolderId() {
    ByteVector der = DerOf(rootCert_);
    if (der.empty()) return;
    Sha3 digest;
    digest.UpdateVector(der);
    folderId_ = digest.Final();
}

bool ManagedFolderKey::IsValid() const {
    return identity_ && identity_->IsValid() && rootCert_ && rootCert_->IsValid() && accessCert_ &&
           accessCert_->IsValid();
}

bool ManagedFolderKey::CanWrite() const {
    if (forceReadOnly_ || !acl_ || !identity_) return false;
    const WriteACLEntry* write = acl_->FindValidWriteEntry(identity_->GetId());
    // The entry counts from its own time on: with time 1000, writing is refused at clock 999 and
    // allowed at 1000. An entry with time 0 allows it at once.
    return write != nullptr && GetCachedWallSeconds() >= write->GetTime();
}

ByteVector ManagedFolderKey::SignEntryData(const ByteVector& data) const {
    // An empty vector means no signature could be made. Write permission is not consulted here;
    // that is CanWrite's answer.
    if (!identity_ || !identity_->GetFilePrivateKey()) return ByteVector();
    return identity_->GetFilePrivateKey()->Sign(data.data(), data.size());
}

bool ManagedFolderKey::Save(BencodedDict& out, bool shareable) const {
    // Both certificates are serialized before anything is erased, so a failed save leaves out as
    // it was.
    ByteVector access = DerOf(accessCert_);
    ByteVector root = DerOf(rootCert_);
    if (access.empty() || root.empty()) return false;
    // The device's own values are erased even for a shareable save, so older ones in out do not
    // leak into the shared form.
    for (const char* key : {kAccessCert, kRootCert, kSignTime, kForceReadOnly}) out.Erase(key);
    out.SetByteVector(kAccessCert, access);
    out.SetByteVector(kRootCert, root);
    if (!shareable) {
        out.SetInt64(kSignTime, signTime.load(std::memory_order_relaxed));
        out.SetInt(kForceReadOnly, forceReadOnly_ ? 1 : 0);
    }
    return FolderKey::Save(out, shareable);
}

std::shared_ptr<FolderKey> ManagedFolderKey::Clone() const {
    BencodedDict stored;
    // Saved as not shareable so that the clone keeps the peer id, sign time and read-only flag.
    // Loading repeats the identity checks, so a key whose identity lacks private keys yields no
    // clone.
    if (!Save(stored, false)) return nullptr;
    auto clone = std::dynamic_pointer_cast<ManagedFolderKey>(Load(identity_, stored));
    if (!clone) return nullptr;
    // The list is copied rather than shared, and bound to the clone's own root object, so later
    // changes to one list do not show in the other.
    if (acl_) clone->SetFolderACL(std::shared_ptr<FolderACL>(acl_->CopyWithRoot(clone->rootCert_)));
    return clone;
}
