/*
 * Hashes bytes fed in pieces with SHA-256; Final gives the digest, or an empty vector on failure.
 */
#include "sync/crypto/sha2.h"

Sha2::Sha2() : context_("SHA256", kDigestSize) {}

Sha2& Sha2::Update(const void* bytes, uint64_t count) {
    context_.Update(bytes, count);
    return *this;
}

ByteVector Sha2::Final() {
    ByteVector digest;
    digest.resize(kDigestSize);
    if (!context_.Finish(digest.data())) digest.clear();
    return digest;
}
