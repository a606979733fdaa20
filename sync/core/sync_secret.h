// Folder secrets: the short texts users copy to share a folder. A secret text
// decides the folder it names (its share id) and what its holder may do. This
// is the narrow part that recognises the four families of secret texts and
// derives their share ids; signing, key adoption and the other key services
// come with the keys subsystem.
//
// A secret is built whole by Create and never changes afterwards, so any
// thread may read it. Secret texts are never logged.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "sync/util/byte_vector.h"

enum SecretAccessType : int32_t {
    ACCESS_INVALID = 0,
    ACCESS_READ_WRITE = 1,
    ACCESS_READ_ONLY = 2,
    ACCESS_INVITATION = 3,
    ACCESS_ENCRYPTED = 4,
};

class SyncSecret {
public:
    virtual ~SyncSecret() = default;
    SyncSecret(const SyncSecret&) = delete;
    SyncSecret& operator=(const SyncSecret&) = delete;

    // The first family (newest first) that recognises the text, or null; a
    // refusal is logged with the first character and the length only.
    static std::shared_ptr<SyncSecret> Create(const std::string& input);
    // A new read-write secret text ("A" and 20 random bytes in Base32); empty
    // when the system's random source fails.
    static std::string GenerateA();

    bool IsValid() const { return accessType != ACCESS_INVALID; }
    bool IsReadWrite() const { return accessType == ACCESS_READ_WRITE; }
    // The secret of a user's device folder: a read-write "M" secret.
    bool IsMasterFolderSecret() const {
        return accessType == ACCESS_READ_WRITE && text.size() == 33 && text[0] == 'M';
    }
    SecretAccessType GetAccessType() const { return accessType; }
    // 32 bytes (families 1 and 4) or 20 bytes (families 2 and 3); empty when
    // the decoded key was too short to derive one.
    const ByteVector& GetShareId() const { return shareId; }
    // The text, with "@host" when a host part was given.
    std::string GetSecretText() const;
    const std::string& GetHost() const { return host; }
    bool HasNoHostSuffix() const { return host.empty(); }

protected:
    // Splits "text@host" at the first '@'.
    explicit SyncSecret(const std::string& input);

    std::string text;
    ByteVector seed;
    ByteVector readOnlyKey;
    ByteVector shareKey;
    ByteVector shareId;
    std::string host;
    SecretAccessType accessType = ACCESS_INVALID;
};

// Legacy secrets: 16 or 32 Base32 characters, "R" and 32, or Base64 texts of
// 41 characters or more. Share ids are SHA-256.
class SyncSecret_v1 final : public SyncSecret {
public:
    explicit SyncSecret_v1(const std::string& input);
};

// "A" (read-write), "B" (read-only), "C" (invitation): 33 characters, SHA-1.
class SyncSecret_v2 final : public SyncSecret {
public:
    explicit SyncSecret_v2(const std::string& input);

private:
    ByteVector publicKey;
};

// Encrypted folders: "D"/"M" (read-write, 33), "E" (read-only, 59), "F"
// (encrypted storage peer, 33); share ids from SHA3-256 (FIPS 202).
class SyncSecret_v3 final : public SyncSecret {
public:
    explicit SyncSecret_v3(const std::string& input);

private:
    ByteVector publicKey;
    ByteVector encryptedPeerKey;
};

// "G" (read-write) and "H" (read-only): 53 characters, SHA-256.
class SyncSecret_v4 final : public SyncSecret {
public:
    explicit SyncSecret_v4(const std::string& input);

private:
    ByteVector publicKey;
};
