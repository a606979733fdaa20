// What a folder applies: its settings and the questions its strategy
// answers about an entry before a job writes it (selection, archive,
// overwrite, ignore list, transfer limits, indexing). One of the roles a
// files controller plays for its entry jobs.
//
// Threads: any, except where a method says otherwise.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

class SyncFileEntry;
class SyncFileInfo;
class TransferSettings;

class FolderPolicy {
public:
    virtual ~FolderPolicy() = default;

    // The folder's settings layer (read-only file system, links, attributes,
    // conflict names, overwrite mode, time resolution).
    virtual std::shared_ptr<TransferSettings> GetSettings() const = 0;
    virtual bool IsSelective() const = 0;
    // An archive folder keeps every version and removes nothing.
    virtual bool IsArchive() const = 0;
    // The strategy applies entries that are not selected for download.
    virtual bool AppliesUnselected() const = 0;
    // The strategy makes folders, links and empty files that are not selected.
    virtual bool CreatesUnselectedEntries() const = 0;
    // Asked before an entry with no stored disk state is written: the
    // strategy makes way (an archive folder moves an unknown local file
    // aside). False: nothing is written now; the strategy has recorded on
    // the entry why, and the entry stays pending for a retry.
    virtual bool PrepareTargetPath(SyncFileEntry* entry) = 0;
    // A peer's entry about to be inserted (`local`: the tree's entry for its
    // path, or null): where the strategy keeps the selection of what it
    // receives, it sets the peer entry's selection and this answers true;
    // false leaves the selection to the caller.
    virtual bool ApplyRemoteSelection(SyncFileEntry* local, SyncFileEntry& remote) = 0;
    // The peer's entry names a path this device ignores: it is kept in the
    // tree, marked, and never reaches the disk.
    // `local` is the tree's entry of the path (may be null).
    virtual bool IsRemoteEntryIgnored(const SyncFileEntry* local, const SyncFileEntry& remote) = 0;
    // Peers' versions overwrite local changes without the change test.
    virtual bool IsOverwriteMode() const = 0;
    // Bytes: an older version larger than this is not kept in the trash.
    virtual int64_t GetMaxVersioningSize() const = 0;
    // The folder makes the owner hash a file it holds without a hash before
    // the file counts as on disk.
    virtual bool IsOwnerHashForced(const SyncFileEntry& entry) const = 0;
    // The controller's states "iterative_file_transfer" and
    // "initial_periodic".
    virtual bool IsIterativeTransfer() const = 0;
    virtual bool IsInitialPeriodic() const = 0;
    // The files limit of an iterative transfer; 0 when none applies.
    virtual uint32_t GetTransferFilesLimit() const = 0;
    // A files limit is set, the tree holds that many entries and the transfer
    // does not run continuously.
    virtual bool IsFilesLimitReached() const = 0;
    // A path below the folder (or below the root of an add) the ignore list names.
    virtual bool IsPathIgnored(const std::string& path) const = 0;
    // Whether the folder's scanner indexes the item: a local change there
    // wins over a download.
    virtual bool AcceptScannedPath(const SyncFileInfo& info) const = 0;
    // The folder's access mode is one of the read-only family.
    virtual bool IsFolderReadOnly() const = 0;
    virtual bool IsLazyIndexingEnabled() const = 0;
    // Periodic rescanning was enabled when the periodic scan state was last
    // updated.
    virtual bool IsPeriodicRescanEnabled() const = 0;
    // A file that could not be indexed still enters the tree, marked.
    virtual bool KeepsFailedNewEntries() const = 0;
    // ACLs are synced: every listed child is read on its own.
    virtual bool IsAclSyncEnabled() const = 0;
    // True: an earlier run of the transfer recorded the item as synced.
    virtual bool ResumeSyncedFilesQuery(const SyncFileInfo& info) = 0;
};
