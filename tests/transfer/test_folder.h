// A folder object for tests over a real files controller: it answers the
// folder's key and settings as the test sets them, unloads and removes
// itself at once and writes no record. The fixture starts a controller,
// whose disk work runs on a private drive when its settings are
// PrivateDriveSettings, and waits for its first scan.
#pragma once

#include <memory>
#include <string>

#include "sync/fs/sync_files_controller.h"
#include "sync/keys/folder_key.h"
#include "sync/settings/transfer_settings.h"
#include "sync/transfer/base_transfer.h"
#include "tests/fs/controller_thread_test.h"

class TestFolder : public BaseTransfer {
public:
    bool CanUnload() override { return true; }
    bool RemoveSelf(bool, bool) override { return true; }
    bool Serialize(SyncSerializer&) const override { return true; }
    const FolderKey* GetFolderKey() const override { return key.get(); }
    std::shared_ptr<TransferSettings> GetStateSettings() const override { return settings; }

    std::shared_ptr<FolderKey> key;
    std::shared_ptr<TransferSettings> settings;
};

// The controller thread's fixture with the start of such a controller.
class ScannedFolderTest : public ControllerThreadTest {
protected:
    // Starts the controller on `root` and lets its first scan run until the
    // tree holds `indexed` (a rooted path); false when either did not happen.
    bool StartScanned(SyncFilesController& controller, const std::string& root,
                      std::shared_ptr<FolderKey> key, const std::string& indexed) {
        if (!StartOn(controller, root, std::move(key), nullptr, nullptr)) return false;
        const bool idle = WaitUntil([&] {
            return controller.IsInitialized() && controller.GetJobQueue().IsIdle() &&
                   !controller.IsScanInProgress();
        });
        if (!idle) return false;
        RunOnThread([&] { controller.StartPeriodicScan(true); });
        return WaitUntil([&] {
            return controller.GetJobQueue().IsIdle() && !controller.IsScanInProgress() &&
                   controller.GetTree()->Find(indexed) != nullptr;
        });
    }
};
