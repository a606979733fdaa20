// The signed access list of a managed folder: who may read, write and
// administer it. Three kinds of entry, each signed (RSA-PSS) by the
// certificate of whoever made or last changed it:
//   AccessACLEntry    (type 1) a user identity that has access;
//   WriteACLEntry     (type 2) one user's permission to write: that user's
//                     file-entry signatures count only while it allows them;
//   AuthorityACLEntry (type 3) a certificate whose holder may sign entries;
//                     the owner's own one carries the folder's root.
// Every entry must lead through authority entries to the root certificate.
// Each entry and the whole list carry a SHA-1 hash, so that two devices can
// compare lists cheaply and exchange only the entries that differ.
//
// Stored form {"entries": [full form, ...] in id order, "hash"}; full form of
// an entry {"main": {...}, "signature": {"issuer", "value"}, "hash"}, where
// "main" holds "owner", "otime", "time", "state", "type" and the kind's own
// keys. Peers exchange the full form without "hash" and recompute it.
//
// Threads: no lock. The list, its entries and every check run on the core
// message thread or under the core lock.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "sync/keys/peer_id.h"
#include "sync/util/benc_entity.h"
#include "sync/util/byte_vector.h"

// Ids in byte order, as std::less orders them; written out because gcc 12's
// optimiser misreads the vector comparison as an oversized memcmp.
struct ACLIdLess {
    bool operator()(const ByteVector& a, const ByteVector& b) const {
        const size_t common = std::min(a.size(), b.size());
        const int order = common == 0 ? 0 : memcmp(a.data(), b.data(), common);
        return order != 0 ? order < 0 : a.size() < b.size();
    }
};
using ACLIdSet = std::set<ByteVector, ACLIdLess>;

class BaseACLEntry;
class FolderACL;
class SyncFileEntry;
class UserIdentity;
class X509SyncCertificate;

class ACLEntryListener {
public:
    virtual ~ACLEntryListener() = default;
    // The entry's hash was just recomputed.
    virtual void OnEntryChanged(BaseACLEntry* entry) = 0;
};

class BaseACLEntry {
public:
    enum Type { kAccess = 1, kWrite = 2, kAuthority = 3 };
    enum State { kNotValid = 0, kValid = 1, kRevoked = 2 };

    virtual ~BaseACLEntry() = default;

    virtual int GetType() const = 0;
    // The entry's key in the list.
    virtual ByteVector GetId() const = 0;
    // The user the entry speaks of.
    virtual ByteVector GetUserId() const = 0;
    // A copy of every field; identity and certificate objects are shared.
    virtual std::unique_ptr<BaseACLEntry> Clone() const = 0;
    // The signed part.
    virtual bool SerializeMain(BencodedDict& main) const;
    // {"main", "signature", "hash"}; without_hash leaves "hash" out.
    bool Serialize(BencodedDict& out, bool without_hash) const;
    // Three debug lines: id; type, time, state, owner, otime; issuer, signature.
    void Dump() const;

    // Signs with the certificate's private key as `owner`, stamping a fresh
    // otime. False, and the entry unsigned, when no signature can be made.
    bool Sign(const X509SyncCertificate& signer, const PeerID& owner);
    // Recomputes the hash and tells the listener.
    void UpdateHash();
    // The signature checks with this one (CA) certificate.
    bool VerifyWithCertificate(const X509SyncCertificate& certificate) const;
    // Version order of two entries under one id: same owner, the greater
    // otime; else the later time; else the greater hash.
    bool IsNewerThan(const BaseACLEntry& other) const;
    // Moves to `state` (1 or 2) as of `time` (0: now), re-signed. An equal
    // state changes nothing; false when signing fails (entry unchanged).
    bool SetState(int state, const X509SyncCertificate& signer, const PeerID& owner, int64_t time);

    const ByteVector& GetHash() const { return hash_; }
    const PeerID& GetOwner() const { return owner_; }
    uint64_t GetOTime() const { return otime_; }
    int GetState() const { return state_; }
    int64_t GetTime() const { return time_; }
    const ByteVector& GetSignatureValue() const { return signature_; }
    const ByteVector& GetIssuer() const { return issuer_; }
    const std::string& GetLogName() const { return logName_; }
    void SetLogName(const std::string& name) { logName_ = name; }
    ACLEntryListener* GetListener() const { return listener_; }
    void SetListener(ACLEntryListener* listener) { listener_ = listener; }

    // Where Sign takes otimes from: the core registers its persisted event
    // counter. Without one a process-local counter that only grows is used.
    // Process-wide while the program runs one core (an entry does not know
    // its core).
    using EventIdSource = int64_t (*)();
    static void SetEventIdSource(EventIdSource source);
    // The next number of that source.
    static int64_t GenerateEventId();

    // An entry from its full form. With `recompute` the hash is computed
    // from the content (the form peers exchange); without it the form's own
    // "hash" is taken as it stands (the stored form), and a form without one
    // makes no entry. Null, with `why` set, for a form that makes no usable
    // entry (unknown type, missing or wrongly typed fields, otime 0, a state
    // other than valid or revoked, an invalid identity or certificate, an
    // empty issuer or signature).
    static std::unique_ptr<BaseACLEntry> Build(const BencodedDict& full, std::string* why,
                                               bool recompute = true);

protected:
    BaseACLEntry() = default;
    BaseACLEntry(const BaseACLEntry&) = default;
    // The kind's own part of "main": false when the form is not one of this
    // kind.
    virtual bool LoadMain(const BencodedDict& main) = 0;
    // Signs, hashes and dumps after a change of state or content.
    bool Resign(const X509SyncCertificate& signer, const PeerID& owner);
    // Revokes as of `time`, keeping `valid` in `kept`; refused (soft
    // assertion) when already revoked, undone when signing fails.
    bool RevokeKeeping(std::vector<ByteVector>& kept, std::vector<ByteVector> valid,
                       const X509SyncCertificate& signer, const PeerID& owner, int64_t time);
    static int64_t NowOr(int64_t time);

    ByteVector hash_;
    ACLEntryListener* listener_ = nullptr;
    PeerID owner_;
    uint64_t otime_ = 0;
    int32_t state_ = kNotValid;
    int64_t time_ = 0;
    ByteVector signature_;
    ByteVector issuer_;
    std::string logName_;

private:
    bool LoadFull(const BencodedDict& full, bool recompute, std::string* why);
};

class AccessACLEntry : public BaseACLEntry {
public:
    // A new valid entry for the identity as of `time` (0: now), signed; null
    // when it cannot be signed.
    static std::unique_ptr<AccessACLEntry> Create(std::shared_ptr<UserIdentity> identity,
                                                  const X509SyncCertificate& signer,
                                                  const PeerID& owner, int64_t time);
    AccessACLEntry() = default;

    int GetType() const override { return kAccess; }
    ByteVector GetId() const override;
    ByteVector GetUserId() const override { return GetId(); }
    std::unique_ptr<BaseACLEntry> Clone() const override;
    bool SerializeMain(BencodedDict& main) const override;

    // Renames the (shared) identity and re-signs; an equal name changes
    // nothing. An empty name is refused: the entry would no longer load.
    bool SetUserName(const std::string& name, const X509SyncCertificate& signer,
                     const PeerID& owner, int64_t time);
    const std::shared_ptr<UserIdentity>& GetIdentity() const { return identity_; }

protected:
    bool LoadMain(const BencodedDict& main) override;

private:
    std::shared_ptr<UserIdentity> identity_;
};

class WriteACLEntry : public BaseACLEntry {
public:
    // A new valid entry with a fresh random id and time 0, so that it admits
    // the user's file entries of any time.
    static std::unique_ptr<WriteACLEntry> Create(const UserIdentity& identity,
                                                 const X509SyncCertificate& signer,
                                                 const PeerID& owner);
    WriteACLEntry() = default;

    int GetType() const override { return kWrite; }
    ByteVector GetId() const override { return id_; }
    ByteVector GetUserId() const override { return user_; }
    std::unique_ptr<BaseACLEntry> Clone() const override;
    bool SerializeMain(BencodedDict& main) const override;

    // Revokes, keeping `valid` file-entry signatures acceptable. False (and a
    // soft assertion) when already revoked; false when signing fails.
    bool Revoke(const X509SyncCertificate& signer, const PeerID& owner,
                std::vector<ByteVector> valid, int64_t time);
    // Whether this entry admits a file entry of its user with that time and
    // 64-byte signature: a valid entry from its time on; a revoked one only
    // the signatures it lists.
    bool AcceptsSignature(int64_t file_time, const ByteVector& signature) const;
    // The same for a file entry, with the debug lines of a refusal.
    bool Accepts(const SyncFileEntry& entry) const;
    const std::vector<ByteVector>& GetValidSignatures() const { return validSignatures_; }

protected:
    bool LoadMain(const BencodedDict& main) override;

private:
    ByteVector id_;
    ByteVector user_;
    std::vector<ByteVector> validSignatures_;
};

class AuthorityACLEntry : public BaseACLEntry {
public:
    static std::unique_ptr<AuthorityACLEntry> Create(
        std::shared_ptr<X509SyncCertificate> certificate, const X509SyncCertificate& signer,
        const PeerID& owner, int64_t time);
    AuthorityACLEntry() = default;

    int GetType() const override { return kAuthority; }
    // The certificate's subject name.
    ByteVector GetId() const override;
    // The identity id the certificate carries.
    ByteVector GetUserId() const override;
    std::unique_ptr<BaseACLEntry> Clone() const override;
    bool SerializeMain(BencodedDict& main) const override;

    // Revokes, keeping the entries signed with `valid` signature values sound.
    bool Revoke(const X509SyncCertificate& signer, const PeerID& owner,
                std::vector<ByteVector> valid, int64_t time);
    // This authority vouches for an entry that names it as issuer: the
    // signature checks with its certificate and, once revoked, is one of the
    // signatures it kept valid.
    bool VerifyIssued(const BaseACLEntry& entry) const;
    const std::shared_ptr<X509SyncCertificate>& GetCertificate() const { return certificate_; }
    const std::vector<ByteVector>& GetValidSignatures() const { return validSignatures_; }

protected:
    bool LoadMain(const BencodedDict& main) override;

private:
    std::shared_ptr<X509SyncCertificate> certificate_;
    std::vector<ByteVector> validSignatures_;
};

// Entries by id, ordered byte by byte (a prefix first). A copy shares the
// entries: the trial verification of a merge works on one.
class ACLEntrySet {
public:
    using Map = std::map<ByteVector, std::shared_ptr<BaseACLEntry>, ACLIdLess>;

    explicit ACLEntrySet(std::shared_ptr<X509SyncCertificate> root) : root_(std::move(root)) {}

    BaseACLEntry* FindEntry(const ByteVector& id) const;
    AccessACLEntry* FindAccessEntry(const ByteVector& id) const;
    AuthorityACLEntry* FindAuthorityEntryById(const ByteVector& id) const;
    // The first valid authority / write entry of that user, in id order.
    AuthorityACLEntry* FindAuthorityEntry(const ByteVector& user_id) const;
    WriteACLEntry* FindValidWriteEntry(const ByteVector& user_id) const;
    // The user's entry of any kind with the greatest time; the first in id
    // order among equal times.
    BaseACLEntry* FindEntryByUserId(const ByteVector& user_id) const;

    // The entry's signature leads through authority entries to the root.
    bool VerifyEntrySignature(const BaseACLEntry& entry) const;
    // Checks every entry, issuers before what they signed, and takes those
    // that fail out of the set (into `removed`). True when none failed.
    bool Verify(std::vector<std::shared_ptr<BaseACLEntry>>* removed);

    Map& entries() { return entries_; }
    const Map& entries() const { return entries_; }
    const std::shared_ptr<X509SyncCertificate>& GetRoot() const { return root_; }
    const std::string& GetLogName() const { return logName_; }
    void SetLogName(const std::string& name) { logName_ = name; }

private:
    // The authority entry's certificate is issued, through authority entries
    // of this set, by the root.
    bool VerifyAuthorityChain(const AuthorityACLEntry& entry) const;

    Map entries_;
    std::shared_ptr<X509SyncCertificate> root_;
    std::string logName_;
};

class FolderACLListener {
public:
    virtual ~FolderACLListener() = default;
    // The list hash was recomputed.
    virtual void OnACLChanged() = 0;
    // A merge with a peer added, replaced or removed entries of these users.
    virtual void OnACLUsersChanged(const ACLIdSet& users) = 0;
};

// What the list reads of the folder's files: the folder's files controller
// offers it, so that revoking a user's write entry keeps the signatures of
// that user's existing file entries valid.
class ACLFileSource {
public:
    virtual ~ACLFileSource() = default;
    // This device's peer id in the folder.
    virtual PeerID GetFolderPeerId() const = 0;
    // In tree order, the 64-byte signatures of the file entries whose user is
    // `user` and whose time is not before `from_time`.
    virtual std::vector<ByteVector> CollectUserSignatures(const ByteVector& user,
                                                          int64_t from_time) const = 0;
};

class FolderACL : public ACLEntryListener {
public:
    // An empty list: no entries, an empty hash.
    explicit FolderACL(std::shared_ptr<X509SyncCertificate> root);
    ~FolderACL() override;
    FolderACL(const FolderACL&) = delete;
    FolderACL& operator=(const FolderACL&) = delete;

    // The list of a stored form, as it was saved: entry hashes and the list
    // hash are taken from the form, and nothing is checked against the root
    // or the clock (every entry was checked when it arrived, and a
    // certificate's validity window must not decide what a restart keeps).
    // An element that builds no entry is dropped alone, with its log line,
    // and the list is then rehashed (telling `listener`); elements that are
    // not dictionaries are skipped. Null, with a log line, when the form has
    // no list of entries; the caller keeps it aside.
    static std::unique_ptr<FolderACL> Load(std::shared_ptr<X509SyncCertificate> root,
                                           const BencodedDict& stored, FolderACLListener* listener);
    // The list of a new managed folder: the creator's access entry (now),
    // write entry (time 0) and the root's authority entry (now), all signed
    // by the root certificate (holding the creator's private key) with the
    // all-zero owner. Null when they cannot be signed.
    static std::unique_ptr<FolderACL> CreateForNewFolder(std::shared_ptr<X509SyncCertificate> root,
                                                         std::shared_ptr<UserIdentity> creator);
    // An independent copy through the stored form, bound to `root`.
    std::unique_ptr<FolderACL> CopyWithRoot(std::shared_ptr<X509SyncCertificate> root) const;

    bool Serialize(BencodedDict& out) const;
    // An entry of a full form (see BaseACLEntry::Build), logging why not.
    std::unique_ptr<BaseACLEntry> BuildEntry(const BencodedDict& full, bool recompute) const;
    // Takes the entry, places it under its id (replacing what stood there)
    // and rehashes the list.
    BaseACLEntry* AddEntry(std::unique_ptr<BaseACLEntry> entry);
    void SetLogName(const std::string& name);
    void SetListener(FolderACLListener* listener) { listener_ = listener; }
    // The folder's files; the list signs as the folder's peer id from then on.
    void SetOwner(std::weak_ptr<ACLFileSource> files);
    void SetOwnerPeerId(const PeerID& owner) { owner_ = owner; }
    const PeerID& GetOwnerPeerId() const { return owner_; }
    void UpdateHash();
    void OnEntryChanged(BaseACLEntry* entry) override;
    void DumpEntries() const;

    // Look-ups of the entry set.
    BaseACLEntry* FindEntry(const ByteVector& id) const { return set_.FindEntry(id); }
    AccessACLEntry* FindAccessEntry(const ByteVector& id) const { return set_.FindAccessEntry(id); }
    AuthorityACLEntry* FindAuthorityEntryById(const ByteVector& id) const {
        return set_.FindAuthorityEntryById(id);
    }
    AuthorityACLEntry* FindAuthorityEntry(const ByteVector& user_id) const {
        return set_.FindAuthorityEntry(user_id);
    }
    WriteACLEntry* FindValidWriteEntry(const ByteVector& user_id) const {
        return set_.FindValidWriteEntry(user_id);
    }
    BaseACLEntry* FindEntryByUserId(const ByteVector& user_id) const {
        return set_.FindEntryByUserId(user_id);
    }
    // The same entry, shared, so that a holder outlives its replacement.
    std::shared_ptr<BaseACLEntry> GetShared(const ByteVector& id) const;

    bool HasValidAccess(const ByteVector& user_id) const;
    bool IsAccessRevoked(const ByteVector& user_id) const;

    // Revocations by an authority of this list whose certificate holds its
    // private key. False when the revoker (or, for a write entry, the target)
    // is not valid, the target is already revoked or signing fails.
    bool RevokeAuthority(const AuthorityACLEntry& revoker, AuthorityACLEntry& target, int64_t time);
    bool RevokeWrite(const AuthorityACLEntry& revoker, WriteACLEntry& target, int64_t time);

    // ---- checks ----
    // Checks the list's own set; removed entries are returned.
    bool Verify(std::vector<std::shared_ptr<BaseACLEntry>>* removed) {
        return set_.Verify(removed);
    }
    bool VerifyEntrySignature(const BaseACLEntry& entry) const {
        return set_.VerifyEntrySignature(entry);
    }
    // The certificate's user holds a valid access entry.
    bool VerifyAccessCertificate(const X509SyncCertificate& certificate) const;
    // A TLS peer's chain, root first, the peer's own certificate last: every
    // certificate but the last is the root or the certificate of a sound,
    // valid authority entry; the last is issued through them and its user
    // holds a sound, valid access entry.
    bool CheckCertificatesChain(
        const std::vector<std::shared_ptr<X509SyncCertificate>>& chain) const;
    // A file entry of a managed folder: signed with its user's file key, the
    // user has access and a write entry admits it; once the user's access is
    // revoked only the signatures kept valid at revocation count.
    bool VerifyFileSignature(const SyncFileEntry& entry) const;
    // Some write entry of the file entry's user admits it.
    bool HasWriteEntryForUser(const SyncFileEntry& entry) const;

    // ---- merge with a peer ----
    // One {"id", "hash"} per entry, in id order.
    void WriteEntryIds(BencodedList& out) const;
    // Compares a peer's summary with this list: ids to ask the peer for, and
    // ids of entries only this side holds (to send).
    void ProcessEntryIds(const BencodedList& summary, std::vector<ByteVector>* request,
                         std::vector<ByteVector>* send) const;
    // The exchange forms of the requested entries, stopping at the first id
    // this list does not hold.
    void WriteEntries(BencodedList& out, const std::vector<ByteVector>& ids) const;
    // Applies a peer's entries, keeping the newer version of each id. An
    // element that makes no entry (one a newer peer may send) is dropped
    // alone with its log line; the rest of the batch still counts. False
    // when an entry failed its check. Ids of local entries newer than what
    // arrived are added to `send`.
    bool ProcessEntries(const BencodedList& received, bool side_flag,
                        std::vector<ByteVector>* send);

    const ByteVector& GetHash() const { return hash_; }
    const std::shared_ptr<X509SyncCertificate>& GetRoot() const { return root_; }
    const ACLEntrySet& GetEntrySet() const { return set_; }
    size_t GetCount() const { return set_.entries().size(); }
    const std::string& GetLogName() const { return logName_; }

private:
    // Places the entry under its id, releasing whatever stood there.
    void Place(std::shared_ptr<BaseACLEntry> entry);
    void Release(BaseACLEntry& entry);

    std::shared_ptr<X509SyncCertificate> root_;
    ACLEntrySet set_;
    ByteVector hash_;
    FolderACLListener* listener_ = nullptr;
    PeerID owner_;
    std::string logName_;
    std::weak_ptr<ACLFileSource> files_;
};
