// The access list's entries, their signed and stored forms, the list that
// owns them, its hashes and the revocations.
#include "sync/keys/folder_acl.h"

#include <atomic>

#include "sync/crypto/x509_certificate.h"
#include "sync/keys/acl_text.h"
#include "sync/keys/user_identity.h"
#include "sync/logging/pnlog.h"
#include "sync/util/digest/sha1.h"
#include "sync/util/posix/thrsync_posix.h"
#include "sync/util/util_helpers.h"

namespace {

using acl_text::DerOf;
using acl_text::Obj;

// These keys are part of the stored and exchanged form. Those inside the main part are also
// covered by the signature, which is checked over a fresh serialization, so renaming one would
// make existing signatures fail.
constexpr char kMain[] = "main";
constexpr char kSignature[] = "signature";
constexpr char kHash[] = "hash";
constexpr char kIssuer[] = "issuer";
constexpr char kValue[] = "value";
constexpr char kOwner[] = "owner";
constexpr char kOTime[] = "otime";
constexpr char kTime[] = "time";
constexpr char kState[] = "state";
constexpr char kType[] = "type";
constexpr char kId[] = "id";
constexpr char kUser[] = "user";
constexpr char kCert[] = "cert";
constexpr char kValidSignatures[] = "valid_signatures";
constexpr char kEntries[] = "entries";
// Write entry ids are random and independent of the user, so a user whose write entry was revoked
// can get another one beside it.
constexpr size_t kWriteIdSize = 8;

// Null until SetEventIdSource is called. It is atomic so that setting it while another thread
// draws an id is no data race.
std::atomic<BaseACLEntry::EventIdSource> g_eventIdSource{nullptr};
// Without the core's persisted counter: a counter that only grows within the
// process, starting from the clock so that a restart does not go back.
std::atomic<int64_t> g_localEventId{0};

int64_t NextEventId() {
    if (BaseACLEntry::EventIdSource source = g_eventIdSource.load()) return source();
    int64_t expected = g_localEventId.load();
    if (expected == 0) {
        // Only one thread's seed takes effect: a second exchange finds a nonzero value and fails.
        // The low bit keeps the seed from being 0, which means "not seeded". A clock value of 1000
        // gives the seed 1001 and the first id 1002.
        g_localEventId.compare_exchange_strong(expected,
                                               static_cast<int64_t>(GetMicroseconds()) | 1);
    }
    return ++g_localEventId;
}

// An absent key passes, unlike in IsStringAt, because the integer getters then fall back to a
// default. A caller that needs the value present has to test for that default itself.
bool IsIntAt(const BencodedDict& dict, const char* key) {
    const BencEntity* value = dict.Find(key);
    return value == nullptr || value->IsInt();
}

bool IsStringAt(const BencodedDict& dict, const char* key) {
    const BencEntity* value = dict.Find(key);
    return value != nullptr && value->IsString();
}

// "valid_signatures": absent, or a list of byte strings.
bool ReadSignatureList(const BencodedDict& main, std::vector<ByteVector>* out) {
    // Signatures are appended to the output, so it should start empty. On a false return it may
    // hold the first few elements; the loaders then drop the whole entry.
    const BencEntity* value = main.Find(kValidSignatures);
    if (value == nullptr) return true;
    if (!value->IsList()) return false;
    const BencodedList* list = value->AsList();
    for (size_t i = 0; i < list->GetCount(); ++i) {
        const BencEntity* element = list->GetAt(i);
        if (element == nullptr || !element->IsString()) return false;
        out->push_back(list->GetByteVectorAt(i));
    }
    return true;
}

void WriteSignatureList(BencodedDict& main, const std::vector<ByteVector>& signatures) {
    // No key is written for an empty list, which ReadSignatureList reads back as no signatures, so
    // an entry without kept signatures gives the same signed bytes before and after a round trip.
    if (signatures.empty()) return;
    BencodedList* list = main.AddList(kValidSignatures)->AsList();
    for (const ByteVector& signature : signatures) list->AppendByteVector(signature);
}

}  // namespace

// ---- BaseACLEntry -------------------------------------------------------------------

void BaseACLEntry::SetEventIdSource(EventIdSource source) {
    g_eventIdSource.store(source);
}

int64_t BaseACLEntry::GenerateEventId() {
    return NextEventId();
}

int64_t BaseACLEntry::NowOr(int64_t time) {
    // A time of 0 asks for the current time, so a real 0 cannot be passed through here;
    // WriteACLEntry::Create sets its 0 directly.
    return time != 0 ? time : GetCachedWallSeconds();
}

// This is the part the signature covers. Derived classes call it first and add their own fields,
// and whatever they add must be restored by their LoadMain, or the signature no longer checks
// after loading.
bool BaseACLEntry::SerializeMain(BencodedDict& main) const {
    main.SetString(kOwner, owner_.bytes, PeerID::kSize);
    main.SetInt64(kOTime, static_cast<int64_t>(otime_));
    main.SetInt64(kTime, time_);
    main.SetInt(kState, state_);
    main.SetInt(kType, GetType());
    return true;
}

// The form without the hash is what UpdateHash digests, since a hash cannot cover itself, and what
// WriteEntries sends to peers. The stored form adds the hash.
bool BaseACLEntry::Serialize(BencodedDict& out, bool without_hash) const {
    BencodedDict* main = out.AddDict(kMain)->AsDict();
    if (main != nullptr) SerializeMain(*main);
    BencodedDict* signature = out.AddDict(kSignature)->AsDict();
    if (signature != nullptr) {
        signature->SetByteVector(kIssuer, issuer_);
        signature->SetByteVector(kValue, signature_);
    }
    if (!without_hash) out.SetByteVector(kHash, hash_);
    return true;
}

void BaseACLEntry::Dump() const {
    const ByteVector id = GetId();
    DebugLog(LOG_ACL, "ACL[%s]: entry: %O", logName_.c_str(), Obj(id));
    DebugLog(LOG_ACL, "ACL[%s]: type %d, t: %d, s: %d, o: %H, ot: %Lu", logName_.c_str(), GetType(),
             static_cast<int>(time_), state_, owner_.bytes, static_cast<uint64_t>(otime_));
    DebugLog(LOG_ACL, "ACL[%s]: issuer: %O, sig: %O", logName_.c_str(), Obj(issuer_),
             Obj(signature_));
}

// State, time and content must be final before this call, as they are part of the signed bytes.
// Afterwards the hash is stale, because it also covers issuer and signature, so callers follow
// with UpdateHash.
bool BaseACLEntry::Sign(const X509SyncCertificate& signer, const PeerID& owner) {
    // An entry signed without the signer's private key must never exist.
    if (!signer.GetPrivateKey()) return false;
    // On failure both fields go back, so the old signature still matches the entry. The event id
    // drawn for the attempt is simply used up.
    const PeerID oldOwner = owner_;
    const uint64_t oldOTime = otime_;
    // Owner and event id belong to the main part and therefore have to be in place before it is
    // serialized.
    owner_ = owner;
    otime_ = static_cast<uint64_t>(NextEventId());
    BencodedDict main;
    SerializeMain(main);
    const ByteVector bytes = BencEntity::SerializeToByteVector(main);
    ByteVector signature = signer.Sign(bytes.data(), bytes.size());
    ByteVector issuer = signer.GetSubject();
    if (signature.empty() || issuer.empty()) {
        owner_ = oldOwner;
        otime_ = oldOTime;
        return false;
    }
    signature_ = std::move(signature);
    issuer_ = std::move(issuer);
    return true;
}

// The hash is stored before the listener is called, because a FolderACL listening here reads it at
// once to remake the list hash.
void BaseACLEntry::UpdateHash() {
    BencodedDict full;
    Serialize(full, true);
    Sha1 digest;
    digest.UpdateVector(BencEntity::SerializeToByteVector(full));
    hash_ = digest.Final();
    if (listener_ != nullptr) listener_->OnEntryChanged(this);
}

// The signed bytes are not kept; they are rebuilt from the fields. Any change to a field after
// signing therefore makes this return false until the entry is signed again.
bool BaseACLEntry::VerifyWithCertificate(const X509SyncCertificate& certificate) const {
    if (signature_.empty()) return false;
    BencodedDict main;
    SerializeMain(main);
    const ByteVector bytes = BencEntity::SerializeToByteVector(main);
    return certificate.VerifyMessage(bytes.data(), bytes.size(), signature_.data(),
                                     signature_.size());
}

// For one owner the event ids decide, since they come from one device's sequence: 12 beats 10 even
// if its time is earlier. Between owners the later time wins, and at equal times the greater hash,
// so two devices holding the same pair choose the same version. Identical versions are not newer
// than each other.
bool BaseACLEntry::IsNewerThan(const BaseACLEntry& other) const {
    if (owner_ == other.owner_) return otime_ > other.otime_;
    if (time_ != other.time_) return time_ > other.time_;
    if (hash_.empty()) return false;
    return other.hash_ < hash_;
}

// Hashing comes after signing because the hash covers the new signature. When signing fails, hash
// and listener are left alone, and the caller undoes the field changes it made beforehand.
bool BaseACLEntry::Resign(const X509SyncCertificate& signer, const PeerID& owner) {
    if (!Sign(signer, owner)) return false;
    UpdateHash();
    Dump();
    return true;
}

// The kept list is the entry's own member, passed by reference so that write and authority entries
// share this code. It must be replaced before Resign, since it is serialized into the signed part.
bool BaseACLEntry::RevokeKeeping(std::vector<ByteVector>& kept, std::vector<ByteVector> valid,
                                 const X509SyncCertificate& signer, const PeerID& owner,
                                 int64_t time) {
    SOFT_ASSERT(state_ != kRevoked);
    // A second revocation is refused, which preserves the signatures kept by the first one as well
    // as its time.
    if (state_ == kRevoked) return false;
    const int32_t oldState = state_;
    const int64_t oldTime = time_;
    std::vector<ByteVector> oldKept = std::move(kept);
    state_ = kRevoked;
    time_ = NowOr(time);
    kept = std::move(valid);
    if (Resign(signer, owner)) return true;
    // Signing failed, so state, time and kept signatures all return together; restoring only some
    // would leave content that the old signature does not match.
    state_ = oldState;
    time_ = oldTime;
    kept = std::move(oldKept);
    return false;
}

// Asking for the present state succeeds without a new signature, event id or time. Unlike
// RevokeKeeping this can also go from revoked back to valid, and it leaves any kept signatures as
// they are.
bool BaseACLEntry::SetState(int state, const X509SyncCertificate& signer, const PeerID& owner,
                            int64_t time) {
    if (state == state_) return true;
    if (state != kValid && state != kRevoked) return false;
    const int32_t oldState = state_;
    const int64_t oldTime = time_;
    state_ = state;
    time_ = NowOr(time);
    if (Resign(signer, owner)) return true;
    state_ = oldState;
    time_ = oldTime;
    return false;
}

// Checks form only; whether the signature holds is decided by Verify on a whole set, as
// ProcessEntries does. A false return can leave the object half filled, so Build discards it. With
// recompute the hash is made here, as for entries from peers, and without it the stored one is
// taken.
bool BaseACLEntry::LoadFull(const BencodedDict& full, bool recompute, std::string* why) {
    const BencodedDict* main = full.GetDict(kMain);
    if (main == nullptr) {
        *why = "no main part";
        return false;
    }
    const ByteVector owner = main->GetByteVector(kOwner);
    if (!IsStringAt(*main, kOwner) || !PeerID::FromBytes(owner.data(), owner.size(), &owner_)) {
        *why = "bad owner";
        return false;
    }
    // IsIntAt lets a missing key through, but the default of 0 is then refused, so an event id is
    // effectively required.
    if (!IsIntAt(*main, kOTime) || main->GetInt64(kOTime, 0) == 0) {
        *why = "bad otime";
        return false;
    }
    otime_ = static_cast<uint64_t>(main->GetInt64(kOTime, 0));
    // The virtual call reads the fields of the concrete class; Build has to create the right class
    // before this runs.
    if (!LoadMain(*main)) {
        *why = "bad content";
        return false;
    }
    if (!IsIntAt(*main, kState) || !IsIntAt(*main, kTime)) {
        *why = "bad state or time";
        return false;
    }
    // Compared at full 64-bit width before the cast below, since a large number cut to 32 bits
    // could otherwise look like a known state.
    const int64_t state = main->GetInt64(kState, 0);
    if (state != kValid && state != kRevoked) {
        *why = "unknown state";
        return false;
    }
    time_ = main->GetInt64(kTime, 0);
    const BencodedDict* signature = full.GetDict(kSignature);
    if (signature == nullptr || !IsStringAt(*signature, kIssuer) ||
        !IsStringAt(*signature, kValue)) {
        *why = "bad signature";
        return false;
    }
    issuer_ = signature->GetByteVector(kIssuer);
    signature_ = signature->GetByteVector(kValue);
    if (issuer_.empty() || signature_.empty()) {
        *why = "empty signature";
        return false;
    }
    if (recompute) {
        // The state is part of what UpdateHash serializes, so it has to be assigned first.
        state_ = static_cast<int32_t>(state);
        UpdateHash();
        return true;
    }
    // A stored entry keeps the hash it was saved with, so that the stored
    // list hash over it still holds.
    if (!IsStringAt(full, kHash) || full.GetByteVector(kHash).empty()) {
        *why = "no hash";
        return false;
    }
    hash_ = full.GetByteVector(kHash);
    state_ = static_cast<int32_t>(state);
    return true;
}

// Picks the class from the type number and lets it load itself, returning null with a reason on
// failure. FolderACL::BuildEntry compares two of the reason texts, "invalid type" and "no main
// part", so changing their wording changes what gets logged.
std::unique_ptr<BaseACLEntry> BaseACLEntry::Build(const BencodedDict& full, std::string* why,
                                                  bool recompute) {
    std::string ignored;
    // With a local string in place the code below can write a reason without testing for null each
    // time.
    if (why == nullptr) why = &ignored;
    const BencodedDict* main = full.GetDict(kMain);
    if (main == nullptr) {
        *why = "no main part";
        return nullptr;
    }
    std::unique_ptr<BaseACLEntry> entry;
    const BencEntity* type = main->Find(kType);
    switch (type != nullptr && type->IsInt() ? main->GetInt64(kType, 0) : 0) {
        case kAccess:
            entry = std::make_unique<AccessACLEntry>();
            break;
        case kWrite:
            entry = std::make_unique<WriteACLEntry>();
            break;
        case kAuthority:
            entry = std::make_unique<AuthorityACLEntry>();
            break;
        default:
            *why = "invalid type";
            return nullptr;
    }
    if (!entry->LoadFull(full, recompute, why)) return nullptr;
    return entry;
}

// ---- AccessACLEntry -----------------------------------------------------------------

std::unique_ptr<AccessACLEntry> AccessACLEntry::Create(std::shared_ptr<UserIdentity> identity,
                                                       const X509SyncCertificate& signer,
                                                       const PeerID& owner, int64_t time) {
    if (!identity || !identity->IsValid()) return nullptr;
    auto entry = std::make_unique<AccessACLEntry>();
    // The entry shares the caller's identity object, so a later SetUserName on the entry renames
    // that identity for the caller too.
    entry->identity_ = std::move(identity);
    entry->state_ = kValid;
    entry->time_ = NowOr(time);
    if (!entry->Sign(signer, owner)) return nullptr;
    entry->UpdateHash();
    return entry;
}

ByteVector AccessACLEntry::GetId() const {
    // The user's identity id doubles as the entry id. A list keyed by id thus holds at most one
    // access entry per user, and a newer version takes the old one's place.
    return identity_ ? identity_->GetId() : ByteVector();
}

std::unique_ptr<BaseACLEntry> AccessACLEntry::Clone() const {
    return std::make_unique<AccessACLEntry>(*this);
}

bool AccessACLEntry::SerializeMain(BencodedDict& main) const {
    BaseACLEntry::SerializeMain(main);
    // Name and public keys only: a creator's identity also holds private keys.
    return identity_ && identity_->SavePublic(main);
}

bool AccessACLEntry::LoadMain(const BencodedDict& main) {
    // The identity reads its fields straight from the main part, where SavePublic put them beside
    // owner and state. It is assigned only once valid, so a failed load keeps the previous one.
    auto identity = std::make_shared<UserIdentity>(main);
    if (!identity->IsValid()) return false;
    identity_ = std::move(identity);
    return true;
}

bool AccessACLEntry::SetUserName(const std::string& name, const X509SyncCertificate& signer,
                                 const PeerID& owner, int64_t time) {
    if (!identity_ || identity_->GetUserName() == name) return true;
    // A nameless identity is not valid: the entry would drop out at the next
    // load, taking the user's access with it.
    if (name.empty()) return false;
    // Both old values are needed if signing fails: the name is part of the signed bytes, so it
    // must be changed before Resign and put back when that returns false.
    const std::string oldName = identity_->GetUserName();
    const int64_t oldTime = time_;
    identity_->SetName(name);
    time_ = NowOr(time);
    if (Resign(signer, owner)) return true;
    identity_->SetName(oldName);
    time_ = oldTime;
    return false;
}

// ---- WriteACLEntry ------------------------------------------------------------------

std::unique_ptr<WriteACLEntry> WriteACLEntry::Create(const UserIdentity& identity,
                                                     const X509SyncCertificate& signer,
                                                     const PeerID& owner) {
    if (identity.GetId().empty()) return nullptr;
    auto entry = std::make_unique<WriteACLEntry>();
    uint8_t id[kWriteIdSize];
    // Fewer random bytes than asked for means no entry, rather than one whose id is partly
    // uninitialized.
    if (GetRandomBytes(id, kWriteIdSize) != kWriteIdSize) return nullptr;
    entry->id_ = ByteVector(id, kWriteIdSize);
    entry->user_ = identity.GetId();
    entry->state_ = kValid;
    // AcceptsSignature compares a file's time with this value, so 0 accepts files from before the
    // entry was made: a file time of 500 passes because 500 >= 0. RevokeWrite also hands it on as
    // the start time for collecting signatures.
    entry->time_ = 0;
    if (!entry->Sign(signer, owner)) return nullptr;
    entry->UpdateHash();
    entry->Dump();
    return entry;
}

std::unique_ptr<BaseACLEntry> WriteACLEntry::Clone() const {
    return std::make_unique<WriteACLEntry>(*this);
}

bool WriteACLEntry::SerializeMain(BencodedDict& main) const {
    BaseACLEntry::SerializeMain(main);
    main.SetByteVector(kId, id_);
    main.SetByteVector(kUser, user_);
    WriteSignatureList(main, validSignatures_);
    return true;
}

bool WriteACLEntry::LoadMain(const BencodedDict& main) {
    if (!IsStringAt(main, kId) || !IsStringAt(main, kUser)) return false;
    id_ = main.GetByteVector(kId);
    user_ = main.GetByteVector(kUser);
    // The id is the key in the list and the user links the entry to an access entry, so neither
    // may be empty.
    if (id_.empty() || user_.empty()) return false;
    return ReadSignatureList(main, &validSignatures_);
}

// The list passed in names the file signatures that stay acceptable after the revocation; it
// becomes part of the signed content.
bool WriteACLEntry::Revoke(const X509SyncCertificate& signer, const PeerID& owner,
                           std::vector<ByteVector> valid, int64_t time) {
    return RevokeKeeping(validSignatures_, std::move(valid), signer, owner, time);
}

// While the entry is valid the file's time decides and the signature is not looked at. Once
// revoked it is the reverse: the time no longer counts, and only a signature kept at revocation
// passes. With entry time 100, a file time of 100 is accepted and 99 is not.
bool WriteACLEntry::AcceptsSignature(int64_t file_time, const ByteVector& signature) const {
    if (state_ == kValid) return file_time >= time_;
    if (state_ != kRevoked) return false;
    for (const ByteVector& kept : validSignatures_) {
        // A kept value of another length is ignored, even if the given signature equals it.
        if (kept.size() == 64 && kept == signature) return true;
    }
    return false;
}

// ---- AuthorityACLEntry --------------------------------------------------------------

std::unique_ptr<AuthorityACLEntry> AuthorityACLEntry::Create(
    std::shared_ptr<X509SyncCertificate> certificate, const X509SyncCertificate& signer,
    const PeerID& owner, int64_t time) {
    if (!certificate || !certificate->IsValid()) return nullptr;
    auto entry = std::make_unique<AuthorityACLEntry>();
    entry->certificate_ = std::move(certificate);
    entry->state_ = kValid;
    entry->time_ = NowOr(time);
    if (!entry->Sign(signer, owner)) return nullptr;
    entry->UpdateHash();
    return entry;
}

ByteVector AuthorityACLEntry::GetId() const {
    // Sign records the signer's certificate subject as issuer, so an entry's issuer equals the id
    // of the authority entry holding that certificate. RevokeAuthority relies on this link.
    return certificate_ ? certificate_->GetSubject() : ByteVector();
}

ByteVector AuthorityACLEntry::GetUserId() const {
    // Names the user rather than the certificate, so the entry can be matched with that user's
    // access and write entries.
    return certificate_ ? certificate_->GetSubjectId() : ByteVector();
}

std::unique_ptr<BaseACLEntry> AuthorityACLEntry::Clone() const {
    return std::make_unique<AuthorityACLEntry>(*this);
}

bool AuthorityACLEntry::SerializeMain(BencodedDict& main) const {
    BaseACLEntry::SerializeMain(main);
    const ByteVector der = certificate_ ? DerOf(*certificate_) : ByteVector();
    if (der.empty()) return false;
    main.SetByteVector(kCert, der);
    WriteSignatureList(main, validSignatures_);
    return true;
}

bool AuthorityACLEntry::LoadMain(const BencodedDict& main) {
    if (!IsStringAt(main, kCert)) return false;
    auto certificate = std::make_shared<X509SyncCertificate>(main.GetByteVector(kCert));
    // An empty subject is refused because it would serve as this entry's id and as the issuer name
    // that other entries refer to.
    if (!certificate->IsValid() || certificate->GetSubject().empty()) return false;
    certificate_ = std::move(certificate);
    return ReadSignatureList(main, &validSignatures_);
}

// Here the kept values are signatures of entries this authority issued, not of files as in a write
// entry.
bool AuthorityACLEntry::Revoke(const X509SyncCertificate& signer, const PeerID& owner,
                               std::vector<ByteVector> valid, int64_t time) {
    return RevokeKeeping(validSignatures_, std::move(valid), signer, owner, time);
}

// ---- ACLEntrySet look-ups ------------------------------------------------------------

BaseACLEntry* ACLEntrySet::FindEntry(const ByteVector& id) const {
    // The result is a raw pointer still owned by the set. Code that needs the entry beyond a
    // replacement should hold it through FolderACL::GetShared.
    auto it = entries_.find(id);
    return it != entries_.end() ? it->second.get() : nullptr;
}

AccessACLEntry* ACLEntrySet::FindAccessEntry(const ByteVector& id) const {
    BaseACLEntry* entry = FindEntry(id);
    // The type is tested before the unchecked cast; an id that belongs to an entry of another kind
    // gives null.
    return entry != nullptr && entry->GetType() == BaseACLEntry::kAccess
               ? static_cast<AccessACLEntry*>(entry)
               : nullptr;
}

AuthorityACLEntry* ACLEntrySet::FindAuthorityEntryById(const ByteVector& id) const {
    BaseACLEntry* entry = FindEntry(id);
    return entry != nullptr && entry->GetType() == BaseACLEntry::kAuthority
               ? static_cast<AuthorityACLEntry*>(entry)
               : nullptr;
}

AuthorityACLEntry* ACLEntrySet::FindAuthorityEntry(const ByteVector& user_id) const {
    // The set is keyed by entry id, so finding a user means a scan. Revoked entries are passed
    // over, and with several valid ones the first in the set's order is returned.
    for (const auto& [id, entry] : entries_) {
        if (entry->GetType() == BaseACLEntry::kAuthority &&
            entry->GetState() == BaseACLEntry::kValid && entry->GetUserId() == user_id)
            return static_cast<AuthorityACLEntry*>(entry.get());
    }
    return nullptr;
}

WriteACLEntry* ACLEntrySet::FindValidWriteEntry(const ByteVector& user_id) const {
    for (const auto& [id, entry] : entries_) {
        if (entry->GetType() == BaseACLEntry::kWrite && entry->GetState() == BaseACLEntry::kValid &&
            entry->GetUserId() == user_id)
            return static_cast<WriteACLEntry*>(entry.get());
    }
    return nullptr;
}

BaseACLEntry* ACLEntrySet::FindEntryByUserId(const ByteVector& user_id) const {
    BaseACLEntry* found = nullptr;
    for (const auto& [id, entry] : entries_) {
        if (entry->GetUserId() != user_id) continue;
        // Type and state do not matter here, only the latest time. The strict comparison keeps the
        // earlier find on a tie: of times 5, 9 and 9 the second entry is returned.
        if (found == nullptr || entry->GetTime() > found->GetTime()) found = entry.get();
    }
    return found;
}

// ---- FolderACL ------------------------------------------------------------------------

FolderACL::FolderACL(std::shared_ptr<X509SyncCertificate> root) : root_(root), set_(root) {}

FolderACL::~FolderACL() {
    // Entries are shared and may outlive the list, for example in a FolderUser record, so their
    // pointer back to it has to be cleared.
    for (auto& [id, entry] : set_.entries()) entry->SetListener(nullptr);
}

void FolderACL::Release(BaseACLEntry& entry) {
    // The listener is cleared only if it is this list, so an entry that now reports elsewhere
    // keeps its listener.
    if (entry.GetListener() == this) entry.SetListener(nullptr);
}

// Puts the entry under its id and replaces whatever is there, without comparing versions. The list
// hash is not remade, so a batch can be placed first; callers finish with UpdateHash or restore a
// stored hash.
void FolderACL::Place(std::shared_ptr<BaseACLEntry> entry) {
    entry->SetListener(this);
    entry->SetLogName(logName_);
    std::shared_ptr<BaseACLEntry>& slot = set_.entries()[entry->GetId()];
    // Placing the same object again must not release it, as that would clear the listener set a
    // few lines above.
    if (slot && slot != entry) Release(*slot);
    slot = std::move(entry);
}

std::unique_ptr<BaseACLEntry> FolderACL::BuildEntry(const BencodedDict& full,
                                                    bool recompute) const {
    std::string why;
    std::unique_ptr<BaseACLEntry> entry = BaseACLEntry::Build(full, &why, recompute);
    if (entry) return entry;
    if (why == "invalid type") {
        LogMessage(LOG_ACL, "ACL[%s]: BuildEntry failed - invalid type", logName_.c_str());
    } else if (why != "no main part") {
        LogMessage(LOG_ACL, "ACL[%s]: BuildEntry failed - entry not valid (%s)", logName_.c_str(),
                   why.c_str());
    }
    return nullptr;
}

// Only a missing list of entries yields null. The listener is attached before the hash is settled,
// so it can be called while Load is still running, before the caller has the result.
std::unique_ptr<FolderACL> FolderACL::Load(std::shared_ptr<X509SyncCertificate> root,
                                           const BencodedDict& stored,
                                           FolderACLListener* listener) {
    const BencEntity* entries = stored.Find(kEntries);
    if (entries == nullptr || !entries->IsList()) {
        LogMessage(LOG_ACL, "ACL[]: stored list refused - no list of entries");
        return nullptr;
    }
    auto acl = std::make_unique<FolderACL>(std::move(root));
    acl->listener_ = listener;
    // One element that does not build must not cost the others: each stands
    // or falls alone.
    bool failed = false;
    const BencodedList* list = entries->AsList();
    for (size_t i = 0; i < list->GetCount(); ++i) {
        const BencEntity* element = list->GetAt(i);
        if (element == nullptr || !element->IsDict()) continue;
        std::unique_ptr<BaseACLEntry> entry = acl->BuildEntry(*element->AsDict(), false);
        if (entry) {
            acl->Place(std::shared_ptr<BaseACLEntry>(std::move(entry)));
        } else {
            // The stored list hash was made over this entry too, so it no longer fits what is held
            // and is remade below.
            failed = true;
        }
    }
    // A form without a hash of its own gets one made over what it holds.
    if (failed || !IsStringAt(stored, kHash) || stored.GetByteVector(kHash).empty()) {
        acl->UpdateHash();
    } else {
        // Taken over as it stands, without a listener call, since nothing has changed against the
        // stored form.
        acl->hash_ = stored.GetByteVector(kHash);
    }
    return acl;
}

std::unique_ptr<FolderACL> FolderACL::CreateForNewFolder(std::shared_ptr<X509SyncCertificate> root,
                                                         std::shared_ptr<UserIdentity> creator) {
    if (!root || !creator) return nullptr;
    // No folder peer id is supplied at this point, so the three entries are signed with a default
    // PeerID as owner.
    const PeerID none;
    std::unique_ptr<BaseACLEntry> access = AccessACLEntry::Create(creator, *root, none, 0);
    // Each entry is attempted only if the one before succeeded, so the single null test on the
    // last covers all three.
    std::unique_ptr<BaseACLEntry> write =
        access ? WriteACLEntry::Create(*creator, *root, none) : nullptr;
    // The root certificate is both the content and the signer, so this entry's id and issuer are
    // the same subject. It also has to be made before root is moved into the list.
    std::unique_ptr<BaseACLEntry> authority =
        write ? AuthorityACLEntry::Create(root, *root, none, 0) : nullptr;
    if (!authority) return nullptr;
    auto acl = std::make_unique<FolderACL>(std::move(root));
    acl->AddEntry(std::move(access));
    acl->AddEntry(std::move(write));
    acl->AddEntry(std::move(authority));
    return acl;
}

// Going through the stored form gives the copy entry objects of its own, so changes there do not
// reach this list. Entries keep their signatures and are not signed again with the new root.
// Listener, file source and owner id are not carried over.
std::unique_ptr<FolderACL> FolderACL::CopyWithRoot(
    std::shared_ptr<X509SyncCertificate> root) const {
    BencodedDict stored;
    if (!Serialize(stored)) return nullptr;
    std::unique_ptr<FolderACL> copy = Load(std::move(root), stored, nullptr);
    if (copy) copy->SetLogName(logName_);
    return copy;
}

bool FolderACL::Serialize(BencodedDict& out) const {
    // An earlier list is removed first, so a dictionary that is used again does not keep old
    // entries.
    out.Erase(kEntries);
    BencodedList* list = out.AddList(kEntries)->AsList();
    bool ok = list != nullptr;
    for (const auto& [id, entry] : set_.entries()) {
        if (ok) ok = entry->Serialize(*list->AppendDict(), false);
    }
    out.Erase(kHash);
    // The hash is written as currently held, not computed here, so it is right only if each change
    // to the entries was followed by UpdateHash.
    out.SetByteVector(kHash, hash_);
    return ok;
}

// Takes ownership and returns a pointer the list still owns, or null for null. An entry with the
// same id is replaced without a version check; choosing between versions is done in
// ProcessEntries.
BaseACLEntry* FolderACL::AddEntry(std::unique_ptr<BaseACLEntry> entry) {
    if (!entry) return nullptr;
    std::shared_ptr<BaseACLEntry> shared(std::move(entry));
    Place(shared);
    // Place leaves the hash alone, so the change is reported by hand, just as an entry does after
    // signing.
    OnEntryChanged(shared.get());
    return shared.get();
}

std::shared_ptr<BaseACLEntry> FolderACL::GetShared(const ByteVector& id) const {
    auto it = set_.entries().find(id);
    return it != set_.entries().end() ? it->second : nullptr;
}

void FolderACL::SetLogName(const std::string& name) {
    logName_ = name;
    set_.SetLogName(name);
    for (auto& [id, entry] : set_.entries()) entry->SetLogName(name);
}

void FolderACL::SetOwner(std::weak_ptr<ACLFileSource> files) {
    files_ = std::move(files);
    // The peer id is copied now, while the source itself is held weakly. Later revocations can
    // still sign with that owner after the source is gone; if it is gone already, owner_ stays as
    // it was.
    if (std::shared_ptr<ACLFileSource> source = files_.lock()) owner_ = source->GetFolderPeerId();
}

void FolderACL::UpdateHash() {
    Sha1 digest;
    // Only the entry hashes go in, in the set's order. Each covers its entry's content, issuer and
    // signature, so signing an entry again changes the list hash even when its state is the same.
    for (const auto& [id, entry] : set_.entries()) digest.UpdateVector(entry->GetHash());
    hash_ = digest.Final();
    if (listener_ != nullptr) listener_->OnACLChanged();
}

void FolderACL::OnEntryChanged(BaseACLEntry*) {
    UpdateHash();
}

void FolderACL::DumpEntries() const {
    DebugLog(LOG_ACL, "ACL[%s]: Dumping all entries:", logName_.c_str());
    for (const auto& [id, entry] : set_.entries()) entry->Dump();
}

// False for a user without an access entry, and so is IsAccessRevoked. The two are not opposites:
// both being false means the list does not know the user.
bool FolderACL::HasValidAccess(const ByteVector& user_id) const {
    AccessACLEntry* access = FindAccessEntry(user_id);
    return access != nullptr && access->GetState() == BaseACLEntry::kValid;
}

bool FolderACL::IsAccessRevoked(const ByteVector& user_id) const {
    AccessACLEntry* access = FindAccessEntry(user_id);
    return access != nullptr && access->GetState() == BaseACLEntry::kRevoked;
}

bool FolderACL::RevokeAuthority(const AuthorityACLEntry& revoker, AuthorityACLEntry& target,
                                int64_t time) {
    if (revoker.GetState() != BaseACLEntry::kValid || !revoker.GetCertificate()) return false;
    const ByteVector targetId = target.GetId();
    std::vector<ByteVector> valid;
    // What the target signed so far is gathered before it is revoked, because revoking signs the
    // target anew and changes its own issuer and signature. If it issued two entries, those two
    // signatures are kept; a target that signed itself contributes its own old signature as well.
    for (const auto& [id, entry] : set_.entries()) {
        if (entry->GetIssuer() == targetId) valid.push_back(entry->GetSignatureValue());
    }
    return target.Revoke(*revoker.GetCertificate(), owner_, std::move(valid), time);
}

bool FolderACL::RevokeWrite(const AuthorityACLEntry& revoker, WriteACLEntry& target, int64_t time) {
    // The target is tested here as well, so a write entry already revoked is turned away before
    // any files are searched and before the assertion in RevokeKeeping.
    if (revoker.GetState() != BaseACLEntry::kValid || !revoker.GetCertificate() ||
        target.GetState() != BaseACLEntry::kValid)
        return false;
    std::vector<ByteVector> valid;
    // Without the folder's files nothing the user wrote stays acceptable.
    if (std::shared_ptr<ACLFileSource> files = files_.lock()) {
        // Collection starts at the entry's own time, the same bound AcceptsSignature used while
        // the entry was valid; for a newly created write entry that is 0.
        valid = files->CollectUserSignatures(target.GetUserId(), target.GetTime());
    }
    return target.Revoke(*revoker.GetCertificate(), owner_, std::move(valid), time);
}
