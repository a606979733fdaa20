#include "sync/util/digest/sha1.h"

namespace {

// Immutable once fetched, shared by all threads for the life of the process.
const EVP_MD* Sha1Digest() {
    static EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA1", nullptr);
    return md;
}

}  // namespace

Sha1::Sha1() : context_(Sha1Digest(), "SHA1", kDigestSize) {}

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
