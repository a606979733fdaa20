// What a folder applies and how its store behaves, as its entry jobs ask it:
// the folder's settings as the comparisons and scans read them (time
// exactness, the file-age window, lazy indexing, path-fix flags, file
// identifiers), what the access-mode strategy answers before an entry is
// written (selection, placeholders, read-only, making way for a download),
// the ignore list, the store's capabilities, and the transfer mode of a
// one-off transfer with its files limit.
//
// It keeps the folder's modes (selective, archive, continuous and iterative
// transfer). The lists, the probes and the access-list mode are handed in;
// what stays with the folder, the strategy among it, comes through Host.
//
// Threads: any, as the roles say; the modes are set on the core message
// thread (or under the core lock).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "sync/fs/jobs/folder_policy.h"
#include "sync/fs/jobs/store_traits.h"

class FSBridgeImplBase;
class FSProbesController;
class FilesControllerStrategy;
class FolderAttributes;
class FolderDatabases;
class FolderKey;
class FolderPatternLists;
class StringSerializable;
class SyncFileEntryTree;
struct GeneralSettings;

class FolderPolicyAnswers final : public FolderPolicy, public StoreTraits {
public:
    // What the answers ask of their folder.
    class Host {
    public:
        virtual ~Host() = default;
        virtual const StringSerializable& GetLogKey() const = 0;
        // The folder's access-mode strategy; null before it is made.
        virtual FilesControllerStrategy* GetStrategy() const = 0;
        // Whether the strategy now in place uses placeholders; the disk
        // threads ask while the core thread may replace the strategy.
        virtual bool UsesPlaceholders() const = 0;
        // The folder's store; null before the root is set.
        virtual const FSBridgeImplBase* GetBridge() const = 0;
        // Null before the folder has a key.
        virtual const FolderKey* GetKey() const = 0;
        // The root the folder was set up at; empty before.
        virtual std::string GetRootPath() const = 0;
        // Periodic rescanning is on (a kind of folder may never rescan).
        virtual bool IsRescanEnabled() const = 0;
        // The first periodic pass since the start is running.
        virtual bool IsInitialPeriodic() const = 0;
        // The folder tree; null before it is made.
        virtual SyncFileEntryTree* GetTree() const = 0;
        // The folder's databases; null where it keeps none.
        virtual FolderDatabases* GetDatabases() const = 0;
        // The listener hears later, on the controller thread, that an
        // operation on `name` failed.
        virtual void ReportOperationFailedLater(const std::string& name, int32_t code,
                                                const std::string& text) = 0;
    };

    // `settings` is the folder's own layer; the lists, probes and
    // attributes are the folder's and outlive the answers. `general` is the
    // general settings of the folder's core (null: the process's).
    FolderPolicyAnswers(std::unique_ptr<Host> host, std::shared_ptr<TransferSettings> settings,
                        FolderPatternLists& lists, const FSProbesController& probes,
                        const FolderAttributes& attributes,
                        std::shared_ptr<GeneralSettings> general = nullptr);
    ~FolderPolicyAnswers() override;
    FolderPolicyAnswers(const FolderPolicyAnswers&) = delete;
    FolderPolicyAnswers& operator=(const FolderPolicyAnswers&) = delete;

    // ---- the folder's modes ----
    void SetSelective(bool on) { selective_ = on; }
    void SetArchive(bool on) { archive_ = on; }
    // The transfer mode as saved ("continuous_file_transfer",
    // "iterative_file_transfer").
    void SetTransferMode(bool continuous, bool iterative) {
        continuous_file_transfer_ = continuous;
        iterative_file_transfer_ = iterative;
    }
    // A transfer job's mode: a one-off transfer (off) with a files limit of
    // at least 1 runs in iterations; a continuous one never does.
    void SetContinuousTransfer(bool on);
    bool IsContinuousTransfer() const { return continuous_file_transfer_; }

    // ---- what is indexed and what may count as removed ----
    // `mtime` in seconds: inside the window the scanner-age settings set.
    bool IsWithinFileAgeWindow(int64_t mtime) const;
    // Whether a path without entry goes on to be indexed; FIFOs, sockets and
    // devices never do, an item that could not be examined does (to be
    // logged as skipped).
    bool ShouldIndexNewPath(const SyncFileInfo& info) const;
    // Whether a removal of the entry can be seen on the store at all.
    bool IsRemovalObservable(SyncFileEntry* entry) const;

    // ---- FolderPolicy ----
    std::shared_ptr<TransferSettings> GetSettings() const override { return settings_; }
    bool IsSelective() const override { return selective_; }
    bool IsArchive() const override { return archive_; }
    bool AppliesUnselected() const override;
    bool CreatesUnselectedEntries() const override;
    bool PrepareTargetPath(SyncFileEntry* entry) override;
    bool ApplyRemoteSelection(SyncFileEntry* local, SyncFileEntry& remote) override;
    // The local entry is ignored, or the lists leave the peer's path (a
    // stream: its name or its file) out.
    bool IsRemoteEntryIgnored(const SyncFileEntry* local, const SyncFileEntry& remote) override;
    // "overwrite_changes" on while the folder key cannot write.
    bool IsOverwriteMode() const override;
    int64_t GetMaxVersioningSize() const override;
    // transfer_job_force_owner_to_hash_file, for a file with content and no
    // hash.
    bool IsOwnerHashForced(const SyncFileEntry& entry) const override;
    bool IsIterativeTransfer() const override { return iterative_file_transfer_; }
    bool IsInitialPeriodic() const override;
    uint32_t GetTransferFilesLimit() const override;
    // The folder holds as many entries as a one-off transfer may take.
    bool IsFilesLimitReached() const override;
    // The entries that count towards the files limit: the tree's less the
    // job's own records and the folders a new iteration carried over.
    uint32_t CountTowardsFilesLimit() const;
    // The folders a new iteration kept from the last one, not yet sent
    // whole: counted, as many of them as the limit would fill every
    // iteration, and the adds put aside under them would never run.
    void SetCarriedEntries(uint32_t count) { carried_entries_ = count; }
    bool IsPathIgnored(const std::string& path) const override;
    bool AcceptScannedPath(const SyncFileInfo& info) const override;
    bool IsFolderReadOnly() const override;
    bool IsLazyIndexingEnabled() const override;
    bool IsPeriodicRescanEnabled() const override;
    bool KeepsFailedNewEntries() const override { return false; }
    bool IsAclSyncEnabled() const override;
    // While the query is open: true when an earlier run recorded the file as
    // synced; meeting the last file of that run closes it.
    bool ResumeSyncedFilesQuery(const SyncFileInfo& info) override;

    // ---- StoreTraits ----
    int32_t GetMTimeResolution() const override;
    // transfer_job_exact_timestamps and transfer_job_exact_ctime_timestamps
    // as the time comparisons take them: -1 picks by the store.
    int32_t GetExactTimestampsMode() const override;
    int32_t GetExactCTimeMode() const override;
    bool IsFlatFileSystem() const override;
    // "sync_extended_attributes" on and the probes found named streams.
    bool SyncsStreams() const override;
    // Whether the folder keeps placeholder files for what is not downloaded
    // (its strategy says).
    bool UsesPlaceholders() const override { return host_->UsesPlaceholders(); }
    bool CanRename() const override;
    bool DownloadsInPlace() const override;
    // The request's flags with the final-path bit (fix_conflicting_paths),
    // the ACL bit (ACL sync on) and its file-identifier bit only where the
    // folder uses file identifiers.
    uint32_t GetPathFixFlags(int32_t flags) const override;
    int32_t GetPosixAclMode() const override;
    bool GetFSWriteTimes() const override;
    bool UsesFileIDs() const override;
    bool CanFindPathByFileID() const override;

private:
    std::unique_ptr<Host> host_;
    const std::shared_ptr<TransferSettings> settings_;
    FolderPatternLists& lists_;
    const FSProbesController& probes_;
    const FolderAttributes& attributes_;
    const std::shared_ptr<GeneralSettings> general_;
    bool selective_ = false;
    bool archive_ = false;
    bool continuous_file_transfer_ = true;
    uint32_t carried_entries_ = 0;
    bool iterative_file_transfer_ = false;
};
