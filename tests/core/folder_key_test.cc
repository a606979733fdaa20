#include "sync/core/folder_key.h"

#include <gtest/gtest.h>

#include "sync/core/access_request_list.h"
#include "sync/core/core_listener_list.h"
#include "sync/core/sync_core_listener.h"
#include "sync/core/user_identity.h"
#include "sync/util/base64.h"

namespace {

std::string SecretText(char family, uint8_t first) {
    ByteVector bytes(20);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(first + 7 * i);
    return std::string(1, family).append(Base32Encode(bytes));
}

TEST(FolderKeyTest, LogTextNamesTheKeyIdAndPeerTagsOnly) {
    auto secret = SyncSecret::Create(SecretText('A', 5));
    ASSERT_TRUE(secret);
    const ByteVector& id = secret->GetShareId();
    ASSERT_GE(id.size(), 2u);
    FolderKey key(secret, false);
    char expected[16];
    snprintf(expected, sizeof expected, "%02X%02X:0000", id[id.size() - 2], id[id.size() - 1]);
    EXPECT_EQ(key.ToTString(), expected);
    PeerID peer;
    peer.bytes[18] = 0xAB;
    peer.bytes[19] = 0xCD;
    key.SetPeerId(peer);
    EXPECT_EQ(key.ToTString().substr(4), ":ABCD");
    EXPECT_EQ(FolderKey(nullptr, false).ToTString(), "0000:0000");
    EXPECT_EQ(key.ToTString().find(SecretText('A', 5).substr(1, 4)), std::string::npos);
}

TEST(FolderKeyTest, IdentityBoundKeysAreManagedOrInvitations) {
    auto invitation = SyncSecret::Create(SecretText('C', 3));
    auto read_write = SyncSecret::Create(SecretText('A', 3));
    ASSERT_TRUE(invitation && read_write);
    EXPECT_TRUE(FolderKey(invitation, false).IsInvitation());
    EXPECT_EQ(FolderKey(invitation, false).IsManaged(), 0);
    EXPECT_FALSE(FolderKey(read_write, false).IsInvitation());
    // A managed key never counts as an invitation.
    EXPECT_EQ(FolderKey(invitation, true).IsManaged(), 1);
    EXPECT_FALSE(FolderKey(invitation, true).IsInvitation());
    EXPECT_FALSE(FolderKey(nullptr, false).IsInvitation());
}

TEST(AccessRequestListTest, RemovingAFoldersRequestsKeepsOthersAndTellsListenersOnce) {
    struct Probe : SyncCoreListener {
        void OnAccessRequestDeleted() override { ++deleted; }
        int deleted = 0;
    } probe;
    GetCoreListenerList().Add(CoreListenerEntry(&probe, "probe"));
    int a = 0, b = 0;
    auto* folder_a = reinterpret_cast<BaseTransfer*>(&a);
    auto* folder_b = reinterpret_cast<BaseTransfer*>(&b);
    AccessRequestList list;
    list.Add({folder_a, 1});
    list.Add({folder_b, 2});
    list.Add({folder_a, 3});

    list.RemoveForInvite(folder_a);
    ASSERT_EQ(list.GetRequests().size(), 1u);
    EXPECT_EQ(list.GetRequests()[0].id, 2);
    EXPECT_EQ(probe.deleted, 1);
    list.RemoveForInvite(folder_a);  // none left: nobody is told
    EXPECT_EQ(probe.deleted, 1);
    GetCoreListenerList().Remove(&probe);
}

TEST(UserIdentityTest, ValidityAndSamenessNeedNameAndBytes) {
    ByteVector bytes(32, 5);
    UserIdentity alice("alice", bytes);
    EXPECT_TRUE(alice.IsValid());
    EXPECT_FALSE(UserIdentity("", bytes).IsValid());
    EXPECT_FALSE(UserIdentity("alice", ByteVector()).IsValid());
    EXPECT_TRUE(alice.IsSameAs(UserIdentity("alice", bytes)));
    EXPECT_FALSE(alice.IsSameAs(UserIdentity("bob", bytes)));
    EXPECT_FALSE(alice.IsSameAs(UserIdentity("alice", ByteVector(32, 6))));
    EXPECT_EQ(alice.GetUserId(), Base32Encode(bytes));
}

}  // namespace
