// A folder's record saved and read back outside a running core: the folder
// keeps its id and its peers, and a record without an id (or with 0) gets
// a new one that the next save writes.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "sync/core/peer_id.h"
#include "sync/core/run_context.h"
#include "sync/transfer/sync_folder.h"
#include "sync/transfer/sync_peer.h"
#include "sync/util/base64.h"
#include "sync/util/benc_entity.h"
#include "sync/util/sync_serializer.h"
#include "sync/util/util_helpers.h"
#include "tests/support/temp_folder.h"

namespace {

BencodedDict Saved(const SyncFolder& folder) {
    SyncSerializer out;
    EXPECT_TRUE(folder.Serialize(out));
    BencEntity parsed;
    const uint8_t* begin = out.Data();
    EXPECT_NE(BencEntity::Parse(begin, &parsed, begin + out.Length()), nullptr);
    BencodedDict record;
    if (parsed.AsDict() != nullptr) record.CopyFrom(*parsed.AsDict());
    return record;
}

// A core's settings without its threads: the folder makes no controller
// that would index.
class SyncFolderRecordTest : public TempFolderTest {
protected:
    std::shared_ptr<RunContext> context_ = std::make_shared<RunContext>();
};

TEST_F(SyncFolderRecordTest, TheRecordKeepsTheFolderIdAndPeersAndAZeroIdIsReplaced) {
    RefreshCachedClocks();
    const std::string secret =
        std::string("A").append(Base32Encode(ByteVector(std::string(20, '\x61').data(), 20)));
    PeerID peer;
    peer.bytes[0] = 0x21;
    peer.bytes[19] = 0x07;
    struct Case {
        const char* what;
        bool has_id;
        int64_t id;
    } cases[] = {{"no id", false, 0}, {"id 0", true, 0}, {"an id", true, 123456789}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        BencodedDict record;
        record.SetText("path", dir_);
        record.SetText("secret", secret);
        if (c.has_id) record.SetInt64("folder_id", c.id);
        BencodedDict* stored = record.AddList("peers")->AsList()->AppendDict();
        stored->SetString("id", peer.bytes, PeerID::kSize);
        stored->SetInt64("last_seen", GetCachedWallSeconds());
        stored->SetText("name", "laptop");

        SyncFolder folder(context_);
        ASSERT_TRUE(folder.LoadFromDict(record));
        if (c.id != 0) {
            EXPECT_EQ(folder.GetFolderId(), static_cast<uint64_t>(c.id));
        } else {
            EXPECT_NE(folder.GetFolderId(), 0u);
        }
        ASSERT_NE(folder.FindSyncPeer(peer), nullptr);

        const BencodedDict saved = Saved(folder);
        EXPECT_EQ(static_cast<uint64_t>(saved.GetInt64("folder_id", 0)), folder.GetFolderId());
        SyncFolder again(context_);
        ASSERT_TRUE(again.LoadFromDict(saved));
        EXPECT_EQ(again.GetFolderId(), folder.GetFolderId());
        ASSERT_NE(again.FindSyncPeer(peer), nullptr);
        EXPECT_EQ(again.FindSyncPeer(peer)->name(), "laptop");
        EXPECT_EQ(again.GetPath(), folder.GetPath());
    }
}

TEST_F(SyncFolderRecordTest, NewFoldersDifferInTheirIds) {
    SyncFolder one(context_);
    SyncFolder two(context_);
    EXPECT_NE(one.GetFolderId(), 0u);
    EXPECT_NE(one.GetFolderId(), two.GetFolderId());
}

}  // namespace
