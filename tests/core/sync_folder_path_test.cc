// A running core's folder keeps up with its directory: a rename while the
// core runs is followed (the listeners hear of it, the saved state names the
// new place), a directory moved into a trash or holding another folder's
// marker is not; a new place given by the user is taken when the folder's
// contents are there, and otherwise only when forced, the folder then
// starting over there, or staying where it was when the new place cannot
// hold it.
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "sync/app/sync_manager.h"
#include "sync/core/sync_core_listener.h"
#include "sync/folder_status/folder_state.h"
#include "sync/folder_status/transfer_error.h"
#include "sync/fs/folder_databases.h"
#include "sync/fs/sync_file_entry.h"
#include "sync/fs/sync_files_controller.h"
#include "sync/fs/tree/sync_file_entry_tree.h"
#include "sync/transfer/sync_folder.h"
#include "sync/util/base64.h"
#include "tests/core/own_core_fixture.h"

namespace {

// What a folder's listeners hear of its place.
class PlaceProbe : public SyncCoreListener {
public:
    void OnSyncFolderMoved(BaseTransfer*) override { ++moved; }
    void OnSyncFolderPathChanged(BaseTransfer*) override { ++path_changed; }

    // Atomic because the tests also read the counters directly, outside Holds, while the core is
    // running.
    std::atomic<int> moved{0};
    std::atomic<int> path_changed{0};
};

bool Exists(const std::string& path) {
    struct stat status;
    // lstat does not follow links, so a link whose target is missing still counts as existing.
    return lstat(path.c_str(), &status) == 0;
}

class SyncFolderPathTest : public OwnCoreTest {
protected:
    void SetUp() override {
        OwnCoreTest::SetUp();
        StartOwnCore();
    }
    void TearDown() override {
        // The probe is a member of the fixture and must be taken off the folder while the core
        // still runs. folder_ is null when no folder was added. Holds repeats its function until
        // it returns true, so work meant to run once returns true at once.
        if (folder_ != nullptr)
            Holds([&] {
                folder_->RemoveListener(&probe_);
                return true;
            });
        OwnCoreTest::TearDown();
    }

    // The result starts as an error, so a call that never ran cannot pass for a success. The
    // function returns true whatever SetPath answers, because a second attempt would start from a
    // changed folder.
    SYNC_ERROR SetPathOnCore(const std::string& path, bool force) {
        SYNC_ERROR result = SE_OPERATION_DENIED;
        EXPECT_TRUE(Holds([&] {
            result = folder_->SetPath(path, force);
            return true;
        }));
        return result;
    }

    std::string MakeDir(const std::string& name) {
        // mkdir makes one level only, so the parent of a nested name has to exist already. A name
        // can be used once per test.
        const std::string path = dir_ + "/" + name;
        EXPECT_EQ(mkdir(path.c_str(), 0700), 0);
        return path;
    }

    // A folder at dir_/name, its first indexing done and the probe listening.
    void AddFolder(const std::string& name, uint8_t seed) {
        // Each call replaces path_ and folder_. A test that adds several folders must take the
        // probe off the earlier ones itself, since TearDown reaches only the last.
        path_ = MakeDir(name);
        std::ofstream(path_ + "/keep.txt") << "the user's file";
        ByteVector bytes(20);
        // The bytes count upward from the seed: 11 gives 11 to 30. Different seeds give different
        // secrets, so folders in one core do not clash.
        for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(seed + i);
        AddFolderParams params;
        params.path = path_;
        params.secret = "A" + Base32Encode(bytes);
        params.force = true;
        SYNC_ERROR error = SE_OPERATION_DENIED;
        BaseTransfer* added = core_->AddFolder(params, &error);
        // A fatal assertion leaves only this function, which is why the tests wrap the call in
        // ASSERT_NO_FATAL_FAILURE.
        ASSERT_NE(added, nullptr) << error;
        folder_ = dynamic_cast<SyncFolder*>(added);
        ASSERT_NE(folder_, nullptr);
        ASSERT_TRUE(Holds([&] {
            const std::shared_ptr<SyncFilesController>& controller = folder_->GetFilesController();
            // Returning false makes Holds ask again while the controller is absent, loading or
            // busy. The probe is added in the same call that finds it ready, so it counts nothing
            // from the set-up.
            if (!controller || !controller->Databases().IsLoaded() || !controller->IsIdle())
                return false;
            folder_->AddListener(CoreListenerEntry(&probe_, "probe"));
            return true;
        }));
    }

    bool SavedStateNames(const std::string& path) {
        // Strings are saved with their length in front: /a/b is 4:/a/b. A search for it does not
        // match /a/bc, which is saved as 5:/a/bc.
        const std::string wanted = std::to_string(path.size()) + ":" + path;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < deadline) {
            // The state is written in the core's own time, so the file is read again every 50 ms
            // for up to 30 seconds.
            if (SavedState().find(wanted) != std::string::npos) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }

    SyncFolder* folder_ = nullptr;
    std::string path_;
    PlaceProbe probe_;
};

TEST(SyncFolderTrashPath, TrashFoldersAreKnownByTheirComponents) {
    const struct {
        const char* path;
        bool trash;
    } cases[] = {
        {"/home/u/.Trash/docs", true},
        {"/media/disk/.trash/docs", true},
        {"/media/disk/.Trash-1000/files/docs", true},
        {"/home/u/Trash/docs", false},
        {"/home/u/.Trashy/docs", false},
        {"/home/u/my.Trash", false},
        {"/home/u/docs", false},
    };
    // The cases show that whole path components count: .Trash, .trash and .Trash-1000 match, while
    // .Trashy, my.Trash and a Trash without the dot do not.
    for (const auto& c : cases) EXPECT_EQ(SyncFolder::IsTrashPath(c.path), c.trash) << c.path;
}

TEST_F(SyncFolderPathTest, ADirectoryRenamedWhileTheCoreRunsIsFollowedAndSaved) {
    ASSERT_NO_FATAL_FAILURE(AddFolder("before", 11));
    const std::string renamed = dir_ + "/after";
    // Nothing tells the core of this rename, so a new path on the folder can only come from the
    // core noticing it.
    ASSERT_EQ(rename(path_.c_str(), renamed.c_str()), 0);

    // The three conditions are tested in one call so that they must hold at the same moment: the
    // folder and its controller agree on the place, and the move was announced exactly once.
    ASSERT_TRUE(Holds([&] {
        return folder_->GetPath() == renamed && probe_.moved == 1 &&
               folder_->GetFilesController()->GetRootPath() == renamed;
    })) << folder_->GetPath();
    EXPECT_TRUE(folder_->IsPathFixEnabled());
    EXPECT_TRUE(SavedStateNames(renamed));
    // The folder works at its new place: its marker verifies there and a new
    // file is indexed.
    EXPECT_TRUE(Holds([&] {
        return folder_->GetFolderState().GetScopeErrorCode(kLocationErrorScope) == SE_NO_ERROR;
    }));
    std::ofstream(renamed + "/new.txt") << "new";
    EXPECT_TRUE(Holds([&] {
        const std::shared_ptr<SyncFilesController>& controller = folder_->GetFilesController();
        // Each attempt starts a scan if the controller is idle, so finding the new file does not
        // hang on a change notification.
        if (controller->IsIdle()) controller->StartPeriodicScan();
        return controller->GetTree()->Find("new.txt") != nullptr;
    }));
    EXPECT_TRUE(Exists(renamed + "/keep.txt"));
    // The two events are distinct: following a rename raises OnSyncFolderMoved only, while a place
    // set through SetPath raises OnSyncFolderPathChanged.
    EXPECT_EQ(probe_.path_changed, 0);
}

TEST_F(SyncFolderPathTest, ADirectoryInATrashOrHoldingAnotherFoldersMarkerIsNotFollowed) {
    const struct {
        const char* name;
        bool foreign_marker;
        const char* trash;
    } cases[] = {
        {"into the trash", false, ".Trash"},
        {"another folder's marker", true, nullptr},
    };
    uint8_t seed = 21;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(AddFolder(std::string("folder") + std::to_string(seed), seed));
        std::string target = dir_ + "/moved" + std::to_string(seed);
        if (c.trash != nullptr) {
            const std::string bin = "bin" + std::to_string(seed);
            MakeDir(bin);
            // Only .Trash is created here; docs must not exist yet, because the rename below puts
            // the folder's directory in its place.
            target = MakeDir(bin + "/" + c.trash) + "/docs";
        }
        // The marker is overwritten while the directory is still in its old place, so what turns
        // up at the target never carries the folder's own marker.
        if (c.foreign_marker) std::ofstream(path_ + "/.sync/ID", std::ios::trunc) << "someone else";
        const std::string before = path_;
        ASSERT_EQ(rename(path_.c_str(), target.c_str()), 0);

        // This wait comes first because it shows that the core has noticed and decided. An
        // unchanged path alone would also hold before the core had seen the rename, and the test
        // would pass too early.
        EXPECT_TRUE(Holds([&] { return !folder_->IsPathFixEnabled(); }));
        EXPECT_TRUE(Holds([&] {
            return folder_->GetFolderState().GetScopeErrorCode(kLocationErrorScope) ==
                   SE_FS_NO_FOLDER;
        }));
        EXPECT_TRUE(Holds([&] { return folder_->GetPath() == before && probe_.moved == 0; }));
        EXPECT_TRUE(Exists(target + "/keep.txt"));
        // The next round replaces folder_, so the probe has to come off this folder now. After the
        // last round TearDown asks for the same removal once more.
        Holds([&] {
            folder_->RemoveListener(&probe_);
            return true;
        });
        ++seed;
    }
}

TEST_F(SyncFolderPathTest, ANewPlaceIsTakenWhenTheFolderIsThereAndOnlyWhenForcedOtherwise) {
    ASSERT_NO_FATAL_FAILURE(AddFolder("home", 31));
    const std::string elsewhere = MakeDir("elsewhere");
    std::ofstream(elsewhere + "/there.txt") << "already there";

    // Without the folder's preferences there, only a forced move takes it.
    EXPECT_EQ(SetPathOnCore(elsewhere, false), SE_FS_NOT_MOUNTED_FOLDER);
    EXPECT_TRUE(Holds([&] { return folder_->GetPath() == path_; }));
    EXPECT_EQ(probe_.path_changed, 0);

    EXPECT_EQ(SetPathOnCore(elsewhere, true), SE_NO_ERROR);
    EXPECT_TRUE(Holds([&] {
        return folder_->GetPath() == elsewhere &&
               folder_->GetFilesController()->GetRootPath() == elsewhere;
    }));
    // Exactly one: the refused attempt before the forced one must not have been announced.
    EXPECT_EQ(probe_.path_changed, 1);
    EXPECT_TRUE(SavedStateNames(elsewhere));
    // The folder starts over there: marked as its own and indexed anew.
    EXPECT_TRUE(Holds([&] {
        const std::shared_ptr<SyncFilesController>& controller = folder_->GetFilesController();
        return controller->Databases().IsLoaded() && controller->GetTree() &&
               controller->GetTree()->Find("there.txt") != nullptr;
    }));
    EXPECT_TRUE(Exists(elsewhere + "/.sync/ID"));
    // The old place keeps the user's files; only the folder's marker went.
    EXPECT_TRUE(Exists(path_ + "/keep.txt"));
    // Waits rather than checking once, as the old marker need not be gone by the time SetPath
    // returns.
    EXPECT_TRUE(Holds([&] { return !Exists(path_ + "/.sync/ID"); }));
}

TEST_F(SyncFolderPathTest, AFolderWhoseContentsMovedIsRelocatedThere) {
    ASSERT_NO_FATAL_FAILURE(AddFolder("origin", 41));
    // The same place again: nothing changes and nobody is told.
    EXPECT_EQ(SetPathOnCore(path_, false), SE_NO_ERROR);
    EXPECT_EQ(probe_.path_changed, 0);

    // A copy of the folder, preferences and marker included, made elsewhere.
    const std::string copy = MakeDir("copy");
    ASSERT_EQ(mkdir((copy + "/.sync").c_str(), 0700), 0);
    {
        // The inner scope closes both streams, so the copied marker is complete on disk before
        // SetPath looks for it.
        std::ifstream in(path_ + "/.sync/ID", std::ios::binary);
        std::ofstream out(copy + "/.sync/ID", std::ios::binary);
        out << in.rdbuf();
    }
    std::ofstream(copy + "/keep.txt") << "the user's file";
    // Not forced, yet accepted: the copied marker is what sets this directory apart from one that
    // merely holds other files.
    EXPECT_EQ(SetPathOnCore(copy, false), SE_NO_ERROR);
    EXPECT_TRUE(Holds([&] {
        return folder_->GetPath() == copy && folder_->GetFilesController()->GetRootPath() == copy;
    }));
    EXPECT_EQ(probe_.path_changed, 1);
    // Relocation leaves the place it came from as it was.
    EXPECT_TRUE(Exists(path_ + "/.sync/ID"));
}

TEST_F(SyncFolderPathTest, RefusedPlacesChangeNothing) {
    ASSERT_NO_FATAL_FAILURE(AddFolder("mine", 51));
    const std::string other = MakeDir("other");
    {
        // Twenty equal bytes cannot match the counting bytes of AddFolder, so this is a second,
        // different folder. Its directory is empty, and force is left unset.
        ByteVector bytes(20, 7);
        AddFolderParams params;
        params.path = other;
        params.secret = "A" + Base32Encode(bytes);
        SYNC_ERROR error = SE_OPERATION_DENIED;
        ASSERT_NE(core_->AddFolder(params, &error), nullptr) << error;
    }
    // The first three are forced to show that force does not override these refusals. The missing
    // directory is tried without force.
    const struct {
        std::string path;
        bool force;
        SYNC_ERROR expected;
    } cases[] = {
        {"cloud:/nowhere", true, SE_FS_MALFORMED_CLOUD_PATH},
        {"cloud:/s3/account/bucket/docs", true, SE_FS_LOCAL_TO_CLOUD_PATH_SWITCH},
        {other, true, SE_SM_DUPLICATE_FOLDER},
        {dir_ + "/missing", false, SE_FS_NO_FOLDER},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(SetPathOnCore(c.path, c.force), c.expected);
        // Checked after every case, so that a refusal with a side effect is reported under the
        // path that caused it.
        EXPECT_TRUE(Holds([&] { return folder_->GetPath() == path_; }));
    }
    // A refused move must not leave a newly made directory behind.
    EXPECT_FALSE(Exists(dir_ + "/missing"));
    EXPECT_EQ(probe_.path_changed, 0);
    EXPECT_TRUE(Exists(other + "/.sync/ID"));
}

TEST_F(SyncFolderPathTest, AMoveWhoseNewPlaceCannotHoldTheFolderPutsItBack) {
    ASSERT_NO_FATAL_FAILURE(AddFolder("stay", 61));
    // A file where the folder's preferences would go: nothing of the folder
    // can be kept there.
    const std::string blocked = dir_ + "/blocked/inner";
    ASSERT_EQ(mkdir((dir_ + "/blocked").c_str(), 0700), 0);
    ASSERT_EQ(mkdir(blocked.c_str(), 0700), 0);
    std::ofstream(blocked + "/.sync") << "not a folder";

    // Whether discovery is running depends on the set-up, so the state before the move is recorded
    // and only its return is required.
    bool had_discovery = false;
    ASSERT_TRUE(Holds([&] {
        had_discovery = folder_->HasDiscovery();
        return true;
    }));
    // Forced, so that the move is not turned down for lacking the folder's marker and gets as far
    // as the blocked place.
    const SYNC_ERROR result = SetPathOnCore(blocked, true);
    EXPECT_NE(result, SE_NO_ERROR);
    // Putting back means more than the path: the controller must work on the old root with its
    // databases loaded, and discovery must be as it was.
    EXPECT_TRUE(Holds([&] {
        const std::shared_ptr<SyncFilesController>& controller = folder_->GetFilesController();
        return folder_->GetPath() == path_ && controller && controller->GetRootPath() == path_ &&
               controller->Databases().IsLoaded() && folder_->HasDiscovery() == had_discovery;
    })) << result;
    EXPECT_TRUE(Holds([&] { return folder_->GetFolderState().GetErrorCode() == SE_NO_ERROR; }));
    // The folder ends where it began, so the listeners must not hear of a new place, not even for
    // a moment in between.
    EXPECT_EQ(probe_.path_changed, 0);
    EXPECT_TRUE(Exists(path_ + "/.sync/ID"));
    EXPECT_TRUE(Exists(blocked + "/.sync"));
}

}  // namespace
