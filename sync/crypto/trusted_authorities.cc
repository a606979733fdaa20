/*
 * Keeps certificate stores in memory, one per extra CA file name plus one for the empty name, and
 * reads files only when no current store exists. AcquireStore stamps the extra file, looks for an
 * entry with the same name and stamp, and otherwise has Load build a new store. The entries and
 * the load counter are guarded by one mutex.
 */
#include "sync/crypto/trusted_authorities.h"

#include <openssl/x509_vfy.h>
#include <sys/stat.h>

#include <algorithm>
#include <utility>

#include "sync/logging/pnlog.h"

// The inode catches a file replaced by renaming another over it; size and nanosecond time catch
// one rewritten in place.
bool TrustedAuthorities::FileStamp::operator==(const FileStamp& other) const {
    return present == other.present && device == other.device && inode == other.inode &&
           size == other.size && modified.tv_sec == other.modified.tv_sec &&
           modified.tv_nsec == other.modified.tv_nsec;
}

TrustedAuthorities::TrustedAuthorities(std::vector<TrustedCALocation> locations)
    : locations_(std::move(locations)) {}

TrustedAuthorities::~TrustedAuthorities() = default;

TrustedAuthorities::FileStamp TrustedAuthorities::StampOf(const std::string& path) {
    FileStamp stamp;
    struct stat info {};
    // An empty path and a missing file both give the default stamp. That stamp equals itself, so
    // such a store stays cached, until a missing file appears.
    if (path.empty() || stat(path.c_str(), &info) != 0) return stamp;
    stamp.present = true;
    stamp.device = info.st_dev;
    stamp.inode = info.st_ino;
    stamp.size = info.st_size;
    stamp.modified = info.st_mtim;
    return stamp;
}

TrustedAuthorities::Store TrustedAuthorities::Load(const std::string& extra_file) {
    InitOpenSSLOnce();
    Store store(X509_STORE_new(), X509_STORE_free);
    if (!store) {
        LogMessage(LOG_TLS, "TLS: can't make a certificate store: %s", GetOpenSSLErrors().c_str());
        return nullptr;
    }
    // Changes shared state, so the caller must hold mutex_. The count goes up even if no authority
    // is then found.
    ++loads_;
    if (!LoadTrustedCAInto(store.get(), locations_)) {
        // Without authorities nothing could verify; refusing every server
        // then is what the check does anyway.
        LogMessage(LOG_TLS, "TLS: no certificate authorities found");
        GetOpenSSLErrors();
    }
    // Beside the system's authorities, never instead of them.
    if (!extra_file.empty() && X509_STORE_load_file(store.get(), extra_file.c_str()) != 1) {
        const std::string errors = GetOpenSSLErrors();
        LogMessage(LOG_TLS, "OpenSSL: failed to load X509 trusted CA from \"%s\": %s",
                   extra_file.c_str(), errors.c_str());
    }
    return store;
}

TrustedAuthorities::Store TrustedAuthorities::AcquireStore(const std::string& extra_file) {
    // Taken before the file is read: if the file changes during the load, the stored stamp is
    // already out of date and the next call reads it again.
    const FileStamp stamp = StampOf(extra_file);
    // Held during the load as well, so threads that ask at the same time wait for one store
    // instead of each reading the files.
    std::lock_guard<std::mutex> hold(mutex_);
    auto found = std::find_if(entries_.begin(), entries_.end(),
                              [&](const Entry& entry) { return entry.extra_file == extra_file; });
    if (found != entries_.end() && found->stamp == stamp && found->store) return found->store;
    Store store = Load(extra_file);
    if (!store) return nullptr;
    if (found != entries_.end()) {
        found->stamp = stamp;
        found->store = store;
        return store;
    }
    if (!extra_file.empty()) {
        const size_t extras = static_cast<size_t>(
            std::count_if(entries_.begin(), entries_.end(),
                          [](const Entry& entry) { return !entry.extra_file.empty(); }));
        if (extras >= kMaxExtraStores) {
            // Entries are appended, so the first one with a name is the oldest. With a, b and c
            // cached, asking for d drops a. The store without an extra file is neither counted nor
            // dropped, and a dropped store lives on while someone holds it.
            auto oldest = std::find_if(entries_.begin(), entries_.end(), [](const Entry& entry) {
                return !entry.extra_file.empty();
            });
            entries_.erase(oldest);
        }
    }
    entries_.push_back(Entry{extra_file, stamp, store});
    return store;
}

uint64_t TrustedAuthorities::GetLoadCount() const {
    std::lock_guard<std::mutex> hold(mutex_);
    return loads_;
}
