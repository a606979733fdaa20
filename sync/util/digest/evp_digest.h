// An OpenSSL EVP message-digest context, the engine behind Sha1 and Sha2.
// One computation, one thread. After Finish the context takes no more input,
// and a repeated Finish hands back the same digest.
#pragma once

#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>

class EvpDigest {
public:
    // md: the fetched digest (looked up once per process by its user: the
    // lookup costs more than hashing a short message); name: for the log.
    EvpDigest(const EVP_MD* md, const char* name, int size);
    ~EvpDigest();
    EvpDigest(const EvpDigest&) = delete;
    EvpDigest& operator=(const EvpDigest&) = delete;

    bool IsReady() const { return ready_; }
    void Update(const void* bytes, uint64_t count);
    // Writes size bytes into out; false when the context could not be set up.
    bool Finish(uint8_t* out);

private:
    EVP_MD_CTX* context_ = nullptr;
    int size_;
    bool ready_ = false;
    bool finished_ = false;
    uint8_t digest_[EVP_MAX_MD_SIZE] = {};
};
