/*
 * Prepares OpenSSL once per process, fills a certificate store from the first usable CA location,
 * turns the error queue into text and supplies random bytes through a replaceable function
 * pointer. LoadTrustedCA hands the default list to LoadTrustedCAFrom, which hands the context's
 * own store to LoadTrustedCAInto, where the search runs. Threads share the once flag, the constant
 * location list and the atomic pointer to the random source.
 */
#include "sync/crypto/openssl_setup.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <atomic>
#include <mutex>

#include "sync/logging/pnlog.h"
#include "sync/util/files/sync_file_info.h"
#include "sync/util/posix/thrsync_posix.h"

void InitOpenSSLOnce() {
    static std::once_flag once;
    std::call_once(once, [] {
        OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
        OPENSSL_init_crypto(OPENSSL_INIT_ADD_ALL_CIPHERS | OPENSSL_INIT_ADD_ALL_DIGESTS, nullptr);
    });
}

const std::vector<TrustedCALocation>& DefaultTrustedCALocations() {
    static const std::vector<TrustedCALocation> locations = {
        {"/etc/ssl/certs/ca-certificates.crt", false},
        {"/etc/pki/tls/certs/ca-bundle.crt", false},
        {"/usr/share/ssl/certs/ca-bundle.crt", false},
        {"/usr/local/share/certs/ca-root.crt", false},
        {"/etc/ssl/cert.pem", false},
        {"/etc/ssl/certs/", true},
    };
    return locations;
}

namespace {

// Whether (and how) one location should be handed to OpenSSL.
enum class CAKind { kSkip, kFile, kDirectory };

// For a symlink the location's own flag decides: with is_directory false it counts as a file, with
// true as a directory. A plain file found at a directory location is skipped.
CAKind ClassifyLocation(const TrustedCALocation& location) {
    SyncFileInfo info = SyncFileInfo::Create(location.path);
    if (!info.Exists()) return CAKind::kSkip;
    if (!location.is_directory && (info.IsFile() || info.IsSymlink())) return CAKind::kFile;
    if (info.IsDirectory() || info.IsSymlink()) return CAKind::kDirectory;
    return CAKind::kSkip;
}

}  // namespace

// Stops at the first success, so later locations are not merged in. A null store fails at each
// location that exists, and the result is false.
bool LoadTrustedCAInto(X509_STORE* store, const std::vector<TrustedCALocation>& locations) {
    for (const TrustedCALocation& location : locations) {
        CAKind kind = ClassifyLocation(location);
        if (kind == CAKind::kSkip) continue;
        const char* file = kind == CAKind::kFile ? location.path.c_str() : nullptr;
        const char* dir = kind == CAKind::kDirectory ? location.path.c_str() : nullptr;
        // A location OpenSSL refuses (unreadable, no certificates in it) must
        // not count as loaded: the next one may well work.
        if (store == nullptr || X509_STORE_load_locations(store, file, dir) != 1) {
            // Fetching the text also empties the queue, so this location's errors do not turn up
            // in the log line of the next one.
            std::string errors = GetOpenSSLErrors();
            LogMessage(LOG_TLS, "OpenSSL: failed to load X509 trusted CA from \"%s\": %s",
                       location.path.c_str(), errors.c_str());
            continue;
        }
        LogMessage(LOG_TLS, "OpenSSL: Loaded X509 trusted CA from \"%s\"", location.path.c_str());
        return true;
    }
    LogMessage(LOG_TLS, "OpenSSL: can't find suitable trusted CA location");
    return false;
}

bool LoadTrustedCAFrom(SSL_CTX* context, const std::vector<TrustedCALocation>& locations) {
    return LoadTrustedCAInto(context != nullptr ? SSL_CTX_get_cert_store(context) : nullptr,
                             locations);
}

bool LoadTrustedCA(SSL_CTX* context) {
    return LoadTrustedCAFrom(context, DefaultTrustedCALocations());
}

std::string GetOpenSSLErrors() {
    std::string text;
    // Takes the oldest error off the queue each time; code 0 means the queue is empty and ends the
    // loop.
    while (unsigned long code = ERR_get_error()) {
        char line[256];
        ERR_error_string_n(code, line, sizeof(line));
        if (!text.empty()) text += '\n';
        text += line;
    }
    return text;
}

namespace {

uint32_t SystemRandomBytes(void* buffer, uint32_t count) {
    return GetRandomBytes(buffer, count);
}

std::atomic<CertificateRandomSource> g_random_source{SystemRandomBytes};

}  // namespace

uint32_t CertificateRandomBytes(void* buffer, uint32_t count) {
    return g_random_source.load()(buffer, count);
}

CertificateRandomSource SetCertificateRandomSource(CertificateRandomSource source) {
    // Null becomes the system source, so the stored pointer can always be called. The former
    // source is returned, which lets a caller put it back.
    return g_random_source.exchange(source != nullptr ? source : SystemRandomBytes);
}
