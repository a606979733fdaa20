// The version-2 records of peers and of folders the device folder lists: what
// a peer's connection, absence and error show, and which secret texts a
// folder's record carries for each kind of key.
#include "sync/api/desktop/api_v2_records.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "sync/core/folder_key.h"
#include "sync/core/sync_secret.h"
#include "sync/transfer/sync_peer.h"
#include "sync/util/net/sock_addr.h"

namespace {

PeerID MakePeer(uint8_t first) {
    PeerID id;
    id.bytes[0] = first;
    return id;
}

TEST(ApiV2RecordsTest, APeerShowsHowItIsConnectedAndWhenItWasSeen) {
    SyncPeer peer(nullptr, MakePeer(0x42), 0, nullptr);
    peer.set_name("laptop");
    // Through a relay (transport 0): not direct.
    peer.UpdateConnectionInfo(SockAddr::Parse("10.0.0.7:4000"), 0, 1, ByteVector(), false);
    BencodedDict relayed;
    WriteV2Peer(peer, relayed, nullptr);
    EXPECT_FALSE(relayed.Find("direct")->GetBool());
    EXPECT_TRUE(relayed.Find("isonline")->GetBool());
    EXPECT_EQ(relayed.Find("lastseentime"), nullptr);
    EXPECT_EQ(relayed.GetText("name"), "laptop");
    EXPECT_EQ(relayed.GetText("id"), MakePeer(0x42).ToBase32());
    // No folder to count files in: none counted.
    EXPECT_EQ(relayed.GetInt64("upfiles", -1), 0);
    EXPECT_EQ(relayed.GetInt64("downfiles", -1), 0);

    // Offline, the same peer is direct and tells when it was last seen.
    peer.ResetConnectionState();
    BencodedDict offline;
    WriteV2Peer(peer, offline, nullptr);
    EXPECT_TRUE(offline.Find("direct")->GetBool());
    EXPECT_FALSE(offline.Find("isonline")->GetBool());
    EXPECT_NE(offline.Find("lastseentime"), nullptr);

    // Errors beyond the known range are shown as none.
    struct Case {
        int32_t code;
        int64_t shown;
        const char* text;
    };
    for (const Case& c :
         {Case{5, 5, "refused"}, Case{300, 300, "refused"}, Case{301, 0, ""}, Case{-1, 0, ""}}) {
        peer.SetError(c.code, "refused");
        BencodedDict record;
        WriteV2Peer(peer, record, nullptr);
        EXPECT_EQ(record.GetInt64("error", -2), c.shown) << c.code;
        EXPECT_EQ(record.GetText("error_str"), c.text) << c.code;
    }
}

TEST(ApiV2RecordsTest, AListedFolderCarriesTheSecretsItsKeyAllows) {
    const std::string secret = SyncSecret::GenerateA();
    ASSERT_FALSE(secret.empty());
    DeviceFolderRecord record;
    record.id = 18446744073709551615u;
    record.name = "photos";
    record.date_added = 1700000000;
    record.key = FolderKey::CreateFromSecret(secret);
    ASSERT_NE(record.key, nullptr);
    BencodedDict writable;
    WriteV2DisconnectedFolder(record, writable);
    EXPECT_EQ(writable.GetText("id"), "18446744073709551615");
    EXPECT_EQ(writable.GetText("name"), "photos");
    EXPECT_EQ(writable.GetInt64("date_added", 0), 1700000000);
    EXPECT_EQ(writable.GetInt64("synclevel", -1), 0);
    EXPECT_EQ(writable.GetText("synclevelname"), "disconnected");
    EXPECT_TRUE(writable.Find("iswritable")->GetBool());
    EXPECT_FALSE(writable.Find("ismanaged")->GetBool());
    EXPECT_EQ(writable.GetInt64("secrettype", -1), 1);
    EXPECT_EQ(writable.GetText("secrettypename"), "read-write");
    EXPECT_EQ(writable.GetText("secretkey"), secret);
    const std::string read_only = record.key->GetSecret()->GetReadOnlySecretText();
    EXPECT_EQ(writable.GetText("readonlysecret"), read_only);
    EXPECT_FALSE(writable.Find("canencrypt")->GetBool());
    EXPECT_EQ(writable.Find("encryptedsecret"), nullptr);

    // Its read-only form: only the read-only text, and nothing to write with.
    record.key = FolderKey::CreateFromSecret(read_only);
    ASSERT_NE(record.key, nullptr);
    BencodedDict reader;
    WriteV2DisconnectedFolder(record, reader);
    EXPECT_FALSE(reader.Find("iswritable")->GetBool());
    EXPECT_EQ(reader.GetInt64("secrettype", -1), 2);
    EXPECT_EQ(reader.GetText("readonlysecret"), read_only);
    EXPECT_EQ(reader.Find("secretkey"), nullptr);

    // A record without a key shows no secret at all.
    record.key.reset();
    BencodedDict bare;
    WriteV2DisconnectedFolder(record, bare);
    EXPECT_FALSE(bare.Find("iswritable")->GetBool());
    EXPECT_EQ(bare.Find("secrettype"), nullptr);
    EXPECT_EQ(bare.Find("readonlysecret"), nullptr);
}

}  // namespace
