// SHA-1 through OpenSSL. Made through CreateSha1; see BaseHash for its use.
#pragma once

#include "sync/util/digest/base_hash.h"
#include "sync/util/digest/evp_digest.h"

class Sha1 : public BaseHash {
public:
    static constexpr int32_t kDigestSize = 20;

    Sha1();
    Sha1& Update(const void* bytes, uint64_t count) override;
    ByteVector Final() override;
    int32_t GetDigestSize() const override { return kDigestSize; }
    bool IsAvailable() override { return context_.IsReady(); }

private:
    EvpDigest context_;
};
