// The user identity this device works for: a user name and the identity's
// public key bytes. The keys themselves arrive with the identity store; until
// then an identity is its name and its identity bytes.
//
// Threads: immutable once made; shared between threads by shared pointer.
#pragma once

#include <memory>
#include <string>

#include "sync/util/byte_vector.h"

class UserIdentity {
public:
    UserIdentity(std::string userName, ByteVector identityBytes)
        : user_name_(std::move(userName)), identity_(std::move(identityBytes)) {}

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
};
