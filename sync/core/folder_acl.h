// What a managed folder's key reads of the folder's access list. The list
// itself (its signed entries, their checks and the merge with peers) is built
// on this interface; a key holds the list its folder gives it.
//
// Threads: core message thread, like the key and the list.
#pragma once

#include <cstdint>
#include <memory>

#include "sync/util/byte_vector.h"

class X509SyncCertificate;

class FolderACL {
public:
    virtual ~FolderACL() = default;

    // The user's valid write entry: true with the entry's "time", the second
    // from which it lets the user write; false when the user has none.
    virtual bool FindValidWriteTime(const ByteVector& userId, int64_t* time) const = 0;
    // An independent copy made through the list's stored form and bound to
    // `root`; null when it cannot be rebuilt.
    virtual std::shared_ptr<FolderACL> CopyWithRoot(
        const std::shared_ptr<X509SyncCertificate>& root) const = 0;
};
