// The common ground of every OpenSSL user in the system: one-time library
// initialisation, trusted-CA locations for an SSL context, and the error queue
// as log text. All functions are safe to call from any thread; the error queue
// is per thread, so GetOpenSSLErrors reports the calling thread's errors.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

typedef struct ssl_ctx_st SSL_CTX;
typedef struct x509_store_st X509_STORE;

// Runs the library initialisation once per process; concurrent callers wait
// for the first.
void InitOpenSSLOnce();

// Gives the context the first trusted-CA location that OpenSSL accepts.
// False when none qualified.
bool LoadTrustedCA(SSL_CTX* context);

// One place LoadTrustedCA looks: a bundle file (a directory found there is
// still taken as a directory) or a hashed certificate directory.
struct TrustedCALocation {
    std::string path;
    bool is_directory = false;
};
// The system's locations, in the order they are tried.
const std::vector<TrustedCALocation>& DefaultTrustedCALocations();
bool LoadTrustedCAFrom(SSL_CTX* context, const std::vector<TrustedCALocation>& locations);
// The same into a certificate store of one's own.
bool LoadTrustedCAInto(X509_STORE* store, const std::vector<TrustedCALocation>& locations);

// Every error in the calling thread's OpenSSL error queue, one per line, no
// trailing newline; the queue is empty afterwards.
std::string GetOpenSSLErrors();

// The random source for certificate serial numbers: fills up to `count` bytes
// and answers how many it delivered. Replaceable so that a failing source can
// be shown to stop certificate creation; SetCertificateRandomSource(nullptr)
// restores the system source. Not to be swapped while certificates are made.
using CertificateRandomSource = uint32_t (*)(void* buffer, uint32_t count);
uint32_t CertificateRandomBytes(void* buffer, uint32_t count);
CertificateRandomSource SetCertificateRandomSource(CertificateRandomSource source);
