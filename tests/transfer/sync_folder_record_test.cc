// A folder's record saved and read back outside a running core: the folder
// keeps its id and its peers, and a record without an id (or with 0) gets
// a new one that the next save writes.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "sync/core/peer_id.h"
#include "sync/core/run_context.h"
#include "sync/core/transfer_setting_id.h"
#include "sync/core/transfer_settings.h"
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

TEST_F(SyncFolderRecordTest, TheFolderSFiguresAndSettingsComeBackAfterARestart) {
    RefreshCachedClocks();
    const std::string secret =
        std::string("A").append(Base32Encode(ByteVector(std::string(20, '\x62').data(), 20)));
    BencodedDict record;
    record.SetText("path", dir_);
    record.SetText("secret", secret);
    record.AddDict("sett")->AsDict()->SetInt("merge_max_message_files", 7);
    record.AddDict("size")->AsDict()->SetInt64("treeSize_files", 3);
    SyncFolder folder(context_);
    ASSERT_TRUE(folder.LoadFromDict(record));
    EXPECT_EQ(folder.GetSettings()->Get<int>(TS_merge_max_message_files), 7);
    EXPECT_EQ(folder.GetSizeStats().GetTreeSize().GetFiles(), 3u);
    EXPECT_FALSE(folder.IsEverConnected());
    EXPECT_EQ(folder.GetLastSyncCompleted(), 0);

    // What the statistics pass counted since is what the next save keeps.
    BencodedDict counted;
    counted.SetInt64("treeSize_files", 12);
    counted.SetInt64("treeSize_size", 3400);
    counted.SetInt64("currentSizeOnDisk_size", 3000);
    folder.GetSizeStats().Load(counted);
    BencodedDict accumulated;
    accumulated.SetInt64("treeSize_files", 2);
    folder.GetSizeStatsAccum().Load(accumulated);
    folder.SetLastSyncCompleted(1700001234);
    folder.SetEverConnected(true);

    SyncFolder again(context_);
    ASSERT_TRUE(again.LoadFromDict(Saved(folder)));
    EXPECT_EQ(again.GetSettings()->Get<int>(TS_merge_max_message_files), 7);
    EXPECT_EQ(again.GetSizeStats().GetTreeSize().GetFiles(), 12u);
    EXPECT_EQ(again.GetSizeStats().GetTreeSize().GetSize(), 3400u);
    EXPECT_EQ(again.GetSizeStats().GetCurrentSizeOnDisk().GetSize(), 3000u);
    EXPECT_EQ(again.GetSizeStatsAccum().GetTreeSize().GetFiles(), 2u);
    EXPECT_EQ(again.GetTreeFileCount(), 14u);
    EXPECT_EQ(again.GetLastSyncCompleted(), 1700001234);
    EXPECT_TRUE(again.IsEverConnected());
}

TEST_F(SyncFolderRecordTest, ARecordWithoutItsLastSyncTakesTheLatestOfItsPeers) {
    RefreshCachedClocks();
    BencodedDict record;
    record.SetText("path", dir_);
    record.SetText("secret", std::string("A").append(
                                 Base32Encode(ByteVector(std::string(20, '\x63').data(), 20))));
    BencodedList* peers = record.AddList("peers")->AsList();
    const int64_t times[] = {1700000100, 1700000300, 1700000200};
    for (int i = 0; i < 3; ++i) {
        PeerID peer;
        peer.bytes[0] = 0x22;
        peer.bytes[19] = static_cast<uint8_t>(i + 1);
        BencodedDict* stored = peers->AppendDict();
        stored->SetString("id", peer.bytes, PeerID::kSize);
        stored->SetInt64("last_seen", GetCachedWallSeconds());
        stored->SetInt64("last_sync_completed", times[i]);
    }
    SyncFolder folder(context_);
    ASSERT_TRUE(folder.LoadFromDict(record));
    EXPECT_EQ(folder.GetLastSyncCompleted(), 1700000300);
    // A folder with stored peers met them once.
    EXPECT_TRUE(folder.IsEverConnected());
}

TEST_F(SyncFolderRecordTest, NewFoldersDifferInTheirIds) {
    SyncFolder one(context_);
    SyncFolder two(context_);
    EXPECT_NE(one.GetFolderId(), 0u);
    EXPECT_NE(one.GetFolderId(), two.GetFolderId());
}

}  // namespace
