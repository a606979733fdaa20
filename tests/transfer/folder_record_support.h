// A folder's record as the state file would get it, read back as a
// dictionary for the test to look into or to load again.
#pragma once

#include <gtest/gtest.h>

#include "sync/transfer/sync_folder.h"
#include "sync/util/benc_entity.h"
#include "sync/util/sync_serializer.h"

namespace transfertest {

inline BencodedDict Saved(const SyncFolder& folder) {
    SyncSerializer out;
    EXPECT_TRUE(folder.Serialize(out));
    BencEntity parsed;
    const uint8_t* begin = out.Data();
    EXPECT_NE(BencEntity::Parse(begin, &parsed, begin + out.Length()), nullptr);
    BencodedDict record;
    if (parsed.AsDict() != nullptr) record.CopyFrom(*parsed.AsDict());
    return record;
}

}  // namespace transfertest
