// The folder operations the front ends reach through the run context: a
// removal with the files tells whether the directory went, a refused one
// leaves the folder, and the user's pause is the folder's own reason.
#include "sync/app/manager_core_folders.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "sync/app/sync_manager.h"
#include "sync/core/run_context.h"
#include "sync/logging/pnlog.h"
#include "tests/mocks/fake_folder.h"
#include "tests/support/temp_folder.h"

namespace {

class ManagerCoreFoldersTest : public testing::Test {
protected:
    void SetUp() override {
        DebugOptions::Create();
        manager_ = SyncManager::Create();
    }
    void TearDown() override { SyncManager::Destroy(); }

    FakeFolder* Add(const std::string& name, const std::string& path) {
        auto* folder = new FakeFolder(name, 0, &journal_);
        folder->path = path;
        manager_->AddLoadedFolder(std::unique_ptr<BaseTransfer>(folder));
        return folder;
    }

    SyncManager* manager_ = nullptr;
    std::vector<std::string> journal_;
};

TEST_F(ManagerCoreFoldersTest, TheRunContextReachesTheManagersFolders) {
    std::shared_ptr<CoreFolders> folders = GetCoreFolders(*manager_->GetRunContext());
    EXPECT_EQ(folders.get(), manager_->GetCoreFolders().get());
    FakeFolder* folder = Add("photos", "/srv/photos");
    EXPECT_EQ(folders->GetFolders(), std::vector<BaseTransfer*>{folder});
    EXPECT_EQ(folders->FindFolderByPath("/srv/x/../photos"), folder);
    EXPECT_EQ(folders->FindFolderByShareId(ByteVector("key-photos", 10)), folder);
    EXPECT_EQ(folders->FindFolderByShareId(ByteVector()), nullptr);
    // A transfer that is no synced folder has no id of its own to be found by.
    EXPECT_EQ(folders->GetFolderId(folder), 0u);
    folder->SetTransferId(55);
    EXPECT_EQ(folders->FindFolderById(55), nullptr);
    EXPECT_EQ(folders->FindFolderById(0), nullptr);
    // Without a device folder there is nothing to list, join or remove.
    EXPECT_FALSE(folders->HasDeviceFolder());
    EXPECT_TRUE(folders->GetDeviceFolderRecords().empty());
    EXPECT_FALSE(folders->FindDeviceFolderRecord(1, nullptr));
    SYNC_ERROR error = SE_NO_ERROR;
    EXPECT_EQ(folders->JoinDeviceFolderRecord(1, false, "", false, &error), nullptr);
    EXPECT_NE(error, SE_NO_ERROR);
    EXPECT_FALSE(folders->RemoveDeviceFolderRecord(1));

    // A context without a core gets the null form.
    RunContext alone;
    std::shared_ptr<CoreFolders> none = GetCoreFolders(alone);
    ASSERT_NE(none, nullptr);
    EXPECT_TRUE(none->GetFolders().empty());
    EXPECT_EQ(none->AddFolder(AddFolderParams(), &error), nullptr);
    EXPECT_NE(error, SE_NO_ERROR);
    EXPECT_FALSE(none->RemoveFolder(folder, false, true).removed);
}

TEST_F(ManagerCoreFoldersTest, RemovalsTellWhatBecameOfTheDirectory) {
    TempFolder place("core-folders");
    CoreFolders& folders = *manager_->GetCoreFolders();

    // Kept files: the folder goes, the directory stays.
    FakeFolder* kept = Add("kept", place.path());
    FolderRemoval removal = folders.RemoveFolder(kept, true, false);
    EXPECT_TRUE(removal.removed);
    EXPECT_EQ(removal.files_result, SE_NO_ERROR);
    EXPECT_EQ(journal_, (std::vector<std::string>{"remove kept keep-files", "destroyed kept"}));

    // The files asked for, but the folder refused (its directory not proven
    // its own): the folder stays, and so does the directory.
    journal_.clear();
    FakeFolder* refused = Add("refused", place.path());
    refused->refuse = true;
    removal = folders.RemoveFolder(refused, true, true);
    EXPECT_FALSE(removal.removed);
    EXPECT_EQ(removal.files_result, SE_FS_FOLDER_NOT_EMPTY);
    EXPECT_EQ(folders.GetFolders(), std::vector<BaseTransfer*>{refused});

    // A directory already gone.
    refused->refuse = false;
    FakeFolder* gone = Add("gone", place.path() + "/missing");
    removal = folders.RemoveFolder(gone, false, true);
    EXPECT_TRUE(removal.removed);
    EXPECT_EQ(removal.files_result, SE_FS_NO_FOLDER);

    // Not one of the core's folders (removed already, or never there).
    removal = folders.RemoveFolder(gone, false, true);
    EXPECT_FALSE(removal.removed);
    EXPECT_EQ(removal.files_result, SE_NO_ERROR);
}

TEST_F(ManagerCoreFoldersTest, TheUsersPauseIsItsOwnReason) {
    CoreFolders& folders = *manager_->GetCoreFolders();
    FakeFolder* folder = Add("photos", "/srv/photos");
    folders.SetFolderPaused(folder, true);
    folders.SetFolderPaused(folder, false);
    EXPECT_EQ(folder->Take(), (std::vector<std::string>{"pause 2", "unpause 2"}));
    folders.SetFolderPaused(nullptr, true);
}

}  // namespace
