// The save's walk of a folder tree: every entry once, with the path text the
// entry itself gives, in the byte order of those texts (the order of the
// entry database's key), also where the tree's name order differs from it.
#include "sync/fs/key_order_walk.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "sync/fs/sync_file_entry.h"
#include "sync/fs/tree/sync_file_entry_tree.h"
#include "sync/fs/tree/sync_node.h"
#include "sync/keys/sync_secret.h"
#include "sync/util/file_kinds.h"
#include "tests/fs/entry_test_util.h"

namespace {

// The entry pointer is the one the walk handed over, so a Visited is only usable while the walked
// tree is alive; the path is a copy.
struct Visited {
    std::string path;
    SyncFileEntry* entry;
};

class KeyOrderWalkTest : public testing::Test {
protected:
    void SetUp() override { key_ = entrytest::KeyOf(SyncSecret::GenerateA()); }

    // Folders for every path with children, files for the rest; parents
    // before their children, as the tree asks.
    std::unique_ptr<SyncFileEntryTree> MakeTree(const std::vector<std::string>& paths,
                                                char separator) {
        auto tree =
            std::make_unique<SyncFileEntryTree>(&key_->GetHashProvider(), nullptr, separator);
        tree->CreateRoot("/data/folder");
        for (const std::string& path : paths) {
            bool parent = false;
            // Appending the slash keeps a shared beginning from counting as parentage: "a/x" makes
            // "a" a folder, while "a.txt" alone does not.
            for (const std::string& other : paths)
                parent = parent || other.rfind(std::string(path).append("/"), 0) == 0;
            // The test paths are written and split with '/' whatever separator the tree uses, so
            // one list style serves the '\\' case too.
            SyncFileEntry detached(*key_, PathVector(path, '/'), "/data/folder",
                                   parent ? kEntryFolder : kEntryFile);
            // EXPECT and not ASSERT, because a fatal assertion cannot be used in a function that
            // returns a value.
            EXPECT_NE(tree->Insert(detached), nullptr) << path;
        }
        return tree;
    }

    static std::vector<Visited> Walk(const SyncFileEntryTree& tree) {
        std::vector<Visited> seen;
        const bool whole =
            WalkEntriesInKeyOrder(tree.GetRoot(), tree.GetRoot()->GetSeparator(),
                                  [&](SyncFileEntry& entry, const std::string& path) {
                                      seen.push_back({path, &entry});
                                      return true;
                                  });
        EXPECT_TRUE(whole);
        return seen;
    }

    std::shared_ptr<FolderKey> key_;
};

// Unsigned byte order, shorter first on a common beginning: how SQLite
// compares the key.
bool KeyLess(const std::string& a, const std::string& b) {
    // memcmp compares bytes as unsigned, so "cafe" (0x65) comes before "caf\xc3\xa9" (0xc3) even
    // where char is signed.
    const int c = memcmp(a.data(), b.data(), std::min(a.size(), b.size()));
    // Equal texts give false both ways, so a path repeated in the walk fails the order check as
    // well.
    return c != 0 ? c < 0 : a.size() < b.size();
}

TEST_F(KeyOrderWalkTest, EveryEntryOnceWithItsOwnPathInKeyOrder) {
    struct Case {
        const char* what;
        char separator;
        std::vector<std::string> paths;
    };
    // Space, '!', '-' and '.' sort below '/' (0x2f), so "a.txt" belongs between "a" and "a/x", and
    // finishing a folder before its siblings would break the order. With '\\' (0x5c) digits and
    // capitals sort below it too: "a\B", "a\B2", "a\B2\d", then "a\B\c".
    const std::vector<Case> cases = {
        {"names that sort alike both ways",
         '/',
         {"A", "B", "B/x", "B/y", "a", "a/b", "a/b/c", "b"}},
        {"a sibling that begins with a folder's name",
         '/',
         {"a", "a/x", "a/x/deep", "a.txt", "a-b", "a-b/in", "a b", "a!", "a0", "ab"}},
        {"nested at several levels",
         '/',
         {"docs", "docs/sub", "docs/sub/f", "docs/sub.bak", "docs/sub.bak/g", "docs.zip",
          "docs (copy)", "docs (copy)/h", "docs/sub-2"}},
        {"bytes above the separator",
         '/',
         {"caf\xc3\xa9", "caf\xc3\xa9/x", "cafe", "cafe/y", "cafe~", "cafe\x7f"}},
        {"another separator, below which most bytes sort",
         '\\',
         {"a", "a/B", "a/B/c", "a/B2", "a/B2/d", "a/b", "aZ", "a[", "a_"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto tree = MakeTree(c.paths, c.separator);
        const std::vector<Visited> seen = Walk(*tree);

        std::set<SyncFileEntry*> all;
        // Nodes that hold no entry are skipped, since the walk reports entries only.
        for (SyncNode* node = tree->begin(); node != tree->end(); node = node->GetNext())
            if (node->GetEntry()) all.insert(node->GetEntry());
        std::set<SyncFileEntry*> visited;
        for (const Visited& v : seen) {
            EXPECT_TRUE(visited.insert(v.entry).second) << v.path << " twice";
            EXPECT_EQ(v.path, v.entry->GetPath());
        }
        EXPECT_EQ(visited, all);
        // Comparing the sets cannot show an entry that never got into the tree; the count against
        // the listed paths does. It is fatal because the order check means little on an incomplete
        // list.
        ASSERT_EQ(seen.size(), c.paths.size());
        // Strict order between neighbours is enough, as it carries over to every pair.
        for (size_t i = 1; i < seen.size(); ++i)
            EXPECT_TRUE(KeyLess(seen[i - 1].path, seen[i].path))
                << seen[i - 1].path << " before " << seen[i].path;
    }
}

TEST_F(KeyOrderWalkTest, AVisitThatAnswersFalseEndsTheWalk) {
    auto tree = MakeTree({"a", "a/b", "a/c", "d"}, '/');
    std::vector<std::string> seen;
    const bool whole =
        WalkEntriesInKeyOrder(tree->GetRoot(), '/', [&](SyncFileEntry&, const std::string& path) {
            seen.push_back(path);
            // The path is recorded before the answer: the first call sees size 1 and goes on, the
            // second sees 2 and stops, so "a/c" and "d" are not reached.
            return seen.size() < 2;
        });
    EXPECT_FALSE(whole);
    EXPECT_EQ(seen, (std::vector<std::string>{"a", "a/b"}));

    const SyncFileEntryTree empty(&key_->GetHashProvider(), nullptr, '/');
    // The visitor would refuse any entry, so a result of true shows that it was not called for a
    // tree without a created root.
    EXPECT_TRUE(WalkEntriesInKeyOrder(empty.GetRoot(), '/',
                                      [](SyncFileEntry&, const std::string&) { return false; }));
}

}  // namespace
