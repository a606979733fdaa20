// Side paths of entries (temporary downloads, the streams store,
// placeholders) named by the path hash, the printable path forms and the
// debug dump.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "sync/fs/acl/fs_acl.h"
#include "sync/fs/sync_file_entry.h"
#include "sync/fs/tree/sync_node.h"
#include "sync/logging/pnlog.h"
#include "sync/settings/global_settings.h"
#include "sync/util/file_kinds.h"
#include "tests/fs/entry_test_util.h"
#include "tests/fs/log_lines.h"

namespace {

using entrytest::Cat;
using entrytest::KeyOf;

// Two upper-case digits per byte, high half first, so 0xAB gives "AB". The expected strings are
// compared exactly, so the case of the digits matters.
std::string Hex(const ByteVector& bytes) {
    static const char kDigits[] = "0123456789ABCDEF";
    std::string text;
    for (uint8_t b : bytes) text.append(1, kDigits[b >> 4]).append(1, kDigits[b & 15]);
    return text;
}

// root / a / b, root / b, and a detached entry at a / b.
class EntryPathsTest : public testing::Test {
protected:
    void SetUp() override {
        key_ = KeyOf(SyncSecret::GenerateA());
        a_ = Add(&root_, "a", kEntryFolder);
        ab_ = Add(a_, "b", kEntryFile);
        b_ = Add(&root_, "b", kEntryFile);
    }
    // Deletes the child ab_ before its parent a_. The root is a member, destroyed only after
    // TearDown has run, so each node goes while its parent still exists.
    void TearDown() override {
        for (SyncNode* node : {ab_, a_, b_}) delete node;
    }
    // The node comes first because the entry takes a pointer to it. Nothing here frees the node: a
    // test that adds one must delete it itself, since TearDown knows only the three from SetUp.
    SyncNode* Add(SyncNode* parent, const char* name, int32_t type) {
        SyncNode* node = new SyncNode(parent, name);
        node->SetEntry(new SyncFileEntry(*key_, node, type));
        return node;
    }
    SyncFileEntry& AB() { return *ab_->GetEntry(); }
    SyncFileEntry& B() { return *b_->GetEntry(); }

    std::shared_ptr<FolderKey> key_;
    SyncRootNode root_{"/root", '/'};
    SyncNode* a_ = nullptr;
    SyncNode* ab_ = nullptr;
    SyncNode* b_ = nullptr;
};

TEST_F(EntryPathsTest, ThePathHashCoversEachComponentWithItsEnd) {
    // The length 4 is given because the literal holds zero bytes; without it the string would end
    // after "a". The hashed bytes are 61 00 62 00.
    const ByteVector expected = entrytest::Sha1(std::string("a\0b\0", 4));
    EXPECT_EQ(AB().GetPathHash(), expected);
    EXPECT_EQ(AB().GetPathHashString(), Hex(expected));
    // The separator plays no part: a detached entry with another one agrees.
    SyncFileEntry detached(*key_, PathVector(std::vector<std::string>{"a", "b"}, '\\'), "/root",
                           kEntryFile);
    EXPECT_EQ(detached.GetPathHash(), expected);
    // "ab" is not "a" then "b".
    SyncFileEntry joined(*key_, PathVector(std::vector<std::string>{"ab"}, '/'), "/root",
                         kEntryFile);
    // One component hashes three bytes, "ab" and a zero, against four for "a" and "b", so moving a
    // component boundary changes the hash.
    EXPECT_NE(joined.GetPathHash(), expected);
}

TEST_F(EntryPathsTest, DownloadsGoToAFlatFileNamedByThePathHash) {
    // The parent "a" shows up only inside the hash, not as a directory under .sync.
    EXPECT_EQ(AB().GetTempPath('/', ".sync"),
              Cat({"/root/.sync/", Hex(entrytest::Sha1(std::string("a\0b\0", 4))), ".!sync"}));
    // The same name at another depth has a side file of its own.
    EXPECT_EQ(B().GetTempPath('/', ".sync"),
              Cat({"/root/.sync/", Hex(entrytest::Sha1(std::string("b\0", 2))), ".!sync"}));
    // Without a directory the file lies in the folder itself.
    EXPECT_EQ(B().GetSideFilePath("", ".x"),
              Cat({"/root/", Hex(entrytest::Sha1(std::string("b\0", 2))), ".x"}));
    // A renamed entry no longer finds the old side file.
    const std::string before = B().GetTempPath('/', ".sync");
    // The side path is derived from the current name, so the hashed bytes change from "b" and a
    // zero to "c" and a zero. The old path has to be taken before this call.
    b_->SetName("c");
    EXPECT_NE(B().GetTempPath('/', ".sync"), before);
}

TEST_F(EntryPathsTest, AnEntryOutsideTheFolderKeepsItsSideFileBesideIt) {
    SyncFileEntry detached(*key_, PathVector(std::vector<std::string>{"x"}, '/'), "/root",
                           kEntryFile);
    // This disk name does not lie under /root, so the suffix is added straight to it and both the
    // ".sync" directory and the path hash drop out.
    detached.SetNameOnDisk("/elsewhere/x");
    EXPECT_EQ(detached.GetTempPath('/', ".sync"), "/elsewhere/x.!sync");
    B().SetNameOnDisk("/other/place");
    EXPECT_EQ(B().GetTempPath('/', ".sync"), "/other/place.!sync");
}

TEST_F(EntryPathsTest, StreamsKeptAsFilesShareTheStoreByContent) {
    // The first byte differs from the other nineteen, so the directory "AB" can only have come
    // from the start of the hash.
    ByteVector hash(20, 0x11);
    hash[0] = 0xAB;
    AB().SetFileHash(*key_, hash, 10, 1);
    EXPECT_EQ(AB().GetFileHashString('/'), Cat({"AB/", Hex(hash)}));
    EXPECT_EQ(AB().GetStreamStorePath('/', ".sync"), Cat({"/root/.sync/Streams/AB/", Hex(hash)}));
    // This flag moves GetTempPath from the path hash to the content hash and swaps ".!sync" for
    // ".vtls". GetStreamStorePath gave the store path before the flag was set.
    AB().SetStreamStoredAsFile(true);
    EXPECT_EQ(AB().GetTempPath('/', ".sync"), Cat({"/root/.sync/Streams/AB/", Hex(hash), ".vtls"}));
    // Another separator joins every part.
    EXPECT_EQ(AB().GetStreamStorePath('\\', ""), Cat({"/root\\Streams\\AB\\", Hex(hash)}));
}

TEST_F(EntryPathsTest, PlaceholdersAddTheirExtension) {
    // GetPlaceholderPath adds the extension even though the entry is not flagged as a placeholder;
    // GetPathOnDisk adds it only once the flag is set.
    EXPECT_EQ(AB().GetPlaceholderPath(), "/root/a/b.vtls");
    EXPECT_EQ(AB().MakePlaceholderName("b"), "b.vtls");
    EXPECT_EQ(AB().GetPathOnDisk(), "/root/a/b");
    AB().SetPlaceholderExtension(".vtlsd");
    AB().SetFlag(SyncFileEntry::kPlaceholder, true);
    EXPECT_EQ(AB().GetPathOnDisk(), "/root/a/b.vtlsd");
    EXPECT_EQ(AB().GetRootPathText(), "/root");
}

TEST_F(EntryPathsTest, PrintableFormsQuoteThePaths) {
    const auto path = AB().GetPathFmt();
    const auto full = AB().GetFullPathFmt();
    EXPECT_EQ(path->ToTString(), "\"a/b\"");
    EXPECT_EQ(full->ToString(), "\"/root/a/b\"");
    SyncFileEntry detached(*key_, PathVector(std::vector<std::string>{"d", "e"}, '/'), "/r",
                           kEntryFile);
    EXPECT_EQ(detached.GetPathFmt()->ToTString(), "\"d/e\"");
    EXPECT_EQ(detached.GetFullPathFmt()->ToTString(), "\"/r/d/e\"");
}

TEST_F(EntryPathsTest, SamePathAndTheRootAclRecord) {
    // A second root with the same text, so the match below must come from the paths and not from
    // shared nodes.
    SyncRootNode other("/root", '/');
    SyncNode* b = new SyncNode(&other, "b");
    b->SetEntry(new SyncFileEntry(*key_, b, kEntryFile));
    EXPECT_TRUE(B().HasSamePath(*b->GetEntry()));
    EXPECT_FALSE(AB().HasSamePath(*b->GetEntry()));
    SyncFileEntry detached(*key_, PathVector(std::vector<std::string>{"b"}, '/'), "/root",
                           kEntryFile);
    // Root text and component are equal here, yet an entry without a node does not match one that
    // has a node.
    EXPECT_FALSE(B().HasSamePath(detached));
    // TearDown does not know this node, and it must go before its parent, the local root, leaves
    // scope.
    delete b;

    SyncFileEntry acl(*key_, PathVector(std::vector<std::string>{"root_acl_entry"}, '/'), "/r",
                      kEntrySymlink);
    EXPECT_TRUE(acl.IsRootACLEntry());
    SyncFileEntry file(*key_, PathVector(std::vector<std::string>{"root_acl_entry"}, '/'), "/r",
                       kEntryFile);
    // The name alone is not enough: the same path as a plain file is refused.
    EXPECT_FALSE(file.IsRootACLEntry());
}

// ---- debug dump
// ----------------------------------------------------------------------------------

// The keys of the outer object, in the order the text shows them; strings
// are skipped whole, so that values cannot pass for keys.
std::vector<std::string> KeysOf(const std::string& json) {
    std::vector<std::string> keys;
    // Braces and brackets both count, so in {"acl":[{"type":7}]} the key "acl" is at depth 1 and
    // the inner "type" at depth 3, which leaves it out.
    int depth = 0;
    for (size_t i = 0; i < json.size(); ++i) {
        const char c = json[i];
        if (c == '{' || c == '[') ++depth;
        if (c == '}' || c == ']') --depth;
        if (c != '"') continue;
        size_t end = i + 1;
        while (end < json.size() && json[end] != '"') end += json[end] == '\\' ? 2 : 1;
        // Stepping over an escape can move end past the last character, so an unterminated string
        // is caught with >= and not ==.
        if (end >= json.size()) break;
        // A string is a key only when a colon follows it, with nothing but spaces between.
        const size_t colon = json.find_first_not_of(' ', end + 1);
        if (depth == 1 && colon != std::string::npos && json[colon] == ':')
            keys.push_back(json.substr(i + 1, end - i - 1));
        // Lands on the closing quote and the loop steps past it; otherwise that quote would open a
        // new string.
        i = end;
    }
    return keys;
}

TEST_F(EntryPathsTest, TheDebugDumpListsEveryFieldInByteOrder) {
    StartTestLog();
    BencodedDict posix;
    posix.SetInt("type", 7);
    FSAclMap acls;
    acls.emplace(7, FSAcl::Create(posix, 1));
    AB().SetAcls(acls);
    AB().SetETag("tag");
    AB().SetFlag(SyncFileEntry::kIgnored, true);
    const std::string dump = AB().ToDebugDict();
    const std::vector<std::string> keys = KeysOf(dump);
    // Stops the test here, as front() and back() on an empty vector are undefined.
    ASSERT_FALSE(keys.empty()) << dump;
    EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end())) << dump;
    EXPECT_EQ(keys.front(), "acl");
    EXPECT_EQ(keys.back(), "waiting_full_index_from_remote");
    // Sorting lets equal neighbours through, so the exact count is what notices a repeated key. A
    // field added to or dropped from the dump has to change this number.
    EXPECT_EQ(keys.size(), 38u) << dump;
    // These parts are matched as plain text, so they also fix the compact form without spaces
    // around the colons.
    for (const char* part : {"\"path\":\"/root/a/b\"", "\"ignored\":true", "\"etag\":\"tag\"",
                             "\"state\":1", "\"type\":1", "\"flags\":44", "\"acl\":[{\"type\":7}]"})
        EXPECT_NE(dump.find(part), std::string::npos) << part << " in " << dump;
    EXPECT_EQ(AB().GetAllFmt()->ToTString(), dump);
}

TEST_F(EntryPathsTest, TheDebugDumpIsEmptyWhileLoggingIsOff) {
    StartTestLog();
    DebugOptions* options = DebugOptions::Get();
    const uint32_t saved = options->GetLogMask();
    options->SetLogMask(0);
    const std::string dump = AB().ToDebugDict();
    // The options object is reached through a global getter, so the mask is restored before any
    // check, and the last line needs logging back on to show that the mask alone emptied the dump.
    options->SetLogMask(saved);
    EXPECT_EQ(dump, "");
    EXPECT_NE(AB().ToDebugDict(), "");
}

}  // namespace
