/*
 * Checks the tree that keeps a folder's entries under their path names and sums them up in one
 * root hash. Inserting an entry gives it a node and a serial and marks the way up to the root as
 * changed; the next GetTreeHash computes again what was marked. RecordState then keeps that hash
 * with the newest otime of each owner, and availability records carry it as their prefix. The
 * tests build the expected digests by hand and count the digests made, to see both the result and
 * the work behind it.
 */
#include "sync/fs/tree/sync_file_entry_tree.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "sync/fs/sync_file_entry.h"
#include "sync/keys/hash_provider.h"
#include "sync/util/file_kinds.h"
#include "tests/fs/entry_test_util.h"
#include "tests/fs/tree/tree_test_util.h"
#include "tests/support/soft_assert.h"

using entrytest::KeyOf;
using entrytest::Sha1;
using entrytest::Text;

namespace {

// SHA-1 digests, counted, so that tests see how much was recomputed.
class CountingHashProvider : public HashProvider {
public:
    // One call stands for one digest, so a test sets count to 0 just before the step it measures.
    // The method is const, hence the mutable counter.
    std::unique_ptr<BaseHash> CreateHash0() const override {
        ++count;
        return CreateSha1();
    }
    mutable int count = 0;
};

// The order of the arguments matters: an entry's own hash comes before that of its children, and
// an earlier name before a later one.
std::string Cat(const ByteVector& a, const ByteVector& b) {
    return Text(a) + Text(b);
}

// SetUp leaves a tree with just its root, which counts as a node but takes no serial. Node counts
// in the tests are thus one more than the number of entries.
class FolderTreeTest : public testing::TestWithParam<SyncFileEntryTree::Memory> {
protected:
    void SetUp() override {
        key_ = KeyOf(SyncSecret::GenerateA());
        tree_ = std::make_unique<SyncFileEntryTree>(&hashes_, nullptr, '/', GetParam());
        tree_->CreateRoot("/root");
    }

    // Belongs to no tree. Insert puts a copy in the tree and returns that one, so the value made
    // here may be a temporary.
    SyncFileEntry Detached(const std::string& path, int32_t type = kEntryFile) {
        return SyncFileEntry(*key_, PathVector(path, '/'), "/root", type);
    }
    SyncFileEntry* Add(const std::string& path, int32_t type = kEntryFile) {
        return tree_->Insert(Detached(path, type));
    }
    // The entry's hash as the tree must compute it: a digest of its plain
    // peer form's "main".
    static ByteVector EntryHash(const SyncFileEntry& entry) {
        BencodedDict main;
        entry.SerializeMain(main, false, nullptr);
        return Sha1(main.SerializeToString());
    }
    // Reads the array as it stands, without sorting, so that the result shows the order the tree
    // keeps.
    std::vector<std::string> ChildNames(const SyncNode* node) {
        std::vector<std::string> names;
        for (uint32_t i = 0; i < node->GetChildCount(); ++i)
            names.push_back(node->GetChild(i)->GetName());
        return names;
    }

    CountingHashProvider hashes_;
    std::shared_ptr<FolderKey> key_;
    std::unique_ptr<SyncFileEntryTree> tree_;
};

TEST_P(FolderTreeTest, ANewTreeHasOnlyItsRootAndAnEmptyHash) {
    EXPECT_EQ(tree_->GetNodeCount(), 1u);
    EXPECT_EQ(tree_->GetNextSerial(), 0u);
    ASSERT_EQ(tree_->GetRecordedStates().size(), 1u);
    EXPECT_TRUE(tree_->GetRecordedStates().front().hash.empty());
    EXPECT_TRUE(tree_->GetTreeHash().empty());

    BencodedDict dict;
    // An empty tree has a hash of no bytes, but the field sent has 20. WriteHash fills it with
    // zeros, and IsSameHash must take those zeros and the empty hash as equal.
    SyncFileEntryTree::WriteHash(dict, "hash", tree_->GetTreeHash(), 20);
    const ByteVector sent = dict.GetByteVector("hash");
    EXPECT_EQ(sent, ByteVector(20, 0));
    EXPECT_TRUE(SyncFileEntryTree::IsSameHash(sent, ByteVector()));
    ByteVector other(20, 0);
    // One byte other than zero, here the very last, makes it a real hash, so the comparison has to
    // look at the whole length.
    other[19] = 1;
    EXPECT_FALSE(SyncFileEntryTree::IsSameHash(other, ByteVector()));
    EXPECT_FALSE(SyncFileEntryTree::IsSameHash(sent, other));
    EXPECT_TRUE(SyncFileEntryTree::IsSameHash(other, other));
}

TEST_P(FolderTreeTest, ChildrenAreKeptInByteOrder) {
    // In ASCII the capitals come first: A is 65, B 66, a 97 and b 98. An order that ignored case
    // would mix them, and "a" and "A" could become one node.
    for (const char* name : {"B", "a", "A", "b"}) ASSERT_NE(Add(name), nullptr);
    EXPECT_EQ(ChildNames(tree_->GetRoot()), (std::vector<std::string>{"A", "B", "a", "b"}));
    EXPECT_NE(tree_->FindNode("a"), tree_->FindNode("A"));
    EXPECT_EQ(tree_->FindNode("a")->GetPath(), "a");
    EXPECT_EQ(tree_->GetNodeCount(), 5u);
    // "c" would stand after the last child and "0" (48) before the first, so the search is tried
    // past both ends.
    EXPECT_EQ(tree_->FindNode("c"), nullptr);
    EXPECT_EQ(tree_->FindNode("0"), nullptr);
}

TEST_P(FolderTreeTest, TheSeventeenthChildGrowsTheArray) {
    SyncNode* root = tree_->GetRoot();
    // The names run from "n100" to "n115", all of one length, so byte order is also the order of
    // the numbers.
    for (int i = 0; i < 16; ++i) Add(std::string("n").append(std::to_string(100 + i)));
    // The capacity is in bytes: 16 slots of one pointer each, doubled to 32 when the 17th child
    // comes.
    EXPECT_EQ(root->Children().capacity(), 16 * sizeof(void*));
    Add("n200");
    EXPECT_EQ(root->Children().capacity(), 32 * sizeof(void*));
    EXPECT_EQ(root->GetChildCount(), 17u);
    // A child from the middle of the old array must still be found after the array has grown.
    EXPECT_NE(tree_->FindNode("n107"), nullptr);
}

TEST_P(FolderTreeTest, EntriesGoOnlyWhereTheirParentsAre) {
    ASSERT_NE(Add("x", kEntryFolder), nullptr);
    SyncFileEntry* deep = Add("x/y");
    ASSERT_NE(deep, nullptr);
    EXPECT_EQ(deep->GetPath(), "x/y");
    EXPECT_EQ(deep->GetFullPath(), "/root/x/y");
    EXPECT_EQ(deep->GetParent(), tree_->FindNode("x"));
    // Empty parts between separators are skipped, so "/x//y/" leads to x and then y, while "/" has
    // no names at all and gives the root.
    EXPECT_EQ(tree_->Find("/x//y/")->GetEntry(), deep);
    EXPECT_EQ(tree_->Find("/"), tree_->GetRoot());

    // Taken before the refused inserts, which may use up neither a node nor a serial, also when
    // the first folder of the path exists and only the next one is missing.
    const uint32_t nodes = tree_->GetNodeCount();
    const uint32_t serial = tree_->GetNextSerial();
    EXPECT_EQ(Add("missing/y"), nullptr);
    EXPECT_EQ(Add("x/missing/z"), nullptr);
    EXPECT_EQ(tree_->GetNodeCount(), nodes);
    EXPECT_EQ(tree_->GetNextSerial(), serial);
    EXPECT_EQ(tree_->GetRoot()->GetChildCount(), 1u);
}

TEST_P(FolderTreeTest, ComponentsThatAreNoNamesAreRefused) {
    ASSERT_NE(Add("x", kEntryFolder), nullptr);
    // An empty name, the two dot names, a name that holds the separator, and a path without any
    // names. Some fail in the first part and some below the existing folder x.
    const std::vector<std::vector<std::string>> bad = {
        {"x", ""}, {"x", ".."}, {"x", "."}, {".."}, {"x", "a/b"}, {""}, {}};
    for (const auto& components : bad) {
        SyncFileEntry entry(*key_, PathVector(components, '/'), "/root", kEntryFile);
        EXPECT_EQ(tree_->Insert(entry), nullptr);
        // Set up after Insert, which refuses by returning null, so it covers AdoptEntry alone. The
        // entry can live on the stack because a refused one is not taken over.
        ExpectSoftAssert expect("sync_file_entry_tree.cc");
        EXPECT_FALSE(tree_->AdoptEntry(&entry));
    }
    EXPECT_EQ(tree_->GetNodeCount(), 2u);
    EXPECT_EQ(tree_->GetRoot()->GetChildCount(), 1u);
    EXPECT_EQ(tree_->FindNode("x")->GetNode()->GetChildCount(), 0u);
    // Dots inside a name are fine.
    EXPECT_NE(Add("x/a..b"), nullptr);
}

TEST_P(FolderTreeTest, AttachingAgainKeepsTheSerialANewEntryTakesTheNext) {
    SyncFileEntry* a = Add("a");
    SyncFileEntry* b = Add("b");
    EXPECT_EQ(a->GetSerial(), 0);
    EXPECT_EQ(b->GetSerial(), 1);
    // A separate entry for a path that is taken already: Insert copies its values into the entry
    // in the tree, so the pointer a stays good and no new node or serial is used.
    SyncFileEntry update = Detached("a");
    update.SetSize(77);
    // Larger than 4294967295, so a time cut to 32 bits on its way would show.
    update.SetTime(5000000000);
    EXPECT_EQ(tree_->Insert(update), a);
    EXPECT_EQ(a->GetSerial(), 0);
    EXPECT_EQ(a->GetSize(), 77);
    EXPECT_EQ(tree_->GetNodeCount(), 3u);
    EXPECT_EQ(tree_->GetNextSerial(), 2u);
    EXPECT_EQ(tree_->GetNewestEntryTime(), 5000000000);
    EXPECT_EQ(Add("c")->GetSerial(), 2);
}

TEST_P(FolderTreeTest, AdoptedEntriesKeepTheirSavedStateAndDiskName) {
    ASSERT_NE(Add("d", kEntryFolder), nullptr);
    // Unlike Insert, AdoptEntry puts this very object in the tree. Once it succeeds the test must
    // not delete it.
    auto* entry = new SyncFileEntry(Detached("d/f"));
    entry->SetNameOnDisk("F");
    // Cleared to look like an entry that has just been loaded; placing it in the tree must not
    // mark it as changed.
    entry->SetFlag(SyncFileEntry::kChangedSinceSaved, false);
    ASSERT_TRUE(tree_->AdoptEntry(entry));
    EXPECT_EQ(tree_->FindNode("d/f"), entry);
    EXPECT_FALSE(entry->HasFlag(SyncFileEntry::kChangedSinceSaved));
    // The full path ends in the name on disk, "F", while lookup in the tree still goes by "f".
    EXPECT_EQ(entry->GetFullPath(), "/root/d/F");
    EXPECT_EQ(entry->GetSerial(), 1);
    EXPECT_TRUE(tree_->HasNamesOnDisk());
    EXPECT_EQ(tree_->GetNodeCount(), 3u);

    // A missing parent and a taken node: soft assertions, the entry stays the caller's.
    SyncFileEntry orphan = Detached("none/f");
    SyncFileEntry twin = Detached("d/f");
    {
        ExpectSoftAssert expect("sync_file_entry_tree.cc");
        EXPECT_FALSE(tree_->AdoptEntry(&orphan));
        EXPECT_FALSE(tree_->AdoptEntry(&twin));
        EXPECT_EQ(expect.count(), 2);
    }
    EXPECT_EQ(twin.GetNode(), nullptr);
    EXPECT_EQ(tree_->GetNodeCount(), 3u);
}

TEST_P(FolderTreeTest, ADuplicateChildIsASoftAssertionAndChangesNothing) {
    Add("a");
    Add("b");
    SyncNode* root = tree_->GetRoot();
    // Made by hand with the root as its parent but not put among the children, because the tree's
    // own Insert would find the existing "a" and update it.
    SyncNode twin(root, "a");
    // The array is handed out const; the cast lets the test reach its Insert without passing
    // through the tree's checks.
    auto& children = const_cast<SyncNodeArray<SyncFileEntry>&>(root->Children());
    {
        ExpectSoftAssert expect("sync_tree.h");
        EXPECT_EQ(children.Insert(&twin, root->GetAllocator()), 0u);
    }
    EXPECT_EQ(ChildNames(root), (std::vector<std::string>{"a", "b"}));
    // The names alone could not tell the two nodes apart, so the address is compared too.
    EXPECT_NE(root->GetChild(0), &twin);
}

// root / d (folder) / {f, g}, and e beside d.
TEST_P(FolderTreeTest, TheTreeHashIsTheDigestOfNodeHashesInNameOrder) {
    SyncFileEntry* d = Add("d", kEntryFolder);
    SyncFileEntry* g = Add("d/g");
    SyncFileEntry* f = Add("d/f");
    SyncFileEntry* e = Add("e");
    f->SetSize(3);

    const ByteVector hd = EntryHash(*d), hf = EntryHash(*f), hg = EntryHash(*g), he = EntryHash(*e);
    // f comes before g by name although g was added first. A file's node hash is its entry hash
    // alone.
    const ByteVector children = Sha1(Cat(hf, hg));
    // A folder's node hash covers its own entry hash, then the digest of its children. The root
    // has no entry, so its hash is just the digest over nodeD and he.
    const ByteVector nodeD = Sha1(Cat(hd, children));
    const ByteVector expected = Sha1(Cat(nodeD, he));
    EXPECT_EQ(tree_->GetTreeHash(), expected);
    EXPECT_EQ(f->GetNode()->GetEntryHash(), hf);

    // Removing the folder drops three nodes and changes the hash.
    tree_->RemoveNode(d->GetNode());
    // The root, d, d/g, d/f and e were five nodes; removing d takes its two files along and leaves
    // the root and e.
    EXPECT_EQ(tree_->GetNodeCount(), 2u);
    // The removal itself must mark the root, since the nodes that changed are no longer there to
    // do so.
    EXPECT_TRUE(tree_->GetRoot()->GetFlags() & SyncNode::kDescendantChanged);
    EXPECT_EQ(tree_->GetTreeHash(), Sha1(Text(he)));
    EXPECT_EQ(tree_->FindNode("d/f"), nullptr);
    // The node list lost them too.
    std::vector<std::string> listed;
    // The list is walked on its own, as a node unlinked from its parent but left in the list would
    // not show up in a lookup by path. The root is not part of it.
    for (SyncNode* node = tree_->begin(); node != tree_->end();
         node = SyncFileEntryTree::Next(node))
        listed.push_back(node->GetName());
    EXPECT_EQ(listed, (std::vector<std::string>{"e"}));
}

TEST_P(FolderTreeTest, AChangeRehashesOnlyItsPath) {
    // 3 folders of 5 files.
    std::vector<SyncFileEntry*> files;
    for (int d = 0; d < 3; ++d) {
        Add(std::string("d").append(std::to_string(d)), kEntryFolder);
        for (int f = 0; f < 5; ++f)
            files.push_back(Add(
                std::string("d").append(std::to_string(d)).append("/f").append(std::to_string(f))));
    }
    // Clears the marks set by the 18 inserts, so that the count below measures a single change.
    tree_->GetTreeHash();
    const FileHash siblingBefore = files[1]->GetNode()->GetEntryHash();

    hashes_.count = 0;
    // This is d0/f2; files[1] is d0/f1, its neighbour in the same folder.
    files[2]->SetSize(12345);
    const ByteVector incremental = tree_->GetTreeHash();
    // The entry, its folder's children, the node hashes of the three folders
    // (a folder's node hash combines its two stored hashes), the root's
    // children: the sibling entries are not hashed again, however many.
    EXPECT_EQ(hashes_.count, 6);
    EXPECT_EQ(files[1]->GetNode()->GetEntryHash(), siblingBefore);

    // With nothing marked, asking again must return the kept hash without making a single digest.
    hashes_.count = 0;
    EXPECT_EQ(tree_->GetTreeHash(), incremental);
    EXPECT_EQ(hashes_.count, 0);

    // A tree built afresh with the same entries agrees.
    SyncFileEntryTree fresh(&hashes_, nullptr, '/', GetParam());
    // Another root path, and yet the hashes must agree: where the folder lies on a device has no
    // part in its hash.
    fresh.CreateRoot("/elsewhere");
    // Insert needs the parent to be there, so this relies on the list giving a folder before its
    // files.
    for (SyncNode* node = tree_->begin(); node; node = node->GetNext()) {
        SyncFileEntry copy(*node->GetEntry());
        ASSERT_NE(fresh.Insert(copy), nullptr);
    }
    EXPECT_EQ(fresh.GetTreeHash(), incremental);
}

TEST_P(FolderTreeTest, StoredHashesAreNotRecomputed) {
    SyncFileEntry* a = Add("a");
    // These bytes are not the digest of the entry, so meeting them in the root hash proves that
    // the stored value was used.
    const ByteVector stored(20, 7);
    a->GetNode()->SetHash(stored);
    hashes_.count = 0;
    EXPECT_EQ(tree_->GetTreeHash(), Sha1(Text(stored)));
    // The one digest is that of the root's children; the entry itself was not hashed.
    EXPECT_EQ(hashes_.count, 1);
}

TEST_P(FolderTreeTest, RecordedStatesKeepTheNewestOtimePerOwnerAndStopAtTheBound) {
    SyncFileEntry* a = Add("a");
    SyncFileEntry* b = Add("b");
    a->SetOTime(10);
    b->SetOTime(-1);  // compared unsigned: the largest
    tree_->GetTreeHash();
    tree_->RecordState();
    // The hash is the same as in the call before, so no state is added: the empty one from the
    // start and this one make two.
    tree_->RecordState();
    ASSERT_EQ(tree_->GetRecordedStates().size(), 2u);
    const auto& state = tree_->GetRecordedStates().front();
    // Both entries were made with the same key, so they share one row, and it holds the larger
    // otime: -1 read as unsigned is UINT64_MAX and beats 10.
    ASSERT_EQ(state.owners.size(), 1u);
    EXPECT_EQ(state.owners.begin()->second, UINT64_MAX);
    // FindState gives the address of the state in the list and not a copy.
    EXPECT_EQ(tree_->FindState(tree_->GetTreeHash()), &state);

    for (int i = 0; i < 1100; ++i) {
        // Each pass sets a size not used before, so each brings a hash that is not yet recorded.
        // The newest state must stand in front even when the list is at its bound.
        a->SetSize(i + 1);
        tree_->GetTreeHash();
        tree_->RecordState();
    }
    EXPECT_EQ(tree_->GetRecordedStates().size(), SyncFileEntryTree::kMaxRecordedStates);
    EXPECT_EQ(tree_->GetRecordedStates().front().hash, tree_->GetTreeHash());
    tree_->ClearStates();
    // Clearing goes back to the state of a new tree, a single state with an empty hash, and not to
    // an empty list.
    ASSERT_EQ(tree_->GetRecordedStates().size(), 1u);
    EXPECT_TRUE(tree_->GetRecordedStates().front().hash.empty());
}

TEST_P(FolderTreeTest, WalksVisitSubtreesInOrder) {
    Add("a", kEntryFolder);
    Add("a/x");
    Add("a/y", kEntryFolder);
    Add("a/y/z");
    Add("b");
    std::vector<std::string> post;
    // This walk gives a folder after all that is below it. A start node comes last, as "a/y" does
    // further down, but the root is left out.
    for (SyncNode::_iterator it(tree_->GetRoot()); !it.AtEnd(); ++it)
        post.push_back((*it)->GetPath('/'));
    EXPECT_EQ(post, (std::vector<std::string>{"a/x", "a/y/z", "a/y", "a", "b"}));
    post.clear();
    for (SyncNode::_iterator it(tree_->Find("a/y")); !it.AtEnd(); ++it)
        post.push_back((*it)->GetPath('/'));
    EXPECT_EQ(post, (std::vector<std::string>{"a/y/z", "a/y"}));

    std::vector<std::string> pre;
    // Here a folder comes before its contents, the order needed when parents must be handled
    // first.
    for (SyncNode::_d_iterator it(tree_->GetRoot()); !it.AtEnd(); ++it)
        pre.push_back((*it)->GetPath('/'));
    EXPECT_EQ(pre, (std::vector<std::string>{"a", "a/x", "a/y", "a/y/z", "b"}));

    // Rejecting the folder y skips what is below it; the start is always visited.
    auto notY = [](const SyncFileEntry* entry) { return entry->GetName() != "y"; };
    pre.clear();
    // The rejected folder is missing from the result as well as its file: neither "a/y" nor
    // "a/y/z" is visited.
    for (SyncNode::_d_iterator it(tree_->GetRoot(), notY); !it.AtEnd(); ++it)
        pre.push_back((*it)->GetPath('/'));
    EXPECT_EQ(pre, (std::vector<std::string>{"a", "a/x", "b"}));
    pre.clear();
    for (SyncNode::_d_iterator it(tree_->Find("a/y"), notY); !it.AtEnd(); ++it)
        pre.push_back((*it)->GetPath('/'));
    EXPECT_EQ(pre, (std::vector<std::string>{"a/y"}));

    std::deque<SyncNode*> chain;
    tree_->Find("a/y/z")->CollectAncestors(chain);
    // The chain runs from the top folder down to the node itself, a, y, z, without the root.
    ASSERT_EQ(chain.size(), 3u);
    EXPECT_STREQ(chain.front()->GetName(), "a");
    EXPECT_STREQ(chain.back()->GetName(), "z");
}

// A record is built once per version and change of the tree: a peer asking
// again gets the same record until a node's availability mark is set.
TEST_P(FolderTreeTest, AvailabilityRecordsAreRebuiltOnlyAfterAChange) {
    SyncFileEntry* a = Add("a");
    Add("b");
    // Some rows sit at an edge: 0x0104001A gives version 2 and the number just below it version 1.
    // Versions 2 and 3 come up twice with different peers, which lets the loop check that the
    // record depends on the version and is not built again.
    const struct {
        uint32_t peer;
        int version;
    } versions[] = {{0x02060000, 4}, {0x02050000, 3}, {0x02040000, 2},
                    {0x0104001A, 2}, {0x01040019, 1}, {0x02050001, 3}};
    std::map<int, AvailabilityInfo*> built;
    for (const auto& row : versions) {
        SCOPED_TRACE(row.peer);
        AvailabilityInfo* record = tree_->GetAvailabilityInfo(row.peer);
        ASSERT_NE(record, nullptr);
        EXPECT_EQ(record->GetVersion(), row.version);
        EXPECT_EQ(record->GetPrefix(), tree_->GetTreeHash());
        EXPECT_EQ(tree_->GetAvailabilityData(row.peer), record->GetHash());
        if (built.count(row.version)) {
            EXPECT_EQ(built[row.version], record) << "kept";
        }
        built[row.version] = record;
    }
    // Building the records takes the mark off the nodes; if it stayed, each request would build
    // again.
    EXPECT_FALSE(a->GetNode()->GetFlags() & SyncNode::kAvailabilityStale);
    // Two complete (empty) files: version 2 writes one code byte each.
    EXPECT_EQ(built[2]->GetData(), ByteVector(2, 0));

    // A copy of the bytes, because the record that built[4] points to may not last beyond the
    // rebuild.
    const ByteVector before = built[4]->GetData();
    a->SetTotalPieces(3);
    a->SetSize(5);
    a->GetNode()->SetHashDirty(true);
    AvailabilityInfo* rebuilt = tree_->GetAvailabilityInfo(0x02060000);
    EXPECT_NE(rebuilt->GetData(), before);
    // The second request finds no new mark and must return the record just built.
    EXPECT_EQ(tree_->GetAvailabilityInfo(0x02060000), rebuilt);
    // Versions run from 1 to 4, so 5 and 0 are the nearest values outside and give null.
    EXPECT_EQ(tree_->MakeAvailabilityInfo(5), nullptr);
    EXPECT_EQ(tree_->MakeAvailabilityInfo(0), nullptr);
}

TEST_P(FolderTreeTest, NodeMarksOfTheFileJobsStayTheirs) {
    SyncNode* node = Add("a")->GetNode();
    tree_->GetTreeHash();
    // These marks belong to other code and share one flag word with the tree's own change marks,
    // which SetSize and the hashing below set and clear.
    node->SetFlags(SyncNode::kEventCheckQueued | SyncNode::kScanMark);
    node->GetEntry()->SetSize(1);
    // The mask leaves the tree's own marks out of the comparison. kScanMark2 is in it although it
    // was not set, to show that it does not turn up by accident.
    EXPECT_EQ(node->GetFlags() &
                  (SyncNode::kEventCheckQueued | SyncNode::kScanMark | SyncNode::kScanMark2),
              SyncNode::kEventCheckQueued | SyncNode::kScanMark);
    tree_->GetTreeHash();
    EXPECT_EQ(node->GetFlags() & SyncNode::kEventCheckQueued, SyncNode::kEventCheckQueued);
}

INSTANTIATE_TEST_SUITE_P(Memory, FolderTreeTest, treetest::kBothMemories, treetest::MemoryName);

TEST(FolderTreeMemoryTest, AllocatedBytesCountWholeChunks) {
    HashProvider hashes;
    SyncFileEntryTree tree(&hashes, nullptr, '/');
    // Must come before CreateRoot, as the root is the first to take memory: a single node already
    // counts as a whole chunk of 65536 bytes.
    tree.SetChunkSize(64 * 1024);
    tree.CreateRoot("/r");
    EXPECT_EQ(tree.GetAllocatedBytes(), 64u * 1024);
    std::shared_ptr<FolderKey> key = KeyOf(SyncSecret::GenerateA());
    // One chunk shared by 400 files would leave about 163 bytes for each with its node, so a
    // second chunk has to be taken.
    for (int i = 0; i < 400; ++i)
        tree.Insert(
            SyncFileEntry(*key, PathVector("file" + std::to_string(i), '/'), "/r", kEntryFile));
    EXPECT_GE(tree.GetAllocatedBytes(), 2u * 64 * 1024);
    EXPECT_EQ(tree.GetAllocatedBytes() % (64 * 1024), 0u);
    // With the heap kind there are no chunks to count, so the figure stays 0 even though the root
    // exists.
    SyncFileEntryTree heap(&hashes, nullptr, '/', SyncFileEntryTree::Memory::kHeap);
    heap.CreateRoot("/r");
    EXPECT_EQ(heap.GetAllocatedBytes(), 0u);
}

}  // namespace
