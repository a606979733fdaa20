// The entry hash is what peers compare node by node: the direct writer of the
// plain "main" must give exactly the bytes the general dictionary writer gives.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "sync/fs/sync_file_entry.h"
#include "sync/fs/tree/sync_file_entry_tree.h"
#include "sync/keys/folder_key.h"
#include "sync/keys/hash_provider.h"
#include "sync/keys/sync_secret.h"
#include "sync/util/file_kinds.h"
#include "tests/fs/entry_test_util.h"

using entrytest::KeyOf;
using entrytest::Sha1;

namespace {

ByteVector Bytes(const std::string& text) {
    return ByteVector(text.data(), text.size());
}

// The reference side of the comparison: the fields go into a dictionary first and are then encoded
// by the general writer, independently of AppendPlainMain.
std::string GeneralForm(const SyncFileEntry& entry) {
    BencodedDict main;
    entry.SerializeMain(main, false, nullptr);
    return main.SerializeToString();
}

// The change runs on a freshly built entry before either form is taken. It is a std::function
// because some cases capture the fixture to reach its key.
struct Case {
    const char* name;
    int32_t type;
    std::function<void(SyncFileEntry&)> change;
};

class EntryHashFormTest : public testing::Test {
protected:
    // The key is new for each test, so expected bytes written out in a test must not depend on it.
    void SetUp() override { key_ = KeyOf(SyncSecret::GenerateA()); }
    std::shared_ptr<FolderKey> key_;
};

TEST_F(EntryHashFormTest, TheDirectFormEqualsTheDictionaryForm) {
    const std::vector<Case> cases = {
        {"plain file", kEntryFile, [](SyncFileEntry&) {}},
        {"file without content", kEntryFile, [](SyncFileEntry& e) { e.SetSize(0); }},
        {"empty file", kEntryEmptyFile, [](SyncFileEntry&) {}},
        {"folder", kEntryFolder, [](SyncFileEntry&) {}},
        {"symlink", kEntrySymlink, [](SyncFileEntry& e) { e.SetLinkContent("../target x"); }},
        {"stream", kEntryStream, [](SyncFileEntry& e) { e.SetCTime(5); }},
        {"times and perm", kEntryFile,
         [](SyncFileEntry& e) {
             e.SetCTime(1680000000);
             // The negative times check that the sign is written, and the otime below is too large
             // for 32 bits.
             e.SetMTime(-7);
             e.SetPerm(0755);
             e.SetOTime(123456789012345);
             e.SetTime(-1);
         }},
        {"no owner, no otime", kEntryFile,
         [this](SyncFileEntry& e) {
             // An empty owner and a zero otime are values the form leaves out, so both writers
             // must agree on skipping them.
             e.SetOwnerId(PeerID(), *key_);
             e.SetOTime(0);
         }},
        {"deleted", kEntryFile, [](SyncFileEntry& e) { e.SetState(SyncFileEntry::kStateDeleted); }},
        {"write times and etag", kEntryFile,
         [](SyncFileEntry& e) {
             e.SetOwnerWriteTimes(1);
             e.SetETag("\"etag-1\"");
         }},
        {"stored encrypted part", kEntryFile,
         [](SyncFileEntry& e) {
             e.SetCTime(99);
             e.GetOrCreateExtra().epart = Bytes("0123456789abcdef-epart");
         }},
        {"sha-256 content", kEntryFile,
         [this](SyncFileEntry& e) { e.SetFileHash(*key_, ByteVector(32, 0xAB), 77, 2); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The path has a space and a two-byte UTF-8 letter. Bencoded lengths count bytes, so the
        // last name is 9 long, not 8.
        SyncFileEntry entry(*key_, PathVector("Dir/sub dir/n\xC3\xA4me.txt", '/'), "/root",
                            ByteVector(20, 0x42), 3, 300000, c.type);
        c.change(entry);
        std::string direct;
        ASSERT_TRUE(entry.AppendPlainMain(direct));
        EXPECT_EQ(direct, GeneralForm(entry));

        // Bound to a tree, the names come from the nodes.
        HashProvider hashes;
        SyncFileEntryTree tree(&hashes, nullptr, '/');
        tree.CreateRoot("/root");
        // Parents are inserted before what lies in them, so the entry's folders are already there
        // when it is added.
        for (const char* folder : {"Dir", "Dir/sub dir"})
            ASSERT_NE(
                tree.Insert(SyncFileEntry(*key_, PathVector(folder, '/'), "/root", kEntryFolder)),
                nullptr);
        SyncFileEntry* bound = tree.Insert(entry);
        ASSERT_NE(bound, nullptr);
        std::string fromTree;
        ASSERT_TRUE(bound->AppendPlainMain(fromTree));
        // An entry must encode the same whether it holds its own path or takes the names from tree
        // nodes, and the hash must be the SHA-1 of exactly these bytes. Otherwise equal entries
        // would look different to peers.
        EXPECT_EQ(fromTree, direct);
        EXPECT_EQ(bound->CalcEntryHash(hashes), Sha1(direct));
    }
}

// The comparison above would miss a change made to both writers at once; the fixed string here
// catches it.
TEST_F(EntryHashFormTest, TheFormIsPinnedByteForByte) {
    SyncFileEntry entry(*key_, PathVector("a/b", '/'), "/root", kEntryFolder);
    // Clearing the owner keeps the random key out of the expected bytes.
    entry.SetOwnerId(PeerID(), *key_);
    entry.SetOTime(0);
    entry.SetTime(1700000000);
    entry.SetPerm(0755);
    std::string direct;
    ASSERT_TRUE(entry.AppendPlainMain(direct));
    // Keys come in sorted order, as bencoding requires. The octal mode 0755 appears as decimal
    // 493, and the path is a list of its names, a and b.
    EXPECT_EQ(direct, "d4:pathl1:a1:be4:permi493e5:statei1e4:timei1700000000e4:typei2ee");
}

TEST_F(EntryHashFormTest, KeptKeysAndAclsTakeTheGeneralWriter) {
    SyncFileEntry entry(*key_, PathVector("a", '/'), "/root", kEntryFile);
    entry.GetOrCreateExtra().peer_extra_keys = Bytes("d3:zzzi1ee");
    // The text already in the string shows that a refusal adds nothing, not even a partial form.
    std::string direct = "prefix";
    EXPECT_FALSE(entry.AppendPlainMain(direct));
    EXPECT_EQ(direct, "prefix");
    // The hash still covers the kept key.
    HashProvider hashes;
    const std::string general = GeneralForm(entry);
    // The kept dictionary's pair, zzz with the integer 1, is merged among the entry's own keys, so
    // the search leaves out the outer d and e.
    EXPECT_NE(general.find("3:zzzi1e"), std::string::npos);
    EXPECT_EQ(entry.CalcEntryHash(hashes), Sha1(general));
}

}  // namespace
