// The certificate authorities the program's HTTPS clients verify servers
// against. Reading the system's bundle (a few hundred PEM certificates) costs
// more than the TLS handshake it serves, so it is read once per run into one
// store that every connection's context shares; the extra file a setting may
// name beside it ("net_http_ca_file") gets a store of its own, read again
// when the file changes. Sharing changes nothing in what a connection
// accepts: the chain still verifies against the same authorities and the
// host name is still checked on each connection.
//
// Threads: any; the stores are made under an internal lock and OpenSSL's
// stores may be shared by connections on several threads.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "sync/crypto/openssl_setup.h"

typedef struct x509_store_st X509_STORE;

class TrustedAuthorities {
public:
    // A store held while a context uses it; the context takes its own
    // reference (SSL_CTX_set1_cert_store), so this may go right after.
    using Store = std::shared_ptr<X509_STORE>;

    // Reads nothing yet: the first AcquireStore does.
    explicit TrustedAuthorities(
        std::vector<TrustedCALocation> locations = DefaultTrustedCALocations());
    ~TrustedAuthorities();
    TrustedAuthorities(const TrustedAuthorities&) = delete;
    TrustedAuthorities& operator=(const TrustedAuthorities&) = delete;

    // The authorities of the first of the locations that loads, with those of
    // the PEM file `extra_file` beside them (none when empty). Null only when
    // OpenSSL could make no store at all; a store without any authority
    // verifies nothing, so every server is refused then.
    Store AcquireStore(const std::string& extra_file);

    // How often a store was read from the files, for the tests.
    uint64_t GetLoadCount() const;

private:
    // What the extra file was when its store was read: a replaced or
    // rewritten file is read again.
    struct FileStamp {
        bool present = false;
        dev_t device = 0;
        ino_t inode = 0;
        off_t size = 0;
        timespec modified{};
        bool operator==(const FileStamp& other) const;
    };
    struct Entry {
        std::string extra_file;
        FileStamp stamp;
        Store store;
    };
    static FileStamp StampOf(const std::string& path);
    Store Load(const std::string& extra_file);

    // Stores for this many extra files at most (besides the system's own):
    // the setting names one at a time, so older ones are only kept for
    // connections still being set up.
    static constexpr size_t kMaxExtraStores = 3;

    const std::vector<TrustedCALocation> locations_;
    mutable std::mutex mutex_;
    std::vector<Entry> entries_;
    uint64_t loads_ = 0;
};
