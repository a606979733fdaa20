// The user identity this device works for: a user name and the identity's
// public key bytes. The keys themselves arrive with the identity store; until
// then an identity is its name and its identity bytes, and an identity read
// from the state file keeps its stored record ("name", "public_keys",
// "private_keys") so that saving it again loses none of its keys.
//
// Threads: immutable once made; shared between threads by shared pointer.
#pragma once

#include <memory>
#include <string>

#include "sync/util/benc_entity.h"
#include "sync/util/byte_vector.h"

class UserIdentity {
public:
    UserIdentity(std::string userName, ByteVector identityBytes)
        : user_name_(std::move(userName)), identity_(std::move(identityBytes)) {}
    // From the stored record. Without the three public keys the identity is
    // not valid; its id is the digest of the bencoded public keys.
    explicit UserIdentity(const BencodedDict& stored);

    // The stored record: "name", "public_keys" and, when held,
    // "private_keys". False when there is nothing to write.
    bool Save(BencodedDict& out) const;

    // A name and identity bytes are both there.
    bool IsValid() const { return !user_name_.empty() && !identity_.empty(); }
    // Same user name and same identity bytes.
    bool IsSameAs(const UserIdentity& other) const {
        return user_name_ == other.user_name_ && identity_ == other.identity_;
    }
    // The identity's id as Base32 text.
    std::string GetUserId() const;
    const std::string& GetUserName() const { return user_name_; }
    const ByteVector& GetIdentityBytes() const { return identity_; }

private:
    std::string user_name_;
    ByteVector identity_;
    BencodedDict stored_;
};
