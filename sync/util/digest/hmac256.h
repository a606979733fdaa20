// HMAC-SHA256 (RFC 2104) through OpenSSL's EVP_MAC. Kept as a local object by
// its callers: construct with the key, feed the message with Update, take the
// 32-byte MAC with Final. One thread at a time.
#pragma once

#include <openssl/evp.h>

#include "sync/util/digest/base_hash.h"

class HMAC256 : public BaseHash {
public:
    static constexpr int32_t kDigestSize = 32;

    // An empty key is the empty HMAC key of RFC 2104, not a missing one.
    explicit HMAC256(const ByteVector& key);
    ~HMAC256() override;
    HMAC256& Update(const void* bytes, uint64_t count) override;
    // The MAC; an empty vector when OpenSSL could not compute it (logged).
    ByteVector Final() override;
    int32_t GetDigestSize() const override { return kDigestSize; }

private:
    EVP_MAC_CTX* context_ = nullptr;
    bool ready_ = false;
    bool finished_ = false;
    ByteVector mac_;
};
