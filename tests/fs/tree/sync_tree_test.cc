/*
 * Runs the generic path tree over payloads that count their own destruction, so that cases can
 * check both where a node sits and who frees what it carries. The fixture builds a tree with a
 * root, either in an allocator or on the heap, and its helper goes through NewPayload, AddNode
 * and, on refusal, DeletePayload. The cases then look nodes up by text or by PathVector, remove
 * nodes or drop the whole tree, and compare the shared counter. The last case leaves the fixture
 * and uses string payloads with a backslash as separator.
 */
#include "sync/fs/tree/sync_tree.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/support/soft_assert.h"

namespace {

// A payload that reports its destruction, so that ownership shows.
struct Record {
    // Keeps a pointer to the counter and not a copy, so the counter has to outlive the Record.
    Record(int* destroyed, std::string text) : destroyed(destroyed), text(std::move(text)) {}
    ~Record() { ++*destroyed; }
    int* destroyed;
    std::string text;
};

using RecordTree = SyncTree<Record>;
using RecordNode = SyncNodeBase<Record>;

// Walks by index, so the names come back in the order in which the node stores its children; the
// order checks below rest on that.
std::vector<std::string> ChildNames(const RecordNode* node) {
    std::vector<std::string> names;
    for (uint32_t i = 0; i < node->GetChildCount(); ++i)
        names.push_back(node->GetChild(i)->GetName());
    return names;
}

// Every case runs with the trash tree's allocator and on the general heap.
class GenericTreeTest : public testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        std::unique_ptr<BaseAllocator> allocator;
        // With false the pointer stays null, and the tree is built with no allocator: the heap
        // run.
        if (GetParam()) allocator = std::make_unique<TrashTreeAllocator>();
        tree_ = std::make_unique<RecordTree>('/', std::move(allocator));
        tree_->CreateRoot("/trash");
    }
    // A refused payload stays with the caller, so it is destroyed here. A failed Add therefore
    // returns null and still raises destroyed_ by one.
    RecordNode* Add(const std::string& path, const std::string& text = "r") {
        Record* record = tree_->NewPayload(&destroyed_, text);
        RecordNode* node = tree_->AddNode(PathVector(path, '/'), record);
        if (!node) tree_->DeletePayload(record);
        return node;
    }

    // Declared before tree_: members are destroyed in reverse order, so the counter still exists
    // while the tree destroys its payloads.
    int destroyed_ = 0;
    std::unique_ptr<RecordTree> tree_;
};

TEST_P(GenericTreeTest, AddNodeMakesTheMissingFoldersWithoutPayload) {
    RecordNode* file = Add("docs/old/a.txt", "a");
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->GetPayload()->text, "a");
    EXPECT_EQ(file->GetPath('/'), "docs/old/a.txt");
    // A separator of 0 joins with '/', also in a tree that splits elsewhere: the last test gets
    // "a/b" from a tree split at backslashes.
    EXPECT_EQ(file->GetPath(0), "docs/old/a.txt");
    EXPECT_EQ(file->GetPath('\\'), "docs\\old\\a.txt");

    RecordNode* docs = tree_->LookupNode(std::string("docs"));
    ASSERT_NE(docs, nullptr);
    EXPECT_EQ(docs->GetPayload(), nullptr);
    EXPECT_EQ(docs->GetParent(), tree_->GetRoot());
    EXPECT_EQ(tree_->LookupNode(std::string("docs/old/a.txt")), file);
    EXPECT_EQ(tree_->FindNode("docs/old/a.txt")->text, "a");
    // FindNode answers with the payload, so null means either no node or a node without payload.
    // LookupNode tells the two apart.
    EXPECT_EQ(tree_->FindNode("docs/old"), nullptr);  // a folder on the way
    EXPECT_EQ(tree_->FindNode("docs/new"), nullptr);
    EXPECT_EQ(tree_->LookupNode(std::string("")), tree_->GetRoot());
    EXPECT_EQ(tree_->GetRoot()->GetPath('/'), "");

    // A folder made on the way receives a payload later; one with a payload
    // refuses a second, which stays the caller's.
    RecordNode* old = Add("docs/old", "folder");
    EXPECT_EQ(old, file->GetParent());
    EXPECT_EQ(old->GetPayload()->text, "folder");
    // Add destroys the refused "again" itself, which takes the count from 0 to 1 while "folder"
    // stays in the node.
    EXPECT_EQ(Add("docs/old", "again"), nullptr);
    EXPECT_EQ(destroyed_, 1);
    EXPECT_EQ(old->GetPayload()->text, "folder");
    EXPECT_EQ(old->GetChildCount(), 1u);
}

TEST_P(GenericTreeTest, TextLookupsSplitLikeAPathVector) {
    RecordNode* file = Add("d/f", "f");
    RecordNode* d = file->GetParent();
    // Neighbours whose names begin with "d" and "f" too: a lookup that compared only the beginning
    // of a name could land on them.
    Add("dd", "dd");
    Add("d/f.txt", "ft");
    struct Case {
        std::string text;
        const RecordNode* expected;
    };
    const Case cases[] = {
        {"d/f", file},
        {"/d/f", file},
        {"d//f/", file},
        {"d", d},
        {"d/", d},
        {"", tree_->GetRoot()},
        {"/", tree_->GetRoot()},
        {"//", tree_->GetRoot()},
        {"d/f/x", nullptr},
        {"d/g", nullptr},
        {"x/f", nullptr},
        {"d\\f", nullptr},
        {std::string("d/f\0/zzz", 9), file},  // the text ends at a zero byte
    };
    for (const Case& c : cases) {
        EXPECT_EQ(tree_->LookupNode(c.text), c.expected) << c.text;
        // Asking by text and by PathVector has to give the same node, which ties the text lookup
        // to the way PathVector splits.
        EXPECT_EQ(tree_->LookupNode(PathVector(c.text, '/')), c.expected) << c.text;
    }

    // Another separator splits there only. The count outlives the tree,
    // whose end destroys the payload that counts into it.
    int destroyed = 0;
    // Built without an allocator in both runs, so that its payload can come from plain new.
    RecordTree windows('\\', nullptr);
    windows.CreateRoot("C:\\data");
    RecordNode* node = windows.AddNode(PathVector("a\\b", '\\'), new Record(&destroyed, "b"));
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(windows.LookupNode(std::string("a\\b")), node);
    EXPECT_EQ(windows.LookupNode(std::string("\\a\\\\b\\")), node);
    EXPECT_EQ(windows.LookupNode(std::string("a/b")), nullptr);
}

TEST_P(GenericTreeTest, ChildrenAreInByteOrderAndTheArrayGrowsBy16) {
    for (const char* name : {"b", "B", "a", "A"}) Add(name);
    // Capitals have the lower byte values ('A' is 65, 'a' is 97), so both of them come before the
    // small letters.
    EXPECT_EQ(ChildNames(tree_->GetRoot()), (std::vector<std::string>{"A", "B", "a", "b"}));
    EXPECT_EQ(tree_->FindNode("a"), tree_->LookupNode(std::string("a"))->GetPayload());
    EXPECT_NE(tree_->FindNode("a"), tree_->FindNode("A"));

    // The four letters and n10 to n21 make 16 children, which just fill the first block. The
    // capacity is in bytes, hence the factor; z17 is the seventeenth child and takes it from 16 to
    // 32 pointers.
    for (int i = 0; i < 12; ++i) Add(std::string("n").append(std::to_string(10 + i)));
    EXPECT_EQ(tree_->GetRoot()->Children().capacity(), 16 * sizeof(void*));
    Add("z17");
    EXPECT_EQ(tree_->GetRoot()->Children().capacity(), 32 * sizeof(void*));
    const std::vector<std::string> names = ChildNames(tree_->GetRoot());
    EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
    EXPECT_EQ(names.size(), 17u);
}

TEST_P(GenericTreeTest, ComponentsThatAreNoNamesAreRefused) {
    // A path is refused as a whole: "a/../b" must not leave an "a" behind, which the child count
    // of 0 at the end shows.
    for (const std::string& path : std::vector<std::string>{"", "a/../b", "a/./b", "."}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(Add(path), nullptr);
    }
    // A refusal leaves the record with the caller, so the same one serves both attempts and is
    // freed once.
    Record* record = tree_->NewPayload(&destroyed_, "x");
    EXPECT_EQ(tree_->AddNode(PathVector(std::vector<std::string>{"a", ""}, '/'), record), nullptr);
    // Built from a list of components, the PathVector is not split again, so a name that contains
    // the separator reaches AddNode.
    EXPECT_EQ(tree_->AddNode(PathVector(std::vector<std::string>{"a/b"}, '/'), record), nullptr);
    tree_->DeletePayload(record);
    EXPECT_EQ(tree_->GetRoot()->GetChildCount(), 0u);
    // Four refused paths, whose payloads Add destroyed, and the one record freed above make 5.
    EXPECT_EQ(destroyed_, 5);
}

TEST_P(GenericTreeTest, RemovingANodeDestroysItsSubtreeAndClosesTheGap) {
    Add("a/x");
    Add("a/y/z");
    Add("b");
    Add("c");
    tree_->RemoveNode(tree_->LookupNode(std::string("a")));
    EXPECT_EQ(destroyed_, 2);  // x and z; a and y had none
    EXPECT_EQ(ChildNames(tree_->GetRoot()), (std::vector<std::string>{"b", "c"}));
    EXPECT_EQ(tree_->LookupNode(std::string("a/y")), nullptr);

    // A payload dropped while its node stays (the trash's expiry).
    RecordNode* b = tree_->LookupNode(std::string("b"));
    b->DestroyPayload();
    EXPECT_EQ(destroyed_, 3);
    EXPECT_EQ(tree_->LookupNode(std::string("b")), b);

    tree_->RemoveNode(tree_->GetRoot());
    EXPECT_EQ(tree_->GetRoot(), nullptr);
    // b has lost its payload already, so only c's is left to go with the root: 3 becomes 4.
    EXPECT_EQ(destroyed_, 4);
    EXPECT_EQ(Add("d"), nullptr);  // no root: nothing to add to
}

TEST_P(GenericTreeTest, DestroyingTheTreeDestroysEveryPayload) {
    Add("a/b/c");
    Add("a/b");
    Add("d");
    // The root can carry a payload as well. With those of c, b and d it makes 4; "a" was made on
    // the way and has none.
    tree_->GetRoot()->SetPayload(tree_->NewPayload(&destroyed_, "root"));
    tree_.reset();
    EXPECT_EQ(destroyed_, 4);
}

TEST_P(GenericTreeTest, TheDiskPathJoinsTheRootWithOnDiskSpellings) {
    RecordNode* file = Add("Docs/a.txt");
    EXPECT_EQ(file->GetDiskPath(), "/trash/Docs/a.txt");
    EXPECT_FALSE(tree_->HasNamesOnDisk());
    tree_->SetNameOnDisk(file->GetParent(), "DOCS");
    EXPECT_TRUE(tree_->HasNamesOnDisk());
    // The spelling is set on the folder's node, yet it shows in the file's disk path, because that
    // path is joined from the nodes above the file.
    EXPECT_EQ(file->GetDiskPath(), "/trash/DOCS/a.txt");
    EXPECT_EQ(file->GetPath('/'), "Docs/a.txt");  // the path keeps the names
    tree_->SetNameOnDisk(file->GetParent(), "");
    EXPECT_EQ(file->GetParent()->GetNameOnDisk(), nullptr);
    // The flag tells that a spelling was set at some time, not that a node has one now.
    EXPECT_TRUE(tree_->HasNamesOnDisk());  // never cleared
    EXPECT_EQ(tree_->GetRoot()->GetDiskPath(), "/trash");
}

TEST_P(GenericTreeTest, ADuplicateChildIsASoftAssertionAndChangesNothing) {
    Add("a");
    Add("b");
    // Lives on the stack, so it must not end up in the tree, which would destroy it a second time.
    RecordNode twin(tree_->GetRoot(), "a", 1, nullptr);
    {
        ExpectSoftAssert expect("sync_tree.h");
        // The cast reaches Insert directly. AddNode would not get there with a second "a": for an
        // existing name it fills in the payload or refuses it.
        auto& children = const_cast<SyncNodeArray<Record>&>(tree_->GetRoot()->Children());
        EXPECT_EQ(children.Insert(&twin, tree_->GetAllocator()), 0u);
    }
    EXPECT_EQ(ChildNames(tree_->GetRoot()), (std::vector<std::string>{"a", "b"}));
    EXPECT_NE(tree_->GetRoot()->GetChild(0), &twin);
}

INSTANTIATE_TEST_SUITE_P(Memory, GenericTreeTest, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "Allocator" : "Heap");
                         });

// The decryptor's form: text payloads on the general heap, a root named ""
// whose payload is the output folder, paths split with another separator.
TEST(TextTreeTest, OutputPathsByStoredPath) {
    SyncTree<std::string> tree('\\');
    tree.CreateRoot("");
    tree.GetRoot()->SetPayload(tree.NewPayload("/out"));
    EXPECT_EQ(*tree.FindNode(""), "/out");

    // A top-level entry's parent path is empty: the root's payload.
    const std::string parent = PathVector(std::string("a"), '\\').GetParentPath();
    ASSERT_NE(tree.FindNode(parent), nullptr);
    EXPECT_EQ(*tree.FindNode(parent), "/out");
    ASSERT_NE(tree.AddNode(PathVector(std::string("a"), '\\'), tree.NewPayload("/out/A")), nullptr);
    ASSERT_NE(tree.AddNode(PathVector(std::string("a\\b"), '\\'), tree.NewPayload("/out/A/B")),
              nullptr);
    EXPECT_EQ(*tree.FindNode("a\\b"), "/out/A/B");
    EXPECT_EQ(*tree.FindNode("a"), "/out/A");
    EXPECT_EQ(tree.FindNode("a/b"), nullptr);  // '/' is an ordinary byte here
    EXPECT_EQ(tree.LookupNode(std::string("a\\b"))->GetPath(0), "a/b");
    EXPECT_EQ(tree.LookupNode(std::string("a\\b"))->GetDiskPath(), "/a/b");
}

}  // namespace
