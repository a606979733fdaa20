// The version-2 records of peers and of folders the device folder lists: what
// a peer's connection, absence and error show, and which secret texts a
// folder's record carries for each kind of key.
#include "sync/api/desktop/api_v2_records.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "sync/api/desktop/api_v2_frame.h"
#include "sync/fs/sync_file_entry.h"
#include "sync/fs/tree/sync_file_entry_tree.h"
#include "sync/fs/tree/sync_node.h"
#include "sync/keys/access_request.h"
#include "sync/keys/folder_key.h"
#include "sync/keys/sync_secret.h"
#include "sync/keys/user_identity.h"
#include "sync/transfer/sync_peer.h"
#include "sync/util/files/path_vector.h"
#include "sync/util/files/sync_file_info.h"
#include "sync/util/net/sock_addr.h"
#include "tests/fs/entry_test_util.h"
#include "tests/keys/test_identities.h"
#include "tests/mocks/fake_access_request_host.h"
#include "tests/mocks/fake_folder.h"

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

TEST(ApiV2RecordsTest, AnAccessRequestNamesItsRequesterAndWhereItCameFrom) {
    FakeAccessRequestHost host;
    NullCoreFolders core;
    const std::shared_ptr<UserIdentity> identity = SharedTestIdentity(1);
    // Left to the user (approval 2): open until answered.
    AccessRequest request(host, nullptr, identity, 3, 2, SockAddr::FromIPv4(0x0A000001, 4000),
                          "invite");
    BencodedDict record;
    WriteV2AccessRequest(core, request, record);
    EXPECT_TRUE(record.Find("pending")->GetBool());
    EXPECT_TRUE(record.Find("readwrite")->GetBool());
    EXPECT_EQ(record.GetInt64("access_level", -1), 3);
    EXPECT_EQ(record.GetText("accesslevelname"), "read-write");
    EXPECT_EQ(record.GetText("ip"), "10.0.0.1");
    // Without a folder, no folder id.
    EXPECT_EQ(record.Find("id"), nullptr);
    const BencodedDict* user = record.GetDict("user_identity");
    ASSERT_NE(user, nullptr);
    EXPECT_EQ(user->GetText("username"), identity->GetUserName());
    EXPECT_EQ(user->GetText("devicename"), "device");
    EXPECT_EQ(user->GetText("fingerprint"), identity->GetUserId());

    // Answered, and listed without the flag where only open ones are shown.
    request.SetGrantedPermissions(2);
    BencodedDict answered;
    WriteV2AccessRequest(core, request, answered, false);
    EXPECT_EQ(answered.Find("pending"), nullptr);
    BencodedDict flagged;
    WriteV2AccessRequest(core, request, flagged);
    EXPECT_FALSE(flagged.Find("pending")->GetBool());
}

TEST(ApiV2RecordsTest, AFileRecordDescribesItsNodeAndListsMembersAsAsked) {
    const std::shared_ptr<FolderKey> key = entrytest::KeyOf(SyncSecret::GenerateA());
    SyncFileEntryTree tree(&key->GetHashProvider(), nullptr, '/');
    tree.CreateRoot("/data/photos");
    for (const auto& [path, kind] : {std::pair<const char*, int>{"docs", kEntryFolder},
                                     {"docs/a.txt", kEntryFile},
                                     {"docs/sub", kEntryFolder},
                                     {"docs/sub/b.txt", kEntryFile},
                                     {"empty.txt", kEntryFile}}) {
        SyncFileEntry detached(*key, PathVector(path, '/'), "/data/photos", kind);
        ASSERT_NE(tree.Insert(detached), nullptr) << path;
    }
    const SyncNodeBase<SyncFileEntry>& root = *tree.GetRoot();
    const SyncNodeBase<SyncFileEntry>& docs = *root.FindChild("docs");
    SyncFileEntry* file = docs.FindChild("a.txt")->GetPayload();
    file->SetSize(300000);
    file->SetTotalPieces(3);
    file->SetHaveCount(2, 0);
    SyncFileEntry* empty = root.FindChild("empty.txt")->GetPayload();
    empty->SetTotalPieces(1);
    empty->SetHaveCount(1, 0);
    FakeFolder folder("photos");

    // The root: the folder's name, a folder, "/" as its id.
    BencodedDict top;
    WriteV2File(root, top, folder, false, true);
    EXPECT_EQ(top.GetText("id"), "Lw");
    EXPECT_EQ(top.GetText("name"), "photos");
    EXPECT_EQ(top.GetText("type"), "folder");
    EXPECT_EQ(top.GetInt64("typeid", 0), 2);
    EXPECT_EQ(top.GetText("relpath"), "");
    // One level of members, without theirs.
    const BencodedList* members = top.GetList("members");
    ASSERT_NE(members, nullptr);
    ASSERT_EQ(members->GetCount(), 2u);
    const BencodedDict* first = members->GetAt(0)->AsDict();
    EXPECT_EQ(first->GetText("name"), "docs");
    EXPECT_EQ(first->GetText("relpath"), "docs");
    EXPECT_EQ(first->Find("members"), nullptr);
    EXPECT_EQ(first->Find("hash"), nullptr);
    EXPECT_EQ(first->Find("size"), nullptr);
    // A file of size 0 has no pieces to show, whatever it counts.
    const BencodedDict* zero = members->GetAt(1)->AsDict();
    EXPECT_EQ(zero->GetInt64("have_pieces", -1), 0);
    EXPECT_EQ(zero->GetInt64("total_pieces", -1), 1);

    // The whole subtree; a file never lists members, and only a selective
    // folder says what is selected.
    BencodedDict deep;
    WriteV2File(docs, deep, folder, true, true);
    EXPECT_EQ(deep.GetText("id"), "L2RvY3M");
    const BencodedList* children = deep.GetList("members");
    ASSERT_NE(children, nullptr);
    ASSERT_EQ(children->GetCount(), 2u);
    const BencodedDict* a = children->GetAt(0)->AsDict();
    EXPECT_EQ(a->GetText("relpath"), "docs/a.txt");
    EXPECT_EQ(a->GetText("path"), "/data/photos/docs/a.txt");
    EXPECT_EQ(a->GetText("type"), "file");
    EXPECT_EQ(a->GetText("state"), "created");
    EXPECT_EQ(a->GetInt64("have_pieces", -1), 2);
    EXPECT_EQ(a->GetInt64("size", -1), 300000);
    EXPECT_NE(a->Find("hash"), nullptr);
    EXPECT_EQ(a->Find("members"), nullptr);
    EXPECT_EQ(a->Find("download"), nullptr);
    const BencodedList* below = children->GetAt(1)->AsDict()->GetList("members");
    ASSERT_NE(below, nullptr);
    EXPECT_EQ(below->GetAt(0)->AsDict()->GetText("relpath"), "docs/sub/b.txt");
    // The id decodes back to the rooted path.
    EXPECT_EQ(DecodeV2FileId(a->GetText("id")), "/docs/a.txt");
}

}  // namespace
