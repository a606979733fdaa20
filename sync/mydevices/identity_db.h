// The device folder's database of the user identities it knows. Until the
// device folder keeps it on disk, it holds them in memory.
//
// Threads: under the core lock.
#pragma once

#include <memory>
#include <vector>

#include "sync/core/user_identity.h"

class IdentityDB {
public:
    // The flag marks the identity as this device's own.
    void Add(std::shared_ptr<UserIdentity> identity, bool own) {
        entries_.push_back({std::move(identity), own});
    }
    struct Entry {
        std::shared_ptr<UserIdentity> identity;
        bool own = false;
    };
    const std::vector<Entry>& GetEntries() const { return entries_; }

private:
    std::vector<Entry> entries_;
};
