// The look at the disk behind a file-system event: whether the parent folder
// changed (then the parent is scanned instead), whether a vanished path lies
// on a drive that is still there (an unmounted drive is no mass deletion),
// whether a vanished file stands under another path with the same file
// identifier (a rename, verified before the tree follows it), and otherwise
// the path with its current information for the controller's decision.
//
// The entry's tree node carries a check-pending mark while a check for it
// waits, so that a burst of events for one file costs one check.
//
// Threads: construction, Setup, OnOutdated and Complete on the controller
// thread; Perform on a disk thread of the folder's drive, on the job's own
// copies (the parent entry is copied in Setup). Destruction on any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "sync/fs/fs_path_context.h"
#include "sync/fs/jobs/entry_job.h"
#include "sync/fs/scan_history.h"
#include "sync/util/files/sync_file_info.h"

class CheckFileOnFSEventJob : public IndexingJob {
public:
    // Job flag bits.
    enum : uint8_t {
        kRescanParent = 0x01,
        kDetectRename = 0x02,
        kScannerTold = 0x04,
        kDriveAvailable = 0x08,
        kHoldsMark = 0x10,
    };

    // One event of the context's path.
    CheckFileOnFSEventJob(EntryJobController& controller, const FSPathContext& context,
                          const FSEventOptions& event);
    // A pair the controller found through a file identifier: the context's
    // path (the source) and the information of the path it now stands at.
    CheckFileOnFSEventJob(EntryJobController& controller, const FSPathContext& context,
                          std::shared_ptr<SyncFileInfo> second, const FSEventOptions& event);
    ~CheckFileOnFSEventJob() override;

    const std::string& GetName() const override;
    FCPriority GetPriority() const override;
    int32_t Setup(EntryJobController& controller) override;
    bool Perform(EntryJobController& controller) override;
    void Complete(EntryJobController& controller) override;
    void OnOutdated(EntryJobController& controller) override;
    bool ShouldLogSetup() const override { return true; }

    uint8_t GetFlags() const { return flags_; }
    const FSPathContext& GetContext() const { return context_; }
    const std::shared_ptr<SyncFileInfo>& GetSecondInfo() const { return second_; }
    const std::string& GetSecondPath() const { return second_path_; }
    const FSEventOptions& GetEvent() const { return event_; }

private:
    // Marks the entry's node unless a check for it waits already (the job is
    // then dropped).
    void TakeMark(bool forced);
    void ReleaseMark(const EntryJobController& controller);

    FSPathContext context_;
    std::string second_path_;
    SyncFileInfo::FileID expected_id_;
    std::shared_ptr<SyncFileInfo> second_;
    std::unique_ptr<SyncFileEntry> parent_copy_;
    std::string parent_disk_path_;
    FSEventOptions event_;
    uint8_t flags_ = kDetectRename | kDriveAvailable;
    std::weak_ptr<EntryJobController> owner_;
    SyncFileEntryRef marked_;
    // The marked node, an identity never read through, and its entry's path:
    // the entry may take a new version before the mark is let go.
    const SyncNode* marked_node_ = nullptr;
    PathVector marked_path_;
};
