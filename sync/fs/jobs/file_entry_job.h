// Brings one entry of a synced folder onto the local disk. The entry either
// came from a peer (the job then carries it and inserts it into the tree) or
// is a tree entry applied again, as the "FixFSErrors" task does for entries
// whose last disk operation failed. The job makes folders, symbolic links,
// empty files and placeholders, removes deleted entries (files with content
// go to the folder's trash) and writes times and permissions; it never writes
// file content, which the transfer and the download-finishing jobs bring.
//
// Everything on disk is reached through the folder's held root: no path from
// a peer leaves the folder or follows a link, nothing is replaced that the
// tree has not recorded, and an item changed on disk since the tree last saw
// it is left for a rescan to index. A folder deleted by a peer loses only the
// files that still match their records; what the user changed stays, and so
// does its folder. An entry below it goes only by a version of its own (the
// deleting device sends one for every entry it knew): one the deletion never
// saw stays, and the device that deleted the folder makes it again around
// it. A peer's mode bits are applied without setuid, setgid, sticky or
// world-writable bits.
//
// Threads: Setup and Complete on the controller thread (they alone touch the
// tree and the local entry); Perform on a disk thread, on the carried entry
// and the job's own fields.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "sync/fs/jobs/entry_job.h"
#include "sync/fs/jobs/scheduled_job.h"
#include "sync/util/byte_vector.h"
#include "sync/util/files/sync_file_info.h"

class FolderRoot;

// One item below a folder that a peer deleted, as the tree last knew it.
struct DeletedFileRecord {
    std::string path;  // absolute
    ByteVector hash;   // of the content, or of a link's target; may be empty
    int64_t size = 0;
    int64_t mtime = -1;
    std::string etag;
    // The type the item has on disk: a file, an empty file or a link.
    int32_t type = kEntryFile;
};

// The entry's file information, read through the controller's held root when
// the path lies below it (no link among its parents followed, a link at the
// path described as itself). A stream has none of its own: calling this for
// one is a broken precondition.
SyncFileInfo GetEntryFileInfo(EntryJobController& controller, const SyncFileEntry& entry,
                              uint32_t flags);

// The path below the root for an absolute path strictly below it, each of its
// components a plain name (not empty, ".", "..", and without NUL); false
// otherwise.
bool ToRootRelative(const FolderRoot& root, const std::string& path, std::string* relative);

// A link target a peer may give: relative, without NUL, and not climbing above
// the folder from the link's own depth (`depth`: the link's folders below the
// root). Targets are stored and recreated, never followed.
bool IsAcceptableLinkTarget(const std::string& target, size_t depth);

class FileEntryJob : public BaseFileEntryJob {
public:
    // `origin` is the peer that sent the entry; null applies a tree entry again.
    FileEntryJob(EntryJobController& controller, const SyncFileEntry& entry,
                 std::shared_ptr<EntryOrigin> origin);
    // Takes a received entry instead of copying it.
    FileEntryJob(EntryJobController& controller, std::unique_ptr<SyncFileEntry> entry,
                 std::shared_ptr<EntryOrigin> origin);
    ~FileEntryJob() override;

    uint32_t GetDiskOperation() const override { return 1; }
    const std::string& GetName() const override;
    int32_t Setup(EntryJobController& controller) override;
    bool Perform(EntryJobController& controller) override;
    bool FinishAsync(EntryJobController&) override { return true; }
    void Complete(EntryJobController& controller) override;
    FCPriority GetPriority() const override { return 2; }
    void OnOutdated(EntryJobController&) override {}
    bool ShouldLogSetup() const override { return true; }
    // Skips the comparison with the state on disk and always removes the
    // entry's side files.
    virtual void ForceApply() { forced_ = true; }

    // overwrite_changes is on and the folder key does not allow writing: the
    // folder's state wins over changes made on this device.
    static bool IsOverwriteMode(EntryJobController& controller);

    bool IsSucceeded() const { return succeeded_; }
    bool IsCancelled() const { return cancelled_; }
    int32_t GetResultCode() const { return result_; }
    bool IsNew() const { return is_new_; }
    bool MakesPlaceholder() const { return make_placeholder_; }
    const std::vector<DeletedFileRecord>& GetDeletedFiles() const { return deleted_files_; }

protected:
    // Setup's part for an entry from a peer: SKIP, PERFORM_DISK or COMPLETE.
    int32_t InsertRemoteEntry(EntryJobController& controller);
    // True when the disk needs work for the carried entry.
    bool ShouldPerform(EntryJobController& controller);
    bool DiskStateMatches(EntryJobController& controller, const SyncFileEntry::PVInfo& current);
    void AcceptDiskState(EntryJobController& controller, const SyncFileEntry::PVInfo& current);
    SyncFileEntry::PVInfo BuildDesiredPVInfo(EntryJobController& controller) const;

private:
    // The steps of Perform; each sets succeeded_ when it got where it wanted.
    void PerformSteps(EntryJobController& controller, const FolderRoot& root);
    // PerformSteps for a folder in a cloud store, which no held root guards:
    // the store's handles take the paths.
    void PerformInStore(EntryJobController& controller);
    void RemoveEntry(EntryJobController& controller, const FolderRoot& root,
                     const std::string& relative);
    void RemoveFolder(EntryJobController& controller, const FolderRoot& root,
                      const std::string& relative);
    // Removes what below the folder matches the tree's record, then the
    // folder once nothing else is left in it; false (the job ended) when it
    // stays.
    bool ClearFolder(EntryJobController& controller, const FolderRoot& root,
                     const std::string& relative);
    // Makes the folders above the entry again where the tree has them
    // deleted or as another kind of item, and queues their application and
    // then the entry's; false when this device cannot.
    bool RemakeFoldersAround(EntryJobController& controller);
    // False (with the job ended) when the way could not be cleared.
    bool ClearTheWay(EntryJobController& controller, const FolderRoot& root,
                     const std::string& relative, int32_t on_disk, int32_t desired);
    void CreateEntry(EntryJobController& controller, const FolderRoot& root,
                     const std::string& relative, int32_t desired);
    // Removes the entry's partial download (and with `with_placeholder` its
    // placeholder file); false (logged) when one stays.
    bool RemoveSideFiles(EntryJobController& controller, const FolderRoot& root,
                         bool with_placeholder);
    void CreatePlaceholder(EntryJobController& controller, const FolderRoot& root);
    // Removes a deleted stream that still holds what the tree recorded; a
    // stream changed on disk, or one that stays, fails the job.
    void ApplyStreamEntry(EntryJobController& controller, const FolderRoot& root);
    // The same for a stream kept as a file in the streams store.
    void RemoveStoredStream(EntryJobController& controller, const FolderRoot& root);
    // The item keeps the creation time it got when made here (none can be
    // written): that time is the one to expect of it.
    void KeepCreationTimeOf(const SyncFileInfo& made);
    // Times and permissions as the folder's settings say; 0 or an fs error.
    int32_t WriteAttributes(EntryJobController& controller, const FolderRoot& root,
                            const std::string& relative, int32_t type);
    // A folder on disk where the entry wants something else is the user's
    // until a rescan says otherwise: the job gives up and has it rescanned.
    void KeepFolder(EntryJobController& controller, const std::string& path);

    SyncFileInfo::FileID file_id_;
    std::vector<DeletedFileRecord> deleted_files_;
    bool rescan_after_ = false;
    bool make_placeholder_ = false;
    // The strategy could not make way for the entry: nothing was written,
    // and the entry is left as the strategy left it.
    bool target_refused_ = false;
    bool is_new_ = false;
    bool forced_ = false;
    bool parent_on_disk_ = true;
    // Entries below the folder that the tree still holds live: they go, or
    // stay, by versions of their own.
    bool live_below_ = false;
    // The folder stays until the entries below it have been applied.
    bool awaits_entries_below_ = false;
    // The folders around the entry were made again: a retry applies it.
    bool reapplied_ = false;
    uint64_t have_before_ = 0;
    // Held pieces the entry keeps: the peer's is the same version, only now
    // with its file hash.
    uint32_t kept_pieces_ = 0;
    ByteVector kept_bitmap_;
    std::unique_ptr<SyncFileInfo> disk_info_;
};

// The retry of a FileEntryJob that the "FixFSErrors" task makes for an entry
// whose last disk operation failed: the tree entry applied again.
class FixFSErrorJob : public FileEntryJob, public ScheduledJob::Worker {
public:
    FixFSErrorJob(EntryJobController& controller, const SyncFileEntry& entry);
    const std::string& GetName() const override;
};
