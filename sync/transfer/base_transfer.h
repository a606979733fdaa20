// The per-folder transfer object (also the base of transfer jobs), as far as
// the core's tick, listener registry and shutdown use it. Folders and jobs
// fill it in.
//
// Threads: core message thread (under the core lock).
#pragma once

#include <cstdint>
#include <memory>

#include "sync/core/core_listener_list.h"
#include "sync/core/folder_state.h"

class SyncFilesController;

class BaseTransfer {
public:
    BaseTransfer() = default;
    BaseTransfer(const BaseTransfer&) = delete;
    BaseTransfer& operator=(const BaseTransfer&) = delete;
    virtual ~BaseTransfer() = default;

    virtual void SecondsTick() {}
    // False while the transfer still has work that must end before it goes.
    virtual bool CanUnload() { return true; }
    // The folder's first indexing goes before other folders' scans.
    virtual bool ShouldPrioritizeInitialIndexing() const { return false; }
    // 0 synced folder, 1 transfer job, 2 job of the job-command engine.
    virtual int32_t GetTransferKind() const { return 0; }

    FolderState& GetFolderState() { return folder_state_; }
    const std::shared_ptr<SyncFilesController>& GetFilesController() const {
        return files_controller_;
    }
    void SetFilesController(std::shared_ptr<SyncFilesController> controller) {
        files_controller_ = std::move(controller);
    }

    // The transfer's own listener list, filled with the core list's entries.
    void AddListener(const CoreListenerEntry& entry) {
        if (!listeners_.Contains(entry.Get())) listeners_.Add(entry);
    }
    void RemoveListener(const SyncCoreListener* listener) { listeners_.Remove(listener); }
    CoreListenerList& GetListeners() { return listeners_; }

private:
    FolderState folder_state_;
    std::shared_ptr<SyncFilesController> files_controller_;
    CoreListenerList listeners_;
};
