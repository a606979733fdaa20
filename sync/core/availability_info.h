// Which peers have which files: the availability record a folder sends to
// peers of one protocol generation (versions 1 to 4), built from the folder's
// tree and its owner context. Building a record walks the tree and marks each
// node's availability data fresh; the record's serialised form is made on
// first use and kept.
//
// The records themselves belong to folder status; folder trees build them
// through the builder registered here. Until one is registered a tree builds
// a stand-in record that only marks the nodes fresh and serialises to nothing.
//
// Threads: core thread, like the tree it is built from.
#pragma once

#include <memory>

#include "sync/util/byte_vector.h"

class SyncFileEntryTree;

class AvailabilityInfo {
public:
    virtual ~AvailabilityInfo() = default;
    // The serialised form, built on first use.
    const ByteVector& GetData() {
        if (!serialised_) {
            data_ = Serialize();
            serialised_ = true;
        }
        return data_;
    }
    // 1 to 4.
    virtual int GetVersion() const = 0;

protected:
    virtual ByteVector Serialize() const = 0;

private:
    ByteVector data_;
    bool serialised_ = false;
};

// Builds the record of `version` (1 to 4) for the tree; null for other versions.
using AvailabilityBuilder = std::unique_ptr<AvailabilityInfo> (*)(
    int version, SyncFileEntryTree& tree, const std::shared_ptr<void>& owner_context);
// One per process; null restores the stand-in. Returns the builder it replaced.
AvailabilityBuilder SetAvailabilityBuilder(AvailabilityBuilder builder);
// Null while none is registered.
AvailabilityBuilder GetAvailabilityBuilder();
