// The files controller of a folder whose files engine is not there: it marks
// the folder's place for the manager (a folder with a controller is one whose
// key is usable), and answers every question as "not available". It is never
// set up, never scans, so the manager never waits on it, and it knows no
// root, drive or tree, so nothing is measured, looked up or written through
// it.
//
// Threads: as SyncFilesController.
#pragma once

#include <cstdint>
#include <limits>
#include <memory>
#include <string>

#include "sync/core/run_context.h"
#include "sync/fs/sync_files_controller.h"

class NullSyncFilesController : public SyncFilesController {
public:
    NullSyncFilesController() : NullSyncFilesController(std::make_shared<RunContext>()) {}

    // Nothing runs that could be stopped.
    void Stop() override {}

    bool IsRescanEnabled() const override { return false; }
    // No error is the only safe reading: the controller has no folder to
    // fail on, and a made-up error would be shown to the user as the
    // folder's. The manager schedules no scan for it either way.
    int32_t GetFolderError(bool ignore_databases) const override {
        (void)ignore_databases;
        return 0;
    }
    // Not scanning is what it is; an answer of true would hold the other
    // folders' scans back for ever when scans run in turn.
    bool IsScanInProgress() const override { return false; }
    bool IsTrashScanRunning() const override { return false; }
    // Never due.
    int64_t GetNextScanTime() const override { return std::numeric_limits<int64_t>::max(); }
    bool IsPeriodicScanEnabled() const override { return false; }
    // Refused silently: there is no scanner to start.
    void StartPeriodicScan() override {}
    std::string GetRootPath() const override { return std::string(); }
    uint64_t GetDriveId() const override { return ~0ULL; }
    SyncFileEntryTree* GetTree() const override { return nullptr; }

private:
    // Settings of its own with every default; no thread, pool or scanner.
    explicit NullSyncFilesController(const std::shared_ptr<RunContext>& defaults)
        : SyncFilesController(defaults->settings, nullptr) {}
};
