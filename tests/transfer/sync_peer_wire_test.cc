// A folder's peer as its file connections take it: the record behind the
// connection is the folder's own, and the blocks travel encrypted only to a
// peer that holds the folder encrypted while this device holds its data key.
#include "sync/transfer/sync_peer_wire.h"

#include <gtest/gtest.h>

#include <memory>

#include "sync/core/run_context.h"
#include "sync/keys/folder_key.h"
#include "sync/keys/sync_secret.h"
#include "sync/settings/transfer_settings.h"
#include "sync/transfer/sync_peer.h"
#include "sync/util/net/sock_addr.h"
#include "sync/util/util_helpers.h"

namespace {

std::shared_ptr<SyncPeer> MakePeer(bool encrypted) {
    PeerID id;
    id.bytes[0] = 0x41;
    id.bytes[PeerID::kSize - 1] = 0x42;
    auto peer = std::make_shared<SyncPeer>(
        std::make_shared<TransferSettings>(RunContext().settings), id, 3, nullptr);
    peer->UpdateConnectionInfo(SockAddr::FromIPv4(0x0A000001, 3838), 1, 0x02070000,
                               ByteVector("user", 4), encrypted);
    peer->set_name("laptop");
    return peer;
}

TEST(SyncPeerWireTest, TheConnectionReadsTheFoldersOwnRecord) {
    std::shared_ptr<SyncPeer> peer = MakePeer(false);
    const PeerWirePeer wire = MakePeerWirePeer(peer, nullptr);
    EXPECT_EQ(wire.record, peer);
    ASSERT_EQ(wire.wire.get(), static_cast<PeerWireRecord*>(peer.get()));
    EXPECT_EQ(wire.id, peer->peer_id());
    EXPECT_EQ(wire.version, 0x02070000u);
    EXPECT_EQ(wire.display_name, "laptop");
    EXPECT_EQ(wire.wire->GetUserIdBytes(), ByteVector("user", 4));
    EXPECT_EQ(wire.wire->IsChokedForFiles(), peer->choked());
    EXPECT_EQ(wire.speed.get(), &peer->speed());
    wire.wire->UpdateLastDataReceived();
    EXPECT_EQ(peer->last_data_received(), GetCachedWallSeconds());
    // A peer no folder owns has no folder to transfer files of.
    EXPECT_FALSE(wire.wire->CanFolderTransfer());
    EXPECT_EQ(wire.wire->GetFolderFilesController(), nullptr);
    EXPECT_TRUE(MakePeerWirePeer(nullptr, nullptr).wire == nullptr);
}

TEST(SyncPeerWireTest, BlocksTravelEncryptedOnlyWhereThisSideHoldsTheDataKey) {
    const std::shared_ptr<FolderKey> with_key =
        FolderKey::CreateFromSecret(SyncSecret::GenerateD());
    const std::shared_ptr<FolderKey> without = FolderKey::CreateFromSecret(SyncSecret::GenerateA());
    ASSERT_TRUE(with_key && with_key->CanEncrypt());
    ASSERT_TRUE(without && !without->CanEncrypt());
    EXPECT_TRUE(MakePeerWirePeer(MakePeer(true), with_key.get()).encrypted);
    EXPECT_FALSE(MakePeerWirePeer(MakePeer(true), without.get()).encrypted);
    EXPECT_FALSE(MakePeerWirePeer(MakePeer(true), nullptr).encrypted);
    EXPECT_FALSE(MakePeerWirePeer(MakePeer(false), with_key.get()).encrypted);
}

}  // namespace
