// A user identity: what a person is in managed folders. A name and three key
// pairs: "access" (RSA) goes with the access certificates through which the
// user reaches folders, "authority" (RSA) signs access-list entries, "file"
// (Ed25519) signs the file entries the user writes. The identity's id is the
// Sha3 digest of its bencoded public keys; the name takes no part in it.
//
// The device's own identity holds the private keys; identities learned from
// others hold public keys only.
//
// Stored form: {"name", "public_keys": {"access", "authority", "file"},
// "private_keys": {...}}; RSA keys as PKCS #1 DER, Ed25519 keys as their 32
// bytes. The public form leaves "private_keys" out.
//
// Threads: immutable once built, apart from SetName; shared read-only by
// shared pointer.
#pragma once

#include <memory>
#include <string>

#include "sync/util/benc_entity.h"
#include "sync/util/byte_vector.h"

class ED25519PrivateKey;
class ED25519PublicKey;
class RSAPrivateKey;
class RSAPublicKey;

class UserIdentity {
public:
    // A new identity with fresh keys (two 2048-bit RSA pairs, one Ed25519
    // pair). When a key cannot be made the identity stays empty and invalid.
    explicit UserIdentity(const std::string& user_name);
    // From the stored form. A missing or undecodable key leaves it invalid.
    explicit UserIdentity(const BencodedDict& stored);
    ~UserIdentity();
    UserIdentity(const UserIdentity&) = delete;
    UserIdentity& operator=(const UserIdentity&) = delete;

    // A name and the three public keys.
    bool IsValid() const;
    // Same name and same id.
    bool IsSameAs(const UserIdentity& other) const;
    // The three private keys are held.
    bool HasPrivateKeys() const;

    // The full form; "private_keys" only when the access and authority private
    // keys are held. False when a key cannot be written.
    bool Save(BencodedDict& out) const;
    // "name" and "public_keys" only: what access lists and invitations carry.
    bool SavePublic(BencodedDict& out) const;
    bool SavePublicKeys(BencodedDict& out) const;
    bool SavePrivateKeys(BencodedDict& out) const;

    void SetName(const std::string& user_name) { name_ = user_name; }
    const std::string& GetUserName() const { return name_; }
    // 32 bytes; empty while the public keys are incomplete.
    const ByteVector& GetId() const { return id_; }
    // The id in Base32: 52 characters.
    std::string GetUserId() const;

    const std::shared_ptr<RSAPublicKey>& GetAccessPublicKey() const { return access_public_; }
    const std::shared_ptr<RSAPrivateKey>& GetAccessPrivateKey() const { return access_private_; }
    const std::shared_ptr<RSAPublicKey>& GetAuthorityPublicKey() const { return authority_public_; }
    const std::shared_ptr<RSAPrivateKey>& GetAuthorityPrivateKey() const {
        return authority_private_;
    }
    const std::shared_ptr<ED25519PublicKey>& GetFilePublicKey() const { return file_public_; }
    const std::shared_ptr<ED25519PrivateKey>& GetFilePrivateKey() const { return file_private_; }

private:
    bool LoadPublicKeys(const BencodedDict& keys);
    bool LoadPrivateKeys(const BencodedDict& keys);
    void ComputeId();

    std::shared_ptr<RSAPublicKey> access_public_;
    std::shared_ptr<RSAPrivateKey> access_private_;
    std::shared_ptr<RSAPublicKey> authority_public_;
    std::shared_ptr<RSAPrivateKey> authority_private_;
    std::shared_ptr<ED25519PublicKey> file_public_;
    std::shared_ptr<ED25519PrivateKey> file_private_;
    std::string name_;
    ByteVector id_;
};
