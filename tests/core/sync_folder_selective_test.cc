// A running folder switched to selective sync and back: its files
// controller takes the new mode at its turn, the folder and its listeners
// hear of it once it is in place, and the saved record keeps it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <memory>
#include <string>

#include "sync/app/sync_manager.h"
#include "sync/core/sync_core_listener.h"
#include "sync/fs/folder_databases.h"
#include "sync/fs/sync_files_controller.h"
#include "sync/transfer/sync_folder.h"
#include "sync/util/base64.h"
#include "sync/util/benc_entity.h"
#include "tests/core/own_core_fixture.h"

namespace {

// Drives one folder through selective mode on and then off, and checks each switch in four places:
// the completion callback, the folder, its controller's policy and the saved state. Work on the
// folder goes through Holds, while the probe's count is read directly from the test body, hence
// the atomic. The count runs on across both passes.
class ModeProbe : public SyncCoreListener {
public:
    void OnSelectiveSyncModeChanged(BaseTransfer*) override { ++changed; }
    std::atomic<int> changed{0};
};

class SyncFolderSelectiveTest : public OwnCoreTest {};

TEST_F(SyncFolderSelectiveTest, TheControllerTakesTheModeAndTheFolderHearsItOnceInPlace) {
    StartOwnCore();
    const std::string path = dir_ + "/selective";
    ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
    AddFolderParams params;
    params.path = path;
    // Twenty bytes are 160 bits, so Base32 gives 32 characters after the family letter A.
    params.secret = "A" + Base32Encode(ByteVector(std::string(20, '\x33').data(), 20));
    SYNC_ERROR error = SE_OPERATION_DENIED;
    auto* folder = dynamic_cast<SyncFolder*>(core_->AddFolder(params, &error));
    ASSERT_NE(folder, nullptr) << error;
    ModeProbe probe;
    // The listener is added only by the attempt that finds the databases loaded and the controller
    // idle, so earlier attempts leave nothing registered.
    ASSERT_TRUE(Holds([&] {
        const std::shared_ptr<SyncFilesController>& controller = folder->GetFilesController();
        if (!controller || !controller->Databases().IsLoaded() || !controller->IsIdle())
            return false;
        folder->AddListener(CoreListenerEntry(&probe, "probe"));
        return true;
    }));

    for (bool mode : {true, false}) {
        SCOPED_TRACE(mode);
        std::atomic<int> done{0};
        // Starts as an error, so the check for SE_NO_ERROR passes only on what SetSelectiveSync
        // returned.
        SYNC_ERROR result = SE_OPERATION_DENIED;
        ASSERT_TRUE(Holds([&] {
            result = folder->SetSelectiveSync(mode, 0, [&done] { ++done; });
            return true;
        }));
        EXPECT_EQ(result, SE_NO_ERROR);
        // The callback holds a reference to this pass's counter, so the wait also covers its use
        // before the pass ends.
        EXPECT_TRUE(Holds([&] {
            return done == 1 && folder->IsSelectiveSync() == mode &&
                   folder->GetFilesController()->Policy().IsSelective() == mode;
        }));
        // One notice per switch: 1 after turning on, 2 after turning off.
        EXPECT_EQ(probe.changed.load(), mode ? 1 : 2);
        ASSERT_TRUE(Holds([&] { return core_->SaveStateFile(); }));
        const std::string state = SavedState();
        BencodedDict dict(ByteVector(state.begin(), state.end()));
        ASSERT_NE(dict.GetList("folders"), nullptr);
        // The default is 0, so after switching back a record without the key passes as well as one
        // storing 0.
        EXPECT_EQ(dict.GetList("folders")->GetDictAt(0)->GetInt64("selective_sync", 0),
                  mode ? 1 : 0);
    }
    // The folder was given a pointer to a local object, which must be withdrawn before the test
    // returns.
    Holds([&] {
        folder->RemoveListener(&probe);
        return true;
    });
}

}  // namespace
