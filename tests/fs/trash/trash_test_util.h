// A synced folder in a temporary directory with its preferences folder, the
// wall clock put back after each test, the general settings of the folder's
// core, and small helpers to plant files with given times.
#pragma once

#include <sys/stat.h>
#include <utime.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "sync/folder_status/transfer_error.h"
#include "sync/fs/trash/archive_trash_folder.h"
#include "sync/fs/trash/sync_trash_folder.h"
#include "sync/settings/global_settings.h"
#include "sync/util/util_helpers.h"
#include "tests/support/temp_folder.h"

namespace trashtest {

// Records what the folder was told.
class FolderErrors final : public ErrorHandler {
public:
    void AddError(const std::shared_ptr<BaseTransferError>& error) override {
        auto* record = dynamic_cast<TransferError*>(error.get());
        if (!record) return;
        scopes.push_back(record->GetScope());
        codes.push_back(record->GetCode());
    }
    void RemoveError(ErrorScope, SYNC_ERROR) override {}
    void RemoveErrors(ErrorScope scope) override { removed.push_back(scope); }

    std::vector<ErrorScope> scopes;
    std::vector<SYNC_ERROR> codes;
    std::vector<ErrorScope> removed;
};

class TrashTest : public TempFolderTest {
protected:
    static constexpr int64_t kNow = 1700000000;

    void SetUp() override {
        TempFolderTest::SetUp();
        root_ = dir_ + "/folder";
        prefs_ = root_ + "/.sync";
        trash_ = prefs_ + "/Archive";
        std::filesystem::create_directories(prefs_);
        savedWall_ = GetCachedWallSeconds();
        SetCachedWallSeconds(kNow);
    }
    void TearDown() override {
        SetCachedWallSeconds(savedWall_);
        TempFolderTest::TearDown();
    }

    std::unique_ptr<SyncTrashFolder> Trash(bool enabled = true) {
        auto trash = std::make_unique<SyncTrashFolder>(root_, enabled, 1, general_);
        trash->SetPath(prefs_, nullptr);
        return trash;
    }
    std::unique_ptr<SyncTrashFolder> Archive() {
        auto trash = std::make_unique<ArchiveTrashFolder>(root_, 1, general_);
        trash->SetPath(prefs_, nullptr);
        return trash;
    }

    // Writes the file (and its folders) with the modification time.
    static void Plant(const std::string& path, const std::string& bytes, int64_t mtime = kNow) {
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        Put(path, bytes);
        SetTime(path, mtime);
    }
    static void SetTime(const std::string& path, int64_t mtime) {
        struct utimbuf times = {static_cast<time_t>(mtime), static_cast<time_t>(mtime)};
        utime(path.c_str(), &times);
    }
    static int64_t MTime(const std::string& path) {
        struct stat st;
        return lstat(path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_mtime) : -1;
    }
    static bool Exists(const std::string& path) {
        struct stat st;
        return lstat(path.c_str(), &st) == 0;
    }

    std::string root_;
    std::string prefs_;
    std::string trash_;
    // The general settings of the folder's core, which the trashes above
    // read.
    std::shared_ptr<GeneralSettings> general_ = std::make_shared<GeneralSettings>();

private:
    int64_t savedWall_ = 0;
};

}  // namespace trashtest
