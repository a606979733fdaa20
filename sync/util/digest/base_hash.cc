/*
 * Forwards vectors to the virtual Update, and makes fresh SHA-1 and SHA-256 objects that the
 * caller owns.
 */
#include "sync/util/digest/base_hash.h"

#include "sync/util/digest/sha1.h"
#include "sync/util/digest/sha2.h"

BaseHash& BaseHash::UpdateVector(const ByteVector& bytes) {
    return Update(bytes.empty() ? nullptr : bytes.data(), bytes.size());
}

std::unique_ptr<BaseHash> CreateSha1() {
    return std::make_unique<Sha1>();
}

std::unique_ptr<BaseHash> CreateSha2() {
    return std::make_unique<Sha2>();
}
