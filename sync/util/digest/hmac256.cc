#include "sync/util/digest/hmac256.h"

#include <openssl/core_names.h>
#include <openssl/params.h>

#include "sync/logging/pnlog.h"

namespace {

// Fetched once, like the digests: the lookup costs more than a short MAC.
// Immutable once fetched, shared by all threads for the life of the process.
EVP_MAC* Mac() {
    static EVP_MAC* const mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    return mac;
}

}  // namespace

HMAC256::HMAC256(const ByteVector& key) {
    if (EVP_MAC* mac = Mac()) context_ = EVP_MAC_CTX_new(mac);
    char digest[] = "SHA256";
    const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                                 OSSL_PARAM_construct_end()};
    // A null key would mean "no key"; the empty key needs a real, empty buffer.
    static const unsigned char kEmptyKey[1] = {0};
    const unsigned char* keyBytes = key.empty() ? kEmptyKey : key.data();
    ready_ = context_ != nullptr && EVP_MAC_init(context_, keyBytes, key.size(), params) == 1;
    if (!ready_) LogMessage(LOG_TLS, "OpenSSL: HMAC-SHA256 set-up failed");
}

HMAC256::~HMAC256() {
    EVP_MAC_CTX_free(context_);
}

HMAC256& HMAC256::Update(const void* bytes, uint64_t count) {
    if (ready_ && !finished_ && count > 0)
        ready_ = EVP_MAC_update(context_, static_cast<const unsigned char*>(bytes), count) == 1;
    return *this;
}

ByteVector HMAC256::Final() {
    if (ready_ && !finished_) {
        finished_ = true;
        mac_.resize(kDigestSize);
        size_t length = 0;
        if (EVP_MAC_final(context_, mac_.data(), &length, mac_.size()) != 1 ||
            length != static_cast<size_t>(kDigestSize)) {
            mac_.clear();
            ready_ = false;
        }
    }
    if (!ready_) LogMessage(LOG_TLS, "OpenSSL: HMAC-SHA256 failed");
    return mac_;
}
