// The part every cloud store's listing shares: the whole listing is fetched
// at construction and held in order; the current entry is the first, and a
// failed listing keeps its error code, which callers check before reading an
// entry. Names that could lead out of the folder (empty, "." and "..") are
// never presented.
//
// Threads: one thread at a time, that of its DirectoryIterator.
#pragma once

#include <list>
#include <string>

#include "sync/util/files/directory_iterator.h"

// A name of one component that stays in its folder: not empty, ".", ".."
// and without "/".
inline bool IsSafeCloudName(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

template <typename Entry>
class CloudDirectoryEnumBase : public DirectoryEnumImplBase {
public:
    const void* GetEntry() const override { return &entries_.front(); }
    int GetError() const override { return error_; }
    bool IsValid() const override { return !entries_.empty() || error_ != 0; }

protected:
    // The text after the last "/" of a key.
    static std::string LastComponent(const std::string& key) {
        const size_t slash = key.rfind('/');
        return slash == std::string::npos ? key : key.substr(slash + 1);
    }

    std::list<Entry> entries_;
    int error_ = 0;
};
