/*
 * Hashes bytes fed in pieces with SHA-1; Final gives the digest, or an empty vector on failure.
 */
#include "sync/crypto/sha1.h"

Sha1::Sha1() : context_("SHA1", kDigestSize) {}

Sha1& Sha1::Update(const void* bytes, uint64_t count) {
    context_.Update(bytes, count);
    return *this;
}

ByteVector Sha1::Final() {
    ByteVector digest;
    digest.resize(kDigestSize);
    if (!context_.Finish(digest.data())) digest.clear();
    return digest;
}
