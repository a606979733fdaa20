/*
 * Checks a second tree that keeps a folder's entries under encrypted names. A test first adds an
 * entry to the plain tree, which holds it and gives it its serial, and then passes the same
 * pointer to the encrypted tree, which links a node of its own to it. Both trees therefore see a
 * change of the entry, and each has its own root hash. Parents must be inserted before their
 * children in either tree, and either tree may let go of an entry, or be destroyed, before the
 * other.
 */
#include "sync/fs/tree/sync_encrypted_file_tree.h"

#include <gtest/gtest.h>

#include <cstring>

#include "sync/fs/sync_file_entry.h"
#include "sync/keys/hash_provider.h"
#include "sync/util/file_kinds.h"
#include "tests/fs/entry_test_util.h"
#include "tests/support/soft_assert.h"

using entrytest::KeyOf;
using entrytest::Sha1;
using entrytest::Text;

namespace {

class EncryptedTreeTest : public testing::Test {
protected:
    void SetUp() override {
        key_ = KeyOf(SyncSecret::GenerateD());
        ASSERT_TRUE(key_ && key_->CanEncrypt());
        tree_ = std::make_unique<SyncFileEntryTree>(&hashes_, nullptr, '/');
        tree_->CreateRoot("/root");
        encrypted_ =
            std::make_unique<SyncEncryptedFileTree>(key_->GetSecret(), &hashes_, nullptr, '/');
        encrypted_->CreateRoot("/root");
    }
    SyncFileEntry* Add(const std::string& path, int32_t type = kEntryFile) {
        return tree_->Insert(SyncFileEntry(*key_, PathVector(path, '/'), "/root", type));
    }
    // Dropping the IV is fine here, as only the name is compared. The tests rely on the same name
    // and secret giving the same text at each call.
    std::string EncryptedName(const std::string& name) {
        ByteVector iv;
        return SyncFileEntry::EncryptName(name, *key_->GetSecret(), iv);
    }

    // Declared before the trees, which are given its address, so it is destroyed after them. By
    // the same rule encrypted_ goes before tree_, whose entries its nodes point to.
    HashProvider hashes_;
    std::shared_ptr<FolderKey> key_;
    std::unique_ptr<SyncFileEntryTree> tree_;
    std::unique_ptr<SyncEncryptedFileTree> encrypted_;
};

TEST_F(EncryptedTreeTest, NodesAreNamedAndOrderedByEncryptedNames) {
    SyncFileEntry* upper = Add("Name");
    SyncFileEntry* lower = Add("name");
    ASSERT_TRUE(encrypted_->Insert(upper));
    ASSERT_TRUE(encrypted_->Insert(lower));
    const std::string up = EncryptedName("Name");
    const std::string low = EncryptedName("name");
    SyncNode* root = encrypted_->GetRoot();
    ASSERT_EQ(root->GetChildCount(), 2u);
    // The key is generated anew for each test, so which name sorts first changes from run to run
    // and has to be worked out here.
    const bool upperFirst = strcmp(up.c_str(), low.c_str()) < 0;
    EXPECT_EQ(root->GetChild(0)->GetName(), upperFirst ? up : low);
    EXPECT_EQ(root->GetChild(upperFirst ? 0 : 1)->GetEntry(), upper);
    EXPECT_EQ(upper->GetEncryptedNode(), encrypted_->Find(up));
    // The entries keep the serials and the count of the folder's own tree.
    EXPECT_EQ(encrypted_->GetNodeCount(), 1u);
    EXPECT_EQ(encrypted_->GetNextSerial(), 0u);
    EXPECT_EQ(lower->GetSerial(), 1);
}

TEST_F(EncryptedTreeTest, ItsHashIsTakenOverEncryptedEntries) {
    SyncFileEntry* file = Add("f");
    ASSERT_TRUE(encrypted_->Insert(file));
    BencodedDict main;
    // The flag and the secret ask for the encrypted form. The search for the bencoded key "epart",
    // written with its length 5, proves that this form was produced and not the plain one.
    file->SerializeMain(main, true, key_->GetSecret().get());
    const std::string form = main.SerializeToString();
    ASSERT_NE(form.find("5:epart"), std::string::npos);
    // With one file below the root, the inner digest is the entry's hash and the outer one is
    // taken over the root's list of child hashes, here a single hash.
    EXPECT_EQ(encrypted_->GetTreeHash(), Sha1(Text(Sha1(form))));
    EXPECT_NE(encrypted_->GetTreeHash(), tree_->GetTreeHash());

    // A change of the entry reaches both trees.
    const ByteVector before = encrypted_->GetTreeHash();
    file->SetSize(500);
    EXPECT_NE(encrypted_->GetTreeHash(), before);
}

// A device that starts empty hashes its trees before any entry arrives:
// entries placed afterwards still count in both root hashes.
TEST_F(EncryptedTreeTest, EntriesPlacedAfterTheFirstHashCountInIt) {
    // These calls also leave both trees hashed, so the inserts below must mark the root changed
    // again or the old empty hash would come back.
    EXPECT_TRUE(encrypted_->GetTreeHash().empty());
    EXPECT_TRUE(tree_->GetTreeHash().empty());
    SyncFileEntry* dir = Add("d", kEntryFolder);
    ASSERT_TRUE(encrypted_->Insert(dir));
    const ByteVector one = encrypted_->GetTreeHash();
    EXPECT_FALSE(one.empty());
    SyncFileEntry* file = Add("d/f");
    ASSERT_TRUE(encrypted_->Insert(file));
    const ByteVector two = encrypted_->GetTreeHash();
    EXPECT_NE(two, one);

    // The same entries placed in a tree never hashed before give the same
    // root hash.
    SyncEncryptedFileTree fresh(key_->GetSecret(), &hashes_, nullptr, '/');
    fresh.CreateRoot("/root");
    SyncFileEntryTree plain(&hashes_, nullptr, '/');
    plain.CreateRoot("/root");
    // Copies are placed, because inserting dir itself in fresh would move its one encrypted link
    // away from encrypted_. As plain is declared after fresh, its entries go first at the end of
    // the test.
    SyncFileEntry* dir_copy = plain.Insert(*dir);
    SyncFileEntry* file_copy = plain.Insert(*file);
    ASSERT_TRUE(fresh.Insert(dir_copy));
    ASSERT_TRUE(fresh.Insert(file_copy));
    EXPECT_EQ(fresh.GetTreeHash(), two);
    EXPECT_EQ(plain.GetTreeHash(), tree_->GetTreeHash());
}

TEST_F(EncryptedTreeTest, PathsFollowTheFolderTreeAndParentsMustExist) {
    SyncFileEntry* dir = Add("d", kEntryFolder);
    SyncFileEntry* file = Add("d/f");
    {
        // The plain tree has "d" already, but the parent is looked for among the encrypted nodes,
        // where it is still missing. The refusal must leave no node behind.
        ExpectSoftAssert expect("sync_encrypted_file_tree.cc");
        EXPECT_FALSE(encrypted_->Insert(file));
    }
    EXPECT_EQ(encrypted_->GetRoot()->GetChildCount(), 0u);
    ASSERT_TRUE(encrypted_->Insert(dir));
    ASSERT_TRUE(encrypted_->Insert(file));
    SyncNode* node = file->GetEncryptedNode();
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(node->GetParent(), dir->GetEncryptedNode());
    // Inserting again finds the node and only re-points the links.
    ASSERT_TRUE(encrypted_->Insert(file));
    EXPECT_EQ(file->GetEncryptedNode(), node);
    EXPECT_EQ(node->GetParent()->GetChildCount(), 1u);
}

TEST_F(EncryptedTreeTest, DestroyingEitherTreeLeavesTheOtherSound) {
    SyncFileEntry* a = Add("a");
    SyncFileEntry* b = Add("b");
    ASSERT_TRUE(encrypted_->Insert(a));
    ASSERT_TRUE(encrypted_->Insert(b));
    // An entry that leaves the folder's tree first is let go by the other.
    SyncNode* borrower = b->GetEncryptedNode();
    tree_->RemoveNode(b->GetNode());
    EXPECT_EQ(borrower->GetEntry(), nullptr);
    // Nothing is compared: the call has to get past a node whose entry is gone without touching
    // that entry.
    encrypted_->GetTreeHash();

    // The tree clears the link in the entry as it goes; otherwise SetSize below would follow a
    // pointer to a freed node.
    encrypted_.reset();
    EXPECT_EQ(a->GetEncryptedNode(), nullptr);
    EXPECT_EQ(tree_->FindNode("a"), a);
    a->SetSize(3);
    EXPECT_FALSE(tree_->GetTreeHash().empty());
}

}  // namespace
