// Entries read back from the folder database are made where the tree keeps
// them and placed by their path's names, walking on from the parent folders
// of the entry placed before: a parent that is missing or a name that is no
// name leaves the entry the caller's (no assertion: a damaged folder record
// takes its children along), a node that holds an entry already is a
// programming error, and whatever the walk remembered never places an entry
// where its names do not lead.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "sync/fs/sync_file_entry.h"
#include "sync/fs/tree/sync_file_entry_tree.h"
#include "sync/fs/tree/sync_node.h"
#include "sync/keys/hash_provider.h"
#include "tests/fs/tree/tree_test_util.h"
#include "tests/support/soft_assert.h"

namespace {

class StoredPlacementTest : public testing::TestWithParam<SyncFileEntryTree::Memory> {
protected:
    void SetUp() override {
        tree_ = std::make_unique<SyncFileEntryTree>(&hashes_, nullptr, '/', GetParam());
        tree_->CreateRoot("/root");
    }

    // Places a new entry of that size at the path; false when the tree
    // refused it (the entry is then given back).
    bool Place(const std::vector<std::string>& path, int64_t size = 0) {
        // The names are views, as the record reader hands them out.
        const std::vector<std::string> copy = path;
        std::vector<std::string_view> names(copy.begin(), copy.end());
        SyncFileEntry* entry = tree_->NewPayload();
        entry->SetSize(size);
        if (tree_->AdoptStoredPayload(entry, names, walk_)) return true;
        EXPECT_EQ(entry->GetNode(), nullptr);
        tree_->DeletePayload(entry);
        return false;
    }

    HashProvider hashes_;
    std::unique_ptr<SyncFileEntryTree> tree_;
    SyncFileEntryTree::StoredWalk walk_;
};

TEST_P(StoredPlacementTest, EntriesGoWhereTheirNamesLead) {
    const struct {
        std::vector<std::string> path;
        bool placed;
    } steps[] = {
        {{"d"}, true},
        {{"d", "f"}, true},
        {{"d", "f", "deep"}, true},
        {{"d", "g"}, true},
        {{"e", "h"}, false},       // no parent folder
        {{"d", "x", "y"}, false},  // one level down is missing
        {{"d", "x"}, true},
        {{"d", "x", "y"}, true},  // the failed walk is not remembered
        {{"d", ".."}, false},
        {{"d", ""}, false},
        {{"d", std::string("n\0ul", 4)}, false},
        {{"..", "f"}, false},
        {{"d", "f", "deep", "z"}, true},
        {{"top"}, true},
        {{"d", "g", "k"}, true},  // back under a folder left before
    };
    int64_t size = 1;
    for (const auto& step : steps) {
        SCOPED_TRACE(PathVector(step.path, '/').ToString());
        EXPECT_EQ(Place(step.path, size), step.placed);
        if (step.placed) {
            const SyncFileEntry* entry = tree_->FindNode(PathVector(step.path, '/').ToString());
            ASSERT_NE(entry, nullptr);
            EXPECT_EQ(entry->GetSize(), size);
            EXPECT_EQ(entry->GetPath(), PathVector(step.path, '/').ToString());
        }
        ++size;
    }
    EXPECT_EQ(tree_->GetNextSerial(), 9u);
    EXPECT_EQ(tree_->GetNodeCount(), 10u);
    EXPECT_EQ(tree_->FindNode("d/x/y")->GetSerial(), 5);
}

TEST_P(StoredPlacementTest, ATakenNodeIsAProgrammingError) {
    ASSERT_TRUE(Place({"d"}));
    ASSERT_TRUE(Place({"d", "f"}));
    {
        ExpectSoftAssert expect("sync_file_entry_tree.cc");
        EXPECT_FALSE(Place({"d", "f"}, 9));
        EXPECT_EQ(expect.count(), 1);
    }
    EXPECT_EQ(tree_->FindNode("d/f")->GetSize(), 0);
    EXPECT_EQ(tree_->GetNodeCount(), 3u);
}

// An entry that carries its own path (the reader's way for one with a name
// on disk) is placed the same way and takes the name on disk to its node.
TEST_P(StoredPlacementTest, AnEntryWithItsOwnPathTakesItsNameOnDisk) {
    ASSERT_TRUE(Place({"d"}));
    SyncFileEntry* entry = tree_->NewPayload();
    entry->GetOrCreateExtra().own_path = PathVector("d/f", '/');
    entry->SetNameOnDisk("F");
    ASSERT_TRUE(tree_->AdoptStoredPayload(entry));
    EXPECT_EQ(tree_->FindNode("d/f"), entry);
    EXPECT_STREQ(entry->GetNode()->GetNameOnDisk(), "F");
    EXPECT_TRUE(tree_->HasNamesOnDisk());

    SyncFileEntry* orphan = tree_->NewPayload();
    orphan->GetOrCreateExtra().own_path = PathVector("none/f", '/');
    EXPECT_FALSE(tree_->AdoptStoredPayload(orphan));
    tree_->DeletePayload(orphan);
}

INSTANTIATE_TEST_SUITE_P(Memory, StoredPlacementTest, treetest::kBothMemories,
                         treetest::MemoryName);

}  // namespace
