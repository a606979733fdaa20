// A running core's services that keep a folder in mind let go of it when the
// folder is removed: the entry browser drops what it watched there at once
// (it holds plain pointers to the folder and its nodes), and the file-hash
// index forgets every file of the folder, while what they hold of the other
// folders stays.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "sync/app/sync_manager.h"
#include "sync/fs/folder_databases.h"
#include "sync/fs/folder_entry_trees.h"
#include "sync/fs/storage/global_file_storage.h"
#include "sync/fs/sync_file_entry.h"
#include "sync/fs/sync_files_controller.h"
#include "sync/keys/sync_secret.h"
#include "sync/transfer/entry_controller.h"
#include "sync/transfer/sync_folder.h"
#include "sync/util/byte_vector.h"
#include "tests/core/own_core_fixture.h"

namespace {

class RemovedFolderListenersTest : public OwnCoreTest {
protected:
    // Two folders: one the test removes, one that stays.
    void SetUp() override {
        OwnCoreTest::SetUp();
        StartOwnCore();
        gone_ = AddFolder("gone");
        kept_ = AddFolder("kept");
        ASSERT_NE(gone_, nullptr);
        ASSERT_NE(kept_, nullptr);
    }

    // A folder at dir_/name holding one file, its first indexing done.
    SyncFolder* AddFolder(const std::string& name) {
        const std::string path = dir_ + "/" + name;
        EXPECT_EQ(mkdir(path.c_str(), 0700), 0);
        Put(path + "/file.txt", "content of " + name);
        AddFolderParams params;
        params.path = path;
        params.secret = SyncSecret::GenerateA();
        params.force = true;
        SYNC_ERROR error = SE_OPERATION_DENIED;
        auto* folder = dynamic_cast<SyncFolder*>(core_->AddFolder(params, &error));
        EXPECT_NE(folder, nullptr) << error;
        if (folder == nullptr) return nullptr;
        EXPECT_TRUE(Holds([&] {
            const std::shared_ptr<SyncFilesController>& controller = folder->GetFilesController();
            return controller && controller->Databases().IsLoaded() && controller->IsIdle() &&
                   controller->Trees().LookupEntry("file.txt") != nullptr;
        }));
        return folder;
    }

    static SyncNode* FileNode(SyncFolder* folder) {
        SyncFileEntry* entry = folder->GetFilesController()->Trees().LookupEntry("file.txt");
        return entry ? entry->GetNode() : nullptr;
    }

    // Rows of the index for the folder, read from its file once the core
    // that wrote it has stopped.
    static int64_t IndexRows(const std::string& path, uint64_t transfer_id) {
        sqlite3* db = nullptr;
        int64_t rows = -1;
        if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
            sqlite3_stmt* query = nullptr;
            if (sqlite3_prepare_v2(db, "SELECT COUNT(*) FROM files WHERE folder_id=?", -1, &query,
                                   nullptr) == SQLITE_OK) {
                sqlite3_bind_int64(query, 1, static_cast<sqlite3_int64>(transfer_id));
                if (sqlite3_step(query) == SQLITE_ROW) rows = sqlite3_column_int64(query, 0);
            }
            sqlite3_finalize(query);
        }
        sqlite3_close(db);
        return rows;
    }

    SyncFolder* gone_ = nullptr;
    SyncFolder* kept_ = nullptr;
};

TEST_F(RemovedFolderListenersTest, TheEntryBrowserDropsTheWatchesOfARemovedFolderAtOnce) {
    SyncFolder* gone = gone_;
    SyncFolder* kept = kept_;
    EntryController& browser = core_->GetEntryController();

    // Single entries of both folders watched, the node in the kept one.
    size_t watched_before = 0;
    size_t watched_after = 0;
    bool node_after = false;
    ASSERT_TRUE(Holds([&] {
        EXPECT_TRUE(browser.WatchNode(kept, "", false));
        browser.SetWatchedEntries(
            {{FileNode(gone), gone->GetTransferId()}, {FileNode(kept), kept->GetTransferId()}});
        watched_before = browser.GetWatchedEntryCount();
        EXPECT_TRUE(core_->RemoveFolder(gone, true, false));
        // Checked before any tick could notice the folder's controller gone.
        watched_after = browser.GetWatchedEntryCount();
        node_after = browser.HasWatchedNode();
        return true;
    }));
    EXPECT_EQ(watched_before, 2u);
    EXPECT_EQ(watched_after, 1u);
    EXPECT_TRUE(node_after);

    // The watched node's own folder going clears every watch.
    bool node_left = true;
    size_t entries_left = 1;
    ASSERT_TRUE(Holds([&] {
        EXPECT_TRUE(core_->RemoveFolder(kept, true, false));
        node_left = browser.HasWatchedNode();
        entries_left = browser.GetWatchedEntryCount();
        return true;
    }));
    EXPECT_FALSE(node_left);
    EXPECT_EQ(entries_left, 0u);
    // Ticks after the removals touch nothing of the freed folders.
    ASSERT_TRUE(Holds([&] {
        browser.SecondsTick();
        return true;
    }));
}

TEST_F(RemovedFolderListenersTest, TheFileIndexForgetsTheFilesOfARemovedFolderOnly) {
    SyncFolder* gone = gone_;
    SyncFolder* kept = kept_;
    ASSERT_NE(core_->GetFileStorage(), nullptr);
    const std::string index = core_->GetFileStorage()->GetPath();
    const uint64_t gone_id = gone->GetTransferId();
    const uint64_t kept_id = kept->GetTransferId();
    // Each folder's file as the index hears of it.
    ASSERT_TRUE(Holds([&] {
        core_->GetFileStorage()->OnFileAdded(gone, "file.txt", ByteVector(20, 0xA1), 12);
        core_->GetFileStorage()->OnFileAdded(kept, "file.txt", ByteVector(20, 0xB2), 12);
        return true;
    }));
    ASSERT_TRUE(Holds([&] { return core_->RemoveFolder(gone, true, false); }));
    // The stop commits what the index was told.
    core_.reset();
    EXPECT_EQ(IndexRows(index, gone_id), 0);
    EXPECT_EQ(IndexRows(index, kept_id), 1);
}

}  // namespace
