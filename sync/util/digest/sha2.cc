#include "sync/util/digest/sha2.h"

namespace {

// Immutable once fetched, shared by all threads for the life of the process.
const EVP_MD* Sha256Digest() {
    static EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    return md;
}

}  // namespace

Sha2::Sha2() : context_(Sha256Digest(), "SHA256", kDigestSize) {}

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
