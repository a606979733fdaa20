// SHA-256 through OpenSSL. Made through CreateSha2; see BaseHash for its use.
#pragma once

#include "sync/util/digest/base_hash.h"
#include "sync/util/digest/evp_digest.h"

class Sha2 : public BaseHash {
public:
    static constexpr int32_t kDigestSize = 32;

    Sha2();
    Sha2& Update(const void* bytes, uint64_t count) override;
    ByteVector Final() override;
    int32_t GetDigestSize() const override { return kDigestSize; }
    bool IsAvailable() override { return context_.IsReady(); }

private:
    EvpDigest context_;
};
