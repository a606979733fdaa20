// A running core's folder removed with its files: the directory goes (into
// the user's trash, or deleted with the trash off) once its marker proves
// it the folder's, links inside it going as links; a removal that cannot
// finish leaves the folder delete-pending, idle and saved so, and the next
// start tries again. A saved delete-pending folder that is gone, or whose
// directory is not proven its own or lies where nothing is ever removed,
// leaves no record and its files where they are.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>

#include "sync/app/sync_manager.h"
#include "sync/core/sync_core_listener.h"
#include "sync/folder_status/folder_state.h"
#include "sync/folder_status/transfer_error.h"
#include "sync/fs/folder_databases.h"
#include "sync/fs/sync_files_controller.h"
#include "sync/keys/sync_secret.h"
#include "sync/settings/global_settings.h"
#include "sync/transfer/sync_folder.h"
#include "sync/util/base64.h"
#include "sync/util/benc_entity.h"
#include "sync/util/files/file_guard.h"
#include "tests/core/own_core_fixture.h"
#include "tests/support/scoped_environment.h"

namespace {

std::string SecretOf(uint8_t seed) {
    ByteVector bytes(20);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(seed + i);
    return "A" + Base32Encode(bytes);
}

std::string ShareIdOf(const std::string& secret) {
    ByteVector id = SyncSecret::Create(secret)->GetShareId();
    return std::string(reinterpret_cast<const char*>(id.data()), id.size());
}

std::string BencText(const std::string& text) {
    return std::to_string(text.size()) + ":" + text;
}

bool PathExists(const std::string& path) {
    struct stat status;
    return lstat(path.c_str(), &status) == 0;
}

class RemovalProbe : public SyncCoreListener {
public:
    void OnTransferRemoved(BaseTransfer*, bool) override { ++removed; }
    std::atomic<int> removed{0};
};

class SyncFolderRemovalTest : public OwnCoreTest {
protected:
    void SetUp() override {
        OwnCoreTest::SetUp();
        // The user's trash of these tests is their own.
        data_home_ = std::make_unique<ScopedEnvironmentVariable>("XDG_DATA_HOME", dir_ + "/data");
        trash_ = dir_ + "/data/Trash";
        outside_ = MakeDir("outside");
        Put(outside_ + "/precious.txt", "not the folder's");
    }
    void TearDown() override {
        OwnCoreTest::TearDown();
        data_home_.reset();
    }

    std::string MakeDir(const std::string& name) {
        const std::string path = dir_ + "/" + name;
        EXPECT_EQ(mkdir(path.c_str(), 0700), 0);
        return path;
    }

    // A folder at dir_/name holding the user's files and a link out of it,
    // its first indexing done.
    SyncFolder* AddFolder(const std::string& name, uint8_t seed) {
        const std::string path = MakeDir(name);
        Put(path + "/keep.txt", "the user's file");
        EXPECT_EQ(symlink(outside_.c_str(), (path + "/to-outside").c_str()), 0);
        AddFolderParams params;
        params.path = path;
        params.secret = SecretOf(seed);
        params.force = true;
        SYNC_ERROR error = SE_OPERATION_DENIED;
        auto* folder = dynamic_cast<SyncFolder*>(core_->AddFolder(params, &error));
        EXPECT_NE(folder, nullptr) << error;
        if (folder == nullptr) return nullptr;
        EXPECT_TRUE(Holds([&] {
            const std::shared_ptr<SyncFilesController>& controller = folder->GetFilesController();
            return controller && controller->Databases().IsLoaded() && controller->IsIdle();
        }));
        EXPECT_TRUE(PathExists(path + "/.sync/ID"));
        return folder;
    }

    bool RemoveWithFiles(SyncFolder* folder) {
        bool removed = false;
        EXPECT_TRUE(Holds([&] {
            removed = core_->RemoveFolder(folder, false, false);
            return true;
        }));
        return removed;
    }

    // A stored folder record, as a core writes one.
    static std::string Record(const std::string& path, const std::string& secret,
                              bool delete_pending) {
        std::string record = "d";
        if (delete_pending) record += BencText("delete_pending") + "i1e";
        record += "11:folder_typei0e" + BencText("path") + BencText(path) + BencText("secret") +
                  BencText(secret) + "e";
        return record;
    }

    void WriteState(const std::string& folders) {
        const std::string payload = "d7:foldersl" + folders + "e7:version5:3.1.2e";
        ASSERT_TRUE(WriteGuardedFile((store_ + "/sync.dat").c_str(),
                                     reinterpret_cast<const uint8_t*>(payload.data()),
                                     payload.size()));
    }

    // A directory with the user's files, a link out of it and the marker of
    // the folder of `marker_secret`.
    std::string MakeMarkedDir(const std::string& path, const std::string& marker_secret) {
        EXPECT_EQ(mkdir(path.c_str(), 0700), 0);
        EXPECT_EQ(mkdir((path + "/.sync").c_str(), 0700), 0);
        Put(path + "/keep.txt", "the user's file");
        Put(path + "/.sync/ID", ShareIdOf(marker_secret));
        EXPECT_EQ(symlink(outside_.c_str(), (path + "/to-outside").c_str()), 0);
        return path;
    }

    BencodedList SavedFolders() {
        EXPECT_TRUE(Holds([&] { return core_->SaveStateFile(); }));
        const std::string state = SavedState();
        BencodedDict dict(ByteVector(state.begin(), state.end()));
        BencodedList folders;
        if (dict.IsDict() && dict.GetList("folders")) folders.CopyFrom(*dict.GetList("folders"));
        return folders;
    }

    std::unique_ptr<ScopedEnvironmentVariable> data_home_;
    std::string trash_;
    std::string outside_;
};

TEST_F(SyncFolderRemovalTest, RemovedWithItsFilesTheFolderGoesToTheTrashOrIsDeleted) {
    StartOwnCore();
    for (bool to_trash : {true, false}) {
        SCOPED_TRACE(to_trash ? "to the trash" : "deleted");
        general_->use_synctrash_folder.store(to_trash);
        const std::string name = to_trash ? "trashed" : "deleted";
        SyncFolder* folder = AddFolder(name, to_trash ? 10 : 20);
        ASSERT_NE(folder, nullptr);
        RemovalProbe probe;
        ASSERT_TRUE(Holds([&] {
            folder->AddListener(CoreListenerEntry(&probe, "probe"));
            return true;
        }));
        EXPECT_TRUE(RemoveWithFiles(folder));
        EXPECT_EQ(probe.removed.load(), 1);
        EXPECT_FALSE(PathExists(dir_ + "/" + name));
        EXPECT_EQ(PathExists(trash_ + "/files/" + name + "/keep.txt"), to_trash);
        EXPECT_EQ(PathExists(trash_ + "/info/" + name + ".trashinfo"), to_trash);
        // The link went as a link: what it pointed to is untouched.
        EXPECT_EQ(Get(outside_ + "/precious.txt"), "not the folder's");
    }
    EXPECT_TRUE(Holds([&] { return core_->GetFolders().empty(); }));
    EXPECT_EQ(SavedFolders().GetCount(), 0u) << SavedState();
}

TEST_F(SyncFolderRemovalTest, ARemovalThatCannotFinishLeavesTheFolderDeletePendingUntilANextStart) {
    StartOwnCore();
    general_->use_synctrash_folder.store(false);
    SyncFolder* folder = AddFolder("stuck", 30);
    ASSERT_NE(folder, nullptr);
    const std::string path = dir_ + "/stuck";
    Put(path + "/locked.txt", "locked");
    if (!SetImmutable(path + "/locked.txt", true)) GTEST_SKIP() << "cannot lock a file here";

    EXPECT_FALSE(RemoveWithFiles(folder));
    EXPECT_TRUE(Holds([&] {
        return core_->GetFolders().size() == 1u && folder->IsDeletePending() &&
               !folder->GetFilesController() && !folder->HasDiscovery() &&
               folder->GetFolderState().GetScopeErrorCode(kFolderErrorScope) ==
                   SE_SM_SYNC_FOLDER_DELETE_PENDING;
    }));
    EXPECT_EQ(Get(path + "/locked.txt"), "locked");
    EXPECT_FALSE(PathExists(path + "/keep.txt"));
    // The marker stays, so that the next attempt proves the rest the folder's.
    EXPECT_TRUE(PathExists(path + "/.sync/ID"));
    EXPECT_EQ(Get(outside_ + "/precious.txt"), "not the folder's");
    BencodedList saved = SavedFolders();
    ASSERT_EQ(saved.GetCount(), 1u);
    EXPECT_EQ(saved.GetDictAt(0)->GetInt64("delete_pending", 0), 1);

    // Still locked at the next start: the folder stays delete-pending.
    core_.reset();
    StartOwnCore();
    ASSERT_EQ(core_->GetFolders().size(), 1u);
    auto* again = dynamic_cast<SyncFolder*>(core_->GetFolders()[0]);
    ASSERT_NE(again, nullptr);
    EXPECT_TRUE(Holds([&] {
        return again->IsDeletePending() && !again->GetFilesController() &&
               again->GetFolderState().GetScopeErrorCode(kFolderErrorScope) ==
                   SE_SM_SYNC_FOLDER_DELETE_PENDING;
    }));
    EXPECT_EQ(SavedFolders().GetCount(), 1u);

    // Unlocked: the start after removes the rest and the record.
    core_.reset();
    SetImmutable(path + "/locked.txt", false);
    StartOwnCore();
    EXPECT_TRUE(core_->GetFolders().empty());
    EXPECT_FALSE(PathExists(path));
    EXPECT_EQ(SavedFolders().GetCount(), 0u) << SavedState();
}

TEST_F(SyncFolderRemovalTest, ASavedDeletePendingFolderIsRemovedOnlyWhereItIsProvenAndAllowed) {
    general_->use_synctrash_folder.store(false);
    const std::string home = dir_ + "/home";
    ScopedEnvironmentVariable home_variable("HOME", home);
    const std::string own = MakeMarkedDir(dir_ + "/own", SecretOf(40));
    const std::string foreign = MakeMarkedDir(dir_ + "/foreign", SecretOf(41));
    // The home folder, marked as the folder's own: never removed.
    MakeMarkedDir(home, SecretOf(42));
    WriteState(Record(own, SecretOf(40), true) + Record(foreign, SecretOf(43), true) +
               Record(home, SecretOf(42), true) + Record(dir_ + "/vanished", SecretOf(44), true));
    StartOwnCore();
    EXPECT_TRUE(core_->GetFolders().empty());
    EXPECT_FALSE(PathExists(own));
    EXPECT_EQ(Get(foreign + "/keep.txt"), "the user's file");
    EXPECT_EQ(Get(home + "/keep.txt"), "the user's file");
    EXPECT_TRUE(PathExists(home + "/.sync/ID"));
    EXPECT_EQ(Get(outside_ + "/precious.txt"), "not the folder's");
    // Settled either way: no record is kept to try again.
    EXPECT_EQ(SavedFolders().GetCount(), 0u) << SavedState();
}

}  // namespace
