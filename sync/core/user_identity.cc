#include "sync/core/user_identity.h"

#include "sync/util/base64.h"

std::string UserIdentity::GetUserId() const {
    return Base32Encode(identity_);
}
