// The folder state's view of the index's entries: what it reads of an entry,
// and links that find the entry only while its version is there.
#include "sync/fs/folder_entry_view.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "sync/folder_status/file_entry_error.h"
#include "sync/fs/entry_torrents.h"
#include "sync/fs/sync_file_entry.h"
#include "sync/fs/tree/sync_file_entry_ref.h"
#include "sync/fs/tree/sync_file_entry_tree.h"
#include "sync/keys/hash_provider.h"
#include "sync/settings/transfer_settings.h"
#include "sync/util/file_kinds.h"
#include "tests/fs/entry_test_util.h"

using entrytest::KeyOf;

namespace {

// Builds a small tree with the folder d and the file d/f below it, then reads the file through a
// view and through links. Changes are made on the entries or the tree themselves, and the view or
// link made earlier is asked again, so the answers have to follow the live entry. The tree holds
// the entries; folder_ and file_ only point into it.
class FolderEntryViewTest : public testing::Test {
protected:
    void SetUp() override {
        key_ = KeyOf(SyncSecret::GenerateA());
        tree_ = std::make_unique<SyncFileEntryTree>(&hashes_, nullptr, '/');
        tree_->CreateRoot("/root");
        folder_ = tree_->Insert(SyncFileEntry(*key_, PathVector("d", '/'), "/root", kEntryFolder));
        ASSERT_NE(folder_, nullptr);
        file_ = tree_->Insert(SyncFileEntry(*key_, PathVector("d/f", '/'), "/root", kEntryFile));
        ASSERT_NE(file_, nullptr);
    }

    // Declared before tree_, which is given its address, so it is destroyed after the tree.
    HashProvider hashes_;
    std::shared_ptr<FolderKey> key_;
    std::unique_ptr<SyncFileEntryTree> tree_;
    SyncFileEntry* folder_ = nullptr;
    SyncFileEntry* file_ = nullptr;
};

TEST_F(FolderEntryViewTest, TheViewAnswersWhatTheEntryHolds) {
    file_->SetSize(5000);
    file_->SetTotalPieces(3);
    file_->SetFSErrorType(FolderEntry::kFsLocked | FolderEntry::kFsReadAcl);
    NullEntryTorrents no_transfers;
    // Invalidating leaves the created state alone: below, the view reports both IsInvalidated and
    // IsCreated.
    file_->SetInvalidated(true, no_transfers);
    SyncFileEntryView view(*file_);
    EXPECT_EQ(view.GetSerial(), file_->GetSerial());
    EXPECT_EQ(view.GetType(), FolderEntry::kFile);
    EXPECT_EQ(view.GetSize(), 5000);
    EXPECT_EQ(view.GetPieceCount(), 3u);
    EXPECT_EQ(view.GetHaveCount(), 0u);
    EXPECT_EQ(view.GetPath(), "d/f");
    EXPECT_EQ(view.GetFullPath(), "/root/d/f");
    EXPECT_EQ(view.GetPathVector().GetComponents(), (std::vector<std::string>{"d", "f"}));
    EXPECT_TRUE(view.HasFSError(FolderEntry::kFsReadAcl));
    EXPECT_FALSE(view.HasFSError(FolderEntry::kFsPermissions));
    EXPECT_TRUE(view.IsInvalidated());
    EXPECT_TRUE(view.IsCreated(true));
    EXPECT_FALSE(view.NeedsDownload(nullptr)) << "without the folder's settings";

    // Only the parent changes, and after the view was built. Passing true takes the parents into
    // account, so d/f answers as deleted, while false reads its own state, still created.
    folder_->SetState(SyncFileEntry::kStateDeleted);
    EXPECT_FALSE(view.IsCreated(true));
    EXPECT_TRUE(view.IsCreated(false));
    EXPECT_EQ(view.GetState(true), FolderEntry::kDeleted);
}

TEST_F(FolderEntryViewTest, ALinkFindsTheEntryWhileItsVersionIsThere) {
    FileEntryLink link = MakeFileEntryLink(file_);
    EXPECT_EQ(link.GetSerial(), file_->GetSerial());
    ASSERT_NE(link.Get(), nullptr);
    EXPECT_EQ(link.Get()->GetFullPath(), "/root/d/f");
    // A link made through the view compares equal to one made from the entry.
    const FileEntryLink same = SyncFileEntryView(*file_).MakeLink();
    EXPECT_TRUE(link == same);

    // A failure recorded for the file names it while it is there.
    auto failure = std::make_shared<FileEntryError>(ERROR_FILE_CHANGED, 5);
    failure->SetFile(link, nullptr);
    EXPECT_EQ(failure->GetDescription(), "Can't download /root/d/f, error: 5");

    // One step in time is enough for another version: the entry is still in the tree, yet the old
    // link gives null and a new one has to be made.
    file_->SetTime(file_->GetTime() + 1);
    EXPECT_EQ(link.Get(), nullptr) << "another version";
    FileEntryLink fresh = MakeFileEntryLink(SyncFileEntryRef(file_));
    ASSERT_NE(fresh.Get(), nullptr);
    // Removing d takes d/f with it, so even a link to the current version finds nothing.
    tree_->RemoveNode(folder_->GetNode());
    EXPECT_EQ(fresh.Get(), nullptr);
    EXPECT_TRUE(MakeFileEntryLink(static_cast<const SyncFileEntry*>(nullptr)).IsNull());
}

}  // namespace
