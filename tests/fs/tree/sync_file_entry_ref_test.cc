/*
 * Checks a reference that gives back its entry only while the entry is alive and still the version
 * it was taken from. Time, otime, owner and serial make up that version, while a change of size
 * leaves the reference good. The tests take a reference, change, remove or delete the entry, and
 * ask again, which must give null without reading freed memory. References can be copied, outlive
 * the tree and serve as keys of a set.
 */
#include "sync/fs/tree/sync_file_entry_ref.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>

#include "sync/fs/sync_file_entry.h"
#include "sync/fs/tree/sync_file_entry_tree.h"
#include "sync/keys/hash_provider.h"
#include "sync/util/file_kinds.h"
#include "tests/fs/entry_test_util.h"
#include "tests/fs/tree/tree_test_util.h"

using entrytest::KeyOf;

namespace {

// Runs with both memory kinds, since a removed entry's storage may be handed out again at once by
// the tree's allocator, while the heap promises nothing about it.
class EntryRefTest : public testing::TestWithParam<SyncFileEntryTree::Memory> {
protected:
    void SetUp() override {
        key_ = KeyOf(SyncSecret::GenerateA());
        other_ = KeyOf(SyncSecret::GenerateA());
        tree_ = std::make_unique<SyncFileEntryTree>(&hashes_, nullptr, '/', GetParam());
        tree_->CreateRoot("/root");
    }
    SyncFileEntry* Add(const std::string& path) {
        return tree_->Insert(SyncFileEntry(*key_, PathVector(path, '/'), "/root", kEntryFile));
    }

    HashProvider hashes_;
    std::shared_ptr<FolderKey> key_;
    std::shared_ptr<FolderKey> other_;
    std::unique_ptr<SyncFileEntryTree> tree_;
};

TEST_P(EntryRefTest, AReferenceResolvesOnlyWhileItsVersionIsThere) {
    const struct {
        const char* name;
        // The key passed in is other_, because setting the owner to the key that made the entry
        // would change nothing.
        std::function<void(SyncFileEntryTree&, SyncFileEntry*, const FolderKey&)> change;
        bool resolves;
    } cases[] = {
        {"nothing changed", [](auto&, auto*, auto&) {}, true},
        {"another field of the same version",
         [](auto&, SyncFileEntry* e, auto&) { e->SetSize(99); }, true},
        {"new time", [](auto&, SyncFileEntry* e, auto&) { e->SetTime(e->GetTime() + 1); }, false},
        {"new otime", [](auto&, SyncFileEntry* e, auto&) { e->SetOTime(e->GetOTime() + 1); },
         false},
        {"new owner", [](auto&, SyncFileEntry* e, const FolderKey& k) { e->SetOwner(k); }, false},
        {"new serial", [](auto&, SyncFileEntry* e, auto&) { e->SetSerial(e->GetSerial() + 100); },
         false},
        {"removed from the tree",
         [](SyncFileEntryTree& t, SyncFileEntry* e, auto&) { t.RemoveNode(e->GetNode()); }, false},
        {"its folder removed",
         [](SyncFileEntryTree& t, SyncFileEntry* e, auto&) {
             // The entry goes with its folder, so e must not be used after this call.
             t.RemoveNode(e->GetNode()->GetParent());
         },
         false},
    };
    int i = 0;
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        // Each row works in a folder of its own, from "d0" to "d7", so a row that removes its
        // folder leaves nothing behind that the next one could trip over.
        const std::string folder = std::string("d").append(std::to_string(i++));
        ASSERT_NE(
            tree_->Insert(SyncFileEntry(*key_, PathVector(folder, '/'), "/root", kEntryFolder)),
            nullptr);
        SyncFileEntry* entry = Add(folder + "/f");
        ASSERT_NE(entry, nullptr);
        SyncFileEntryRef ref(entry);
        // Taken before the change, so it shows that a copy stops resolving along with the
        // reference it came from.
        const SyncFileEntryRef copy = ref;
        row.change(*tree_, entry, *other_);
        // In the two removal rows entry is dangling by now; the conditional then picks null and
        // the old pointer is not looked at.
        EXPECT_EQ(ref.Get(), row.resolves ? entry : nullptr);
        EXPECT_EQ(copy.operator->(), row.resolves ? entry : nullptr);
        EXPECT_EQ(ref.IsValid(), row.resolves);
        // A reference that has stopped resolving is still not null: IsNull tells that none was
        // set, IsValid that the entry can be had.
        EXPECT_FALSE(ref.IsNull());
    }
}

TEST_P(EntryRefTest, StorageTakenByAnotherEntryNeverMatches) {
    SyncFileEntry* first = Add("a");
    SyncFileEntryRef ref(first);
    tree_->RemoveNode(first->GetNode());
    // The allocator hands the same block to the next entry.
    SyncFileEntry* second = Add("a");
    // Only the allocator is expected to give the same block again. There the address and the path
    // are both equal, so the reference must tell the two entries apart by something else.
    if (GetParam() == SyncFileEntryTree::Memory::kAllocator) {
        EXPECT_EQ(second, first);
    }
    EXPECT_EQ(ref.Get(), nullptr);
    EXPECT_NE(SyncFileEntryRef(second).Get(), nullptr);
}

TEST_P(EntryRefTest, AReferenceMayOutliveItsTree) {
    SyncFileEntryRef ref(Add("a"));
    SyncFileEntryRef copy;
    {
        SyncFileEntryRef inner(Add("b"));
        // inner ends with this block, so copy must not depend on the object it was assigned from.
        copy = inner;
    }
    tree_.reset();
    EXPECT_EQ(ref.Get(), nullptr);
    EXPECT_EQ(copy.Get(), nullptr);
    // Assigning from a reference whose entry is gone must work too, and gives another one that
    // resolves to null.
    copy = ref;
    EXPECT_EQ(copy.Get(), nullptr);
}

TEST_P(EntryRefTest, EmptyReferencesAndOrdering) {
    const SyncFileEntryRef empty;
    EXPECT_TRUE(empty.IsNull());
    EXPECT_EQ(empty.Get(), nullptr);
    // No entry of a tree has this serial, as they are counted from 0.
    EXPECT_EQ(empty.GetSerial(), -1);
    EXPECT_TRUE(SyncFileEntryRef(nullptr).IsNull());

    SyncFileEntry* a = Add("a");
    SyncFileEntry* b = Add("b");
    SyncFileEntryRef before(a);
    a->SetTime(a->GetTime() + 10);
    SyncFileEntryRef after(a);
    EXPECT_TRUE(before == after);
    EXPECT_EQ(before.Get(), nullptr);
    EXPECT_EQ(after.Get(), a);

    // before and after stand for the same entry at two times and compare equal although only after
    // resolves. The set therefore keeps one of them, and four values give three keys.
    std::set<SyncFileEntryRef> keyed = {SyncFileEntryRef(b), after, empty, before};
    ASSERT_EQ(keyed.size(), 3u);
    EXPECT_TRUE(keyed.begin()->IsNull());
    EXPECT_TRUE(empty < before);

    SyncFileEntryRef reset(a);
    reset.Reset(nullptr);
    EXPECT_TRUE(reset.IsNull());
    reset.Reset(b);
    EXPECT_EQ(reset.Get(), b);
}

INSTANTIATE_TEST_SUITE_P(Memory, EntryRefTest, treetest::kBothMemories, treetest::MemoryName);

// Entries outside any tree, as jobs copy them.
TEST(EntryRefHeapTest, ADeletedEntryIsNeverRead) {
    std::shared_ptr<FolderKey> key = KeyOf(SyncSecret::GenerateA());
    // No tree takes part here, so the entry's own destruction has to end the reference.
    auto* entry = new SyncFileEntry(*key, PathVector("x", '/'), "/root", kEntryFile);
    SyncFileEntryRef ref(entry);
    EXPECT_EQ(ref.Get(), entry);
    delete entry;
    // Under AddressSanitizer a read of the freed entry stops the test.
    EXPECT_EQ(ref.Get(), nullptr);
    EXPECT_FALSE(ref.IsValid());
}

}  // namespace
