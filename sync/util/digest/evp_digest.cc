#include "sync/util/digest/evp_digest.h"

#include <cstring>
#include <utility>

#include "sync/logging/pnlog.h"

namespace {

// One finished context per thread waits for the next digest: entry and node
// hashes are short messages by the million, where making and freeing a
// context costs as much as the hashing.
struct SpareContext {
    EVP_MD_CTX* context = nullptr;
    ~SpareContext() { EVP_MD_CTX_free(context); }
};
thread_local SpareContext spare;

}  // namespace

EvpDigest::EvpDigest(const EVP_MD* md, const char* name, int size) : size_(size) {
    context_ = spare.context ? std::exchange(spare.context, nullptr) : EVP_MD_CTX_new();
    ready_ = md != nullptr && context_ != nullptr && EVP_MD_get_size(md) == size &&
             EVP_DigestInit_ex(context_, md, nullptr) == 1;
    if (!ready_) LogMessage(LOG_TLS, "OpenSSL: digest %s is not available", name);
}

EvpDigest::~EvpDigest() {
    if (context_ && !spare.context && ready_)
        spare.context = context_;
    else
        EVP_MD_CTX_free(context_);
}

void EvpDigest::Update(const void* bytes, uint64_t count) {
    if (!ready_ || finished_ || count == 0) return;
    EVP_DigestUpdate(context_, bytes, count);
}

bool EvpDigest::Finish(uint8_t* out) {
    if (!ready_) return false;
    if (!finished_) {
        unsigned int length = 0;
        finished_ = true;
        if (EVP_DigestFinal_ex(context_, digest_, &length) != 1 ||
            length != static_cast<unsigned int>(size_)) {
            ready_ = false;
            return false;
        }
    }
    std::memcpy(out, digest_, size_);
    return true;
}
