// Folder secrets: the short texts users copy to share a folder. A secret text
// alone decides the folder it names (its share id), what its holder may do, the
// Ed25519 key pair that signs file entries, the key material of peer
// connections and, for encrypted folders, the key of names and data.
//
// Four families live side by side; Create tries the newest first:
//   4  "G" read-write, "H" read-only (53 characters; SHA-256)
//   3  "D"/"M" read-write, "E" read-only (59), "F" encrypted storage peer (33);
//      digests by Sha3 (Keccak-256), the folder's data key from the seed
//   2  "A" read-write, "B" read-only, "C" invitation (33; SHA-1)
//   1  legacy texts: 16 or 32 Base32 characters, "R" and 32, or Base64 of 41
//      characters or more (SHA-256); they carry no key pair
// A text may end in "@host", the host of the folder's configuration server.
//
// Threads: no lock. A secret is built whole by its constructor; afterwards only
// SetPubKey, MakeReadOnly and AdoptSecret change it, and they must not run
// while other threads read it. Secret material is wiped when a secret dies and
// is never logged.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "sync/crypto/ed25519.h"
#include "sync/keys/hash_provider.h"
#include "sync/util/byte_vector.h"

enum SecretAccessType : int32_t {
    ACCESS_INVALID = 0,
    ACCESS_READ_WRITE = 1,
    ACCESS_READ_ONLY = 2,
    ACCESS_INVITATION = 3,
    ACCESS_ENCRYPTED = 4,
};

// "invalid", "read-write", "read-only", "invitation", "encrypted"; "unknown"
// for any other value.
const char* SecretAccessTypeText(int32_t access_type);

class SyncSecret : public HashProvider {
public:
    ~SyncSecret() override;
    SyncSecret(const SyncSecret&) = delete;
    SyncSecret& operator=(const SyncSecret&) = delete;

    // The first family (newest first) that recognises the text, or null. A
    // refusal is logged with the first character and the length only.
    static std::shared_ptr<SyncSecret> Create(const std::string& input);
    // New secret texts without host part; empty when the system's random
    // source fails. "A", "C", "D" and "M": 33 characters; "G": 53.
    static std::string GenerateA();
    static std::string GenerateC();
    static std::string GenerateD();
    static std::string GenerateM();
    static std::string GenerateG();

    bool IsValid() const { return accessType != ACCESS_INVALID; }
    bool IsReadWrite() const { return accessType == ACCESS_READ_WRITE; }
    bool IsInvitation() const { return accessType == ACCESS_INVITATION; }
    // The secret of a user's device folder: a read-write "M" secret.
    bool IsMasterFolderSecret() const {
        return accessType == ACCESS_READ_WRITE && text.size() == 33 && text[0] == 'M';
    }
    SecretAccessType GetAccessType() const { return accessType; }
    // The key material of connections to storage-only peers.
    const ByteVector& GetEncryptedConnectionKey() const { return shareKey; }
    // The key material of every other connection.
    virtual const ByteVector& GetConnectionKey() const { return shareKey; }
    // 32 bytes (families 1 and 4) or 20 bytes (families 2 and 3).
    const ByteVector& GetShareId() const { return shareId; }
    // The text, with "@host" when a host part was given.
    std::string GetSecretText() const;
    // The read-only form of a read-write secret, with "@host" when given.
    std::string GetReadOnlySecretText() const;
    // The "F" form of an encrypted-folder secret; empty for other families.
    virtual std::string GetEncryptedSecretText() const { return std::string(); }
    const std::string& GetHost() const { return host; }
    bool HasNoHostSuffix() const { return host.empty(); }

    // The 64-byte Ed25519 signature; empty unless the secret is read-write.
    virtual ByteVector Sign(const ByteVector& data) const;
    // False without a known public key. Legacy secrets (family 1) have no key
    // pair and so verify nothing: they refuse every signature.
    virtual bool Verify(const ByteVector& data, const ByteVector& signature) const;
    // Adopts a folder public key learned from a peer once it is proved against
    // this read-only or encrypted secret; false and no change otherwise.
    // A legacy secret has no key to learn: it answers true and keeps nothing
    // (its Verify still refuses every signature).
    virtual bool SetPubKey(const ByteVector& public_key);
    // The folder's Ed25519 public key; empty when not known.
    virtual const ByteVector& GetPubKey() const;
    bool CanWrite() const { return IsReadWrite(); }
    // Names and data can be decrypted with this secret: "D", "M" and "E".
    virtual bool CanEncrypt() const { return false; }
    // The 16-byte AES key of names and data; empty where there is none.
    virtual ByteVector GetEncryptionKey() const;
    virtual bool IsEncryptedFolder() const { return false; }
    // Turns a read-write secret into its read-only form (family 2 only).
    virtual bool MakeReadOnly();
    // Takes over a secret of the same family and folder (family 2 only).
    virtual bool AdoptSecret(const std::shared_ptr<SyncSecret>& other);
    // The read-only text of a read-write secret, without host part.
    virtual std::string FormatReadOnlySecret() const = 0;

    // Same host and same secret text.
    bool operator==(const SyncSecret& other) const;

protected:
    // Splits "text@host" at the first '@'.
    explicit SyncSecret(const std::string& input);
    // A form of this secret with "@host" when a host part was given.
    std::string WithHost(const std::string& form) const;

    std::string text;
    ByteVector seed;
    ByteVector readOnlyKey;
    ByteVector shareKey;
    ByteVector shareId;
    std::string host;
    SecretAccessType accessType = ACCESS_INVALID;
};

// Families 2 to 4: the Ed25519 key pair of a read-write secret, or the public
// key a read-only holder learned from peers.
class KeyedSyncSecret : public SyncSecret {
public:
    ~KeyedSyncSecret() override;
    ByteVector Sign(const ByteVector& data) const override;
    bool Verify(const ByteVector& data, const ByteVector& signature) const override;
    bool SetPubKey(const ByteVector& public_key) override;
    const ByteVector& GetPubKey() const override;
    // The read-only letter followed by the Base32 of the read-only key.
    std::string FormatReadOnlySecret() const override;

protected:
    // signs_digest: signatures cover the SHA-1 of the data, not the data.
    KeyedSyncSecret(const std::string& input, bool signs_digest, char read_only_letter)
        : SyncSecret(input), signsDigest_(signs_digest), readOnlyLetter_(read_only_letter) {}
    // Which access types learn the folder's public key from peers, and the
    // proof of an offered key against what this secret knows.
    virtual bool TakesPublicKey() const;
    virtual bool ProvesPublicKey(const ByteVector& public_key) const;
    // Fills both keys from `seed`; false when no key pair comes out.
    bool MakeKeyPair();
    // The bytes that are signed: the data itself, or its SHA-1 digest.
    ByteVector SignedBytes(const ByteVector& data) const;

    // The 32-byte seed buffer followed by the public key.
    ByteVector privateKey;
    ByteVector publicKey;

private:
    // Shared by copies: it checks the pair it is given, whoever holds it.
    std::shared_ptr<Ed25519Signer> signer_ = std::make_shared<Ed25519Signer>();
    bool signsDigest_;
    char readOnlyLetter_;
};

class SyncSecret_v1 final : public SyncSecret {
public:
    explicit SyncSecret_v1(const std::string& input);
    bool Verify(const ByteVector& data, const ByteVector& signature) const override;
    bool SetPubKey(const ByteVector& public_key) override;
    std::string FormatReadOnlySecret() const override;
};

class SyncSecret_v2 final : public KeyedSyncSecret {
public:
    explicit SyncSecret_v2(const std::string& input);
    bool MakeReadOnly() override;
    bool AdoptSecret(const std::shared_ptr<SyncSecret>& other) override;
};

class SyncSecret_v3 final : public KeyedSyncSecret {
public:
    explicit SyncSecret_v3(const std::string& input);
    ~SyncSecret_v3() override;
    const ByteVector& GetConnectionKey() const override { return readOnlyKey; }
    std::string GetEncryptedSecretText() const override;
    bool CanEncrypt() const override { return !readOnlyKey.empty(); }
    ByteVector GetEncryptionKey() const override;
    bool IsEncryptedFolder() const override { return true; }

protected:
    bool TakesPublicKey() const override;
    bool ProvesPublicKey(const ByteVector& public_key) const override;

private:
    ByteVector encryptedPeerKey;
};

class SyncSecret_v4 final : public KeyedSyncSecret {
public:
    explicit SyncSecret_v4(const std::string& input);
    std::unique_ptr<BaseHash> CreateHash0() const override { return CreateSha2(); }
    std::unique_ptr<BaseHash> CreateHash1() const override { return CreateSha2(); }
    std::unique_ptr<BaseHash> CreateHash2() const override { return CreateSha2(); }
    std::unique_ptr<BaseHash> CreateHash3() const override { return CreateSha2(); }
    std::unique_ptr<BaseHash> CreateHash4() const override { return CreateSha2(); }
    std::unique_ptr<BaseHash> CreateHash5() const override { return CreateSha2(); }
};

// "%02X%02X" of the last two share-id bytes ("0000" for a shorter id): the
// name under which a folder's connection key appears in logs.
std::string FormatShortKeyId(const SyncSecret& secret);
// The same of any folder id, a managed folder's included.
std::string FormatShortKeyId(const ByteVector& id);
