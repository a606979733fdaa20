// The owner, group and mode of a folder's top directory travel between
// devices as a hidden tree entry named "root_acl_entry" (a link entry with the
// ignored flag, whose ACL map is the wanted state of the root). These jobs
// keep that entry and the root on disk in step:
// - ScanRootACLJob reads the root from disk and, when it differs from the
//   tree, hands a new signed local entry to the controller (disk to tree);
// - ApplyRootACLJob takes a peer's entry into the tree and writes it to the
//   root (tree to disk), unless the disk holds a local change not indexed yet;
//   a failed write marks the entry (pending, fs error bit 4, the disk state in
//   its PVInfo) and re-arms "FixFSErrors";
// - FixRootACLErrorJob is that task's retry of a failed write;
// - RecheckFilesForUsersJob takes out of a managed folder the files written by
//   users who lost their write entry.
//
// Writing the root is opt-in (the folder's ACL mode is 0 unless the setting
// asks for more), goes through the folder's held root (never a path that
// could be swapped for a link), maps owners by their names and refuses a mode
// with setuid, setgid or world-write bits. A write or stat failure keeps the
// entry pending so that it is retried.
//
// Threads: Setup and Complete on the controller thread (they alone touch the
// tree); Perform on a disk thread, on the job's own copies.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "sync/fs/jobs/entry_job.h"
#include "sync/fs/jobs/scheduled_job.h"
#include "sync/fs/scan_history.h"
#include "sync/fs/tree/sync_file_entry_ref.h"
#include "sync/util/byte_vector.h"
#include "sync/util/files/sync_file_info.h"

// The tree path of the entry that carries the root's ACL.
inline constexpr char kRootAclEntryName[] = "root_acl_entry";

class ApplyRootACLJob : public BaseFileEntryJob {
public:
    // `origin` is the peer that sent the entry; null applies the tree's entry
    // again.
    ApplyRootACLJob(EntryJobController& controller, const SyncFileEntry& entry,
                    std::shared_ptr<EntryOrigin> origin);

    const std::string& GetName() const override;
    uint32_t GetDiskOperation() const override { return 1; }
    FCPriority GetPriority() const override { return 2; }
    int32_t Setup(EntryJobController& controller) override;
    bool Perform(EntryJobController& controller) override;
    void Complete(EntryJobController& controller) override;

    bool IsSucceeded() const { return succeeded_; }
    bool IsCancelled() const { return cancelled_; }
    int32_t GetResultCode() const { return result_; }

protected:
    // The tree's entry from Setup on; empty when it left the tree since.
    SyncFileEntryRef local_ref_;
    // The entry was still pending when Complete ran.
    bool left_pending_ = false;

private:
    // Writes the carried entry's owner, group and mode to the held root;
    // 0 or the errno of the failure.
    int32_t WriteRootAcl(EntryJobController& controller, int32_t acl_mode);
    void QueueRescan(EntryJobController& controller);

    bool had_local_ = false;
    std::string root_path_;
};

// The "FixFSErrors" retry of a root ACL write that failed.
class FixRootACLErrorJob : public ApplyRootACLJob, public ScheduledJob::Worker {
public:
    FixRootACLErrorJob(EntryJobController& controller, const SyncFileEntry& entry);
    ~FixRootACLErrorJob() override;
    const std::string& GetName() const override;

private:
    std::shared_ptr<EntryJobController> controller_;
};

class ScanRootACLJob : public IndexingJob {
public:
    // `path` is the folder to read; empty reads the folder root.
    ScanRootACLJob(EntryJobController& controller, const ScanRequest& request,
                   const std::string& path);

    const std::string& GetName() const override;
    std::string GetDescription() const override { return path_; }
    int32_t Setup(EntryJobController& controller) override;
    bool Perform(EntryJobController& controller) override;
    void Complete(EntryJobController& controller) override;

    bool IsMissing() const { return missing_; }
    bool IsUpdated() const { return updated_; }

private:
    std::unique_ptr<SyncFileEntry> carried_;
    std::shared_ptr<SyncFileInfo> info_;
    bool missing_ = false;
    bool updated_ = false;
    std::string path_;
    ScanRequest request_;
};

// User keys ordered by unsigned byte comparison.
struct UserKeyLess {
    bool operator()(const ByteVector& a, const ByteVector& b) const;
};
using UserKeySet = std::set<ByteVector, UserKeyLess>;

class RecheckFilesForUsersJob : public BaseEntryJob {
public:
    explicit RecheckFilesForUsersJob(UserKeySet users);

    const std::string& GetName() const override;
    uint32_t GetDiskOperation() const override { return 1; }
    FCPriority GetPriority() const override { return 2; }
    int32_t Setup(EntryJobController& controller) override;
    bool Perform(EntryJobController& controller) override;
    void Complete(EntryJobController& controller) override;

    // Every found file left the folder.
    bool IsSucceeded() const { return succeeded_; }
    size_t GetFoundCount() const { return found_.size(); }

private:
    struct Found {
        SyncFileEntryRef entry;
        std::unique_ptr<SyncFileEntry> copy;
        bool moved = false;
    };

    UserKeySet users_;
    std::vector<Found> found_;
    bool succeeded_ = false;
};
