// A folder's key: what identifies and protects a folder. Two kinds:
//  - UnmanagedFolderKey, made from a folder secret: whoever knows the secret
//    has the access it grants;
//  - ManagedFolderKey, of a managed folder: the folder is named by a root
//    certificate, this device takes part as a user identity holding an access
//    certificate, and the folder's access list decides who may write.
// Everything else handles folders through shared_ptr<FolderKey>: the folder
// id, the right to write, the folder's digests and the stored forms.
//
// Stored forms (bencoded dictionaries):
//   unmanaged {"secret", "pub_key" (a learned public key), "sign_time", "peerid"}
//   managed   {"access_cert", "root_cert" (DER), "sign_time", "force_ro", "peerid"}
// The shareable form leaves out what belongs to this device: "sign_time",
// "force_ro" and "peerid".
//
// Threads: the peer id is guarded by `peerIdMutex_`: the core gives a key its
// id on the core thread while other threads name the key in their log lines
// (ToTString) or compare entries' owners with it. The sign time is atomic.
// Callers serialise the other changes (the secret's learned public key, the
// access list) with the key's readers.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "sync/keys/hash_provider.h"
#include "sync/keys/peer_id.h"
#include "sync/keys/sync_secret.h"
#include "sync/util/benc_entity.h"
#include "sync/util/byte_vector.h"
#include "sync/util/string_serializable.h"

class AccessACLEntry;
class AuthorityACLEntry;
class BaseACLEntry;
class FolderACL;
class SyncFileEntry;
class WriteACLEntry;
class UserIdentity;
class X509SyncCertificate;

class FolderKey : public StringSerializable {
public:
    // Prints "0000:0000" in log lines that refer to no key.
    class LogStub : public StringSerializable {
    public:
        std::string ToTString() const override { return "0000:0000"; }
    };

    // An unmanaged key from a secret text; null when the text is no secret.
    static std::shared_ptr<FolderKey> CreateFromSecret(const std::string& secret_text);
    // The managed key when the dictionary makes one for this identity, else
    // the unmanaged key it makes; null when it makes neither.
    static std::shared_ptr<FolderKey> Load(const std::shared_ptr<UserIdentity>& identity,
                                           const BencodedDict& stored);

    // "%04X:%04X": the last two bytes of the folder id, then the short tag of
    // the peer id this device uses in the folder (0 when unset). Names the
    // folder in logs without giving anything of the key away.
    std::string ToTString() const override;

    virtual bool IsValid() const = 0;
    // 0 unmanaged, 1 managed.
    virtual int GetKeyType() const = 0;
    bool IsManaged() const { return GetKeyType() == 1; }
    // The folder id: 20 or 32 bytes.
    virtual const ByteVector& GetId() const = 0;
    virtual bool CanWrite() const = 0;
    virtual bool CanEncrypt() const = 0;
    virtual bool IsEncryptedFolder() const = 0;
    // The secret of an unmanaged key; null for a managed key.
    virtual std::shared_ptr<SyncSecret> GetSecret() const = 0;
    // Writes the stored form; shareable leaves out what is this device's own.
    virtual bool Save(BencodedDict& out, bool shareable) const;
    virtual bool IsInvitation() const = 0;
    virtual const HashProvider& GetHashProvider() const = 0;
    // A fresh key for the same folder; null when none can be made.
    virtual std::shared_ptr<FolderKey> Clone() const = 0;

    // The folder id in lower-case hexadecimal (40 or 64 digits).
    std::string GetIdHex() const;
    // The peer id this device takes part under in this folder; unset unless
    // the core gave the folder one of its own.
    // A copy: the id may be set on another thread meanwhile.
    PeerID GetPeerId() const;
    void SetPeerId(const PeerID& id);
    int64_t GetSignTime() const { return signTime.load(std::memory_order_relaxed); }
    bool IsSameFolder(const FolderKey& other) const { return GetId() == other.GetId(); }
    // The text is a secret of this very folder.
    bool CompareWithSecret(const std::string& secret_text) const;

    // Signs the bencoded "main" part of the entry's peer form (encrypted when
    // this key can encrypt; always plain for a managed key), renewing the
    // entry's otime first when asked. False, and the entry unchanged, when no
    // signature can be made. Defined with the entries, which stand on the file
    // layer (folder_key_signing.cc).
    bool SignFile(SyncFileEntry& entry, bool refresh_o_time);
    // The entry's signature over its "main" part, as SignFile makes it. A
    // managed folder's entries are verified by its access list (its user's
    // key and write entry); without a list they are refused.
    bool VerifyFileSignature(const SyncFileEntry& entry) const;

protected:
    // The signature of entry data with the key this folder signs entries
    // with; empty when there is none.
    virtual ByteVector SignEntryData(const ByteVector& data) const = 0;
    virtual bool VerifyEntryData(const ByteVector& data, const ByteVector& signature) const = 0;

    FolderKey() = default;
    // "peerid" when it is a string of exactly 20 bytes.
    void LoadPeerId(const BencodedDict& stored);

    mutable std::mutex peerIdMutex_;
    PeerID peerId;  // guarded by peerIdMutex_
    // Written by every signing, and entries are signed on the indexing
    // workers at the same time.
    std::atomic<int64_t> signTime{0};
};

class UnmanagedFolderKey final : public FolderKey {
public:
    explicit UnmanagedFolderKey(const std::string& secret_text);
    explicit UnmanagedFolderKey(std::shared_ptr<SyncSecret> secret);
    explicit UnmanagedFolderKey(const BencodedDict& stored);

    bool IsValid() const override { return secret_ != nullptr; }
    int GetKeyType() const override { return 0; }
    const ByteVector& GetId() const override;
    bool CanWrite() const override { return secret_ && secret_->CanWrite(); }
    bool CanEncrypt() const override { return secret_ && secret_->CanEncrypt(); }
    bool IsEncryptedFolder() const override { return secret_ && secret_->IsEncryptedFolder(); }
    std::shared_ptr<SyncSecret> GetSecret() const override { return secret_; }
    bool Save(BencodedDict& out, bool shareable) const override;
    bool IsInvitation() const override { return secret_ && secret_->IsInvitation(); }
    const HashProvider& GetHashProvider() const override;
    std::shared_ptr<FolderKey> Clone() const override;

protected:
    // The secret's Ed25519 pair (read-write secrets sign; a read-only one
    // verifies once it learned the folder's public key).
    ByteVector SignEntryData(const ByteVector& data) const override;
    bool VerifyEntryData(const ByteVector& data, const ByteVector& signature) const override;

private:
    std::shared_ptr<SyncSecret> secret_;
};

class ManagedFolderKey final : public FolderKey, public HashProvider {
public:
    ManagedFolderKey(std::shared_ptr<UserIdentity> identity,
                     std::shared_ptr<X509SyncCertificate> root_cert,
                     std::shared_ptr<X509SyncCertificate> access_cert);
    // From the stored form; not valid unless both certificates decode, the
    // access certificate names this identity and the identity holds its
    // private keys.
    ManagedFolderKey(const std::shared_ptr<UserIdentity>& identity, const BencodedDict& stored);
    // The key of a folder this identity creates and owns: a root certificate
    // of the identity's authority keys, an access certificate it issues to
    // the identity, and the access list that makes the identity the folder's
    // owner and writer. Null when the identity holds no private keys or a
    // certificate or entry cannot be made.
    static std::shared_ptr<ManagedFolderKey> CreateForNewFolder(
        const std::shared_ptr<UserIdentity>& identity);

    bool IsValid() const override;
    int GetKeyType() const override { return 1; }
    const ByteVector& GetId() const override { return folderId_; }
    // Not when forced read-only; else while this identity's valid write entry
    // of the access list has come into force.
    bool CanWrite() const override;
    bool CanEncrypt() const override { return false; }
    bool IsEncryptedFolder() const override { return false; }
    std::shared_ptr<SyncSecret> GetSecret() const override { return nullptr; }
    bool Save(BencodedDict& out, bool shareable) const override;
    bool IsInvitation() const override { return false; }
    const HashProvider& GetHashProvider() const override { return *this; }
    std::shared_ptr<FolderKey> Clone() const override;

    void SetFolderACL(std::shared_ptr<FolderACL> acl) { acl_ = std::move(acl); }
    const std::shared_ptr<FolderACL>& GetFolderACL() const { return acl_; }
    void SetForceReadOnly(bool force_read_only) { forceReadOnly_ = force_read_only; }
    bool IsForceReadOnly() const { return forceReadOnly_; }
    const std::shared_ptr<UserIdentity>& GetIdentity() const { return identity_; }
    const std::shared_ptr<X509SyncCertificate>& GetRootCertificate() const { return rootCert_; }
    const std::shared_ptr<X509SyncCertificate>& GetAccessCertificate() const { return accessCert_; }

    // ---- this identity in the folder's access list ----
    // Each null when the list holds none (or no list is set).
    AccessACLEntry* GetOwnAccessEntry() const;
    WriteACLEntry* GetOwnWriteEntry() const;
    AuthorityACLEntry* GetOwnAuthorityEntry() const;
    // The certificate of this identity's valid authority entry, given the
    // identity's authority private key so that it can sign entries; null
    // without one.
    std::shared_ptr<X509SyncCertificate> GetOwnAuthorityCertificate() const;
    // A valid authority entry whose time has come.
    bool IsAuthorityActive() const;
    // Appends the entry and, each once, every entry that vouches for it: the
    // authority that signed it and, for an authority, the issuer of its
    // certificate.
    void CollectEntryChain(const BaseACLEntry* entry,
                           std::vector<const BaseACLEntry*>& chain) const;
    // What this device presents in the folder's TLS connections: the root,
    // then the authority certificates between it and the access certificate.
    std::vector<std::shared_ptr<X509SyncCertificate>> GetCertificateChain() const;

protected:
    // The identity's own file key.
    ByteVector SignEntryData(const ByteVector& data) const override;
    bool VerifyEntryData(const ByteVector&, const ByteVector&) const override { return false; }

private:
    bool LoadFrom(const std::shared_ptr<UserIdentity>& identity, const BencodedDict& stored);
    void ComputeFolderId();

    std::shared_ptr<X509SyncCertificate> rootCert_;
    std::shared_ptr<X509SyncCertificate> accessCert_;
    std::shared_ptr<UserIdentity> identity_;
    std::shared_ptr<FolderACL> acl_;
    bool forceReadOnly_ = false;
    ByteVector folderId_;
};
