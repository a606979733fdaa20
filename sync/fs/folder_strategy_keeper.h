// The folder's access-mode strategy, and the folder as that strategy sees
// it. The keeper makes the strategy (with a fresh trash folder, or the one
// the saved state describes), replaces it when the folder's access changes,
// tells it when the folder is removed, and answers what the strategy asks of
// its folder (StrategyController): what the folder is, its trash and
// listener, and the tree and job operations the strategy's decisions come
// down to. The strategy holds a plain pointer to the keeper, which outlives
// it; the keeper lives as long as its folder's files controller. The keeper
// also carries out the folder's changes of strategy: a change that must wait
// for running jobs is checked again on a timer of the core message thread,
// so that a long wait never keeps the thread busy; selective-sync and
// overwrite-mode switches are queued as the folder's messages and applied at
// their turn.
//
// What the keeper needs of its folder comes through Host; the trees, the
// paths, the pattern lists and the upkeep are the folder's owned objects it
// is handed.
//
// Threads: core message thread (or under the core lock), like the strategy.
// Whether the strategy uses placeholders and the naming mode from any thread
// (atomics): the entry jobs read them on the disk threads while the core
// thread may change the strategy.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "sync/fs/folder_job_roles.h"
#include "sync/fs/strategy/strategy_controller.h"
#include "sync/util/files/path_vector.h"

class BaseEntryMessage;
class BencodedDict;
class DiskIO;
class DownloadRequests;
class FilesControllerJob;
class FilesControllerListener;
class FilesControllerStrategy;
class FolderEntryTrees;
class FolderPaths;
class FolderPatternLists;
class FolderUpkeep;
struct GeneralSettings;
class StringSerializable;
class ThreadTimer;
class ZuveZoruzedOruruv;

class FolderStrategyKeeper final : public StrategyController, public StrategyModeSwitch {
public:
    // What the keeper asks of its folder: the answers and operations whose
    // bodies are the folder's own.
    class Host {
    public:
        virtual ~Host() = default;
        virtual const StringSerializable& GetLogKey() const = 0;
        // Null before the folder has a key: no strategy is made then.
        virtual std::shared_ptr<FolderKey> GetKey() const = 0;
        virtual std::shared_ptr<TransferSettings> GetSettings() const = 0;
        virtual std::shared_ptr<EntryTorrents> GetEntryTorrents() const = 0;
        virtual bool IsSelective() const = 0;
        virtual bool IsArchive() const = 0;
        virtual bool IsVirtual() const = 0;
        virtual bool IsMobileBackup() const = 0;
        virtual bool IsContinuousTransfer() const = 0;
        virtual std::string GetRootPath() const = 0;
        virtual std::string GetPrefsFolderPath() const = 0;
        virtual int32_t GetMTimeResolution() const = 0;
        virtual int32_t GetPosixAclMode() const = 0;
        // The fix flags a path is read with (the store's and the settings').
        virtual uint32_t GetPathFixFlags(int32_t flags) const = 0;
        virtual std::shared_ptr<FolderRoot> GetFolderRoot() const = 0;
        virtual std::shared_ptr<SyncTrashFolder> GetTrashFolder() const = 0;
        virtual void SetTrashFolder(std::shared_ptr<SyncTrashFolder> trash) = 0;
        virtual FilesControllerListener& GetListener() = 0;
        virtual DownloadRequests& GetDownloadRequests() = 0;
        virtual void SetOverwriteChanges(bool on) = 0;
        virtual void RequestRescan() = 0;
        // The tree and the disk as the folder changes them.
        virtual void EraseFileID(SyncFileEntry* entry) = 0;
        virtual void AssignFileID(SyncFileEntry* entry, const SyncFileInfo::FileID& id) = 0;
        virtual SyncFileEntry* AddEntry(const SyncFileEntry& entry) = 0;
        virtual void MarkChanged() = 0;
        virtual bool CompareWithDisk(SyncFileEntry* entry, const SyncFileInfo& info) = 0;
        virtual SyncFileEntry* ProcessRename(const std::string& old_path,
                                             const std::string& new_path,
                                             const FSEventOptions* event) = 0;
        virtual void SetFSError(SyncFileEntry* entry, uint32_t bits, bool on) = 0;
        virtual void NotifyEntryChanged(SyncFileEntry* entry) = 0;
        virtual void QueueFixFSError(SyncFileEntry* entry) = 0;
        virtual bool QueueRemovePathJob(SyncFileEntry* entry, bool from_all_devices) = 0;
        // The folder's entry queue: the job or message at its turn, or the
        // job set up at once and watched for being stuck.
        virtual void QueueJob(std::unique_ptr<FilesControllerJob> job) = 0;
        virtual void QueueMessage(std::unique_ptr<BaseEntryMessage> message) = 0;
        virtual void SetupJob(std::unique_ptr<FilesControllerJob> job) = 0;
        // The scan of a folder of the local-only tree into that tree.
        virtual std::unique_ptr<FilesControllerJob> MakeLocalOnlyScanJob(
            SyncFileEntry& folder, SyncFileEntryTree& tree) = 0;
        // The disk I/O is null and the drive -1 while the folder has none.
        virtual std::shared_ptr<DiskIO> GetDiskIO() const = 0;
        virtual int64_t GetFolderDriveId() const = 0;
        // What a change of strategy waits for: no entry job runs or is set
        // up at once, no file is being indexed, and the folder has started.
        virtual bool IsReadyForStrategyChange() const = 0;
        virtual int32_t GetRunningJobCount() const = 0;
        virtual bool IsStopping() const = 0;
        virtual bool IsControllerThread() const = 0;
        // Null without one: a change that waits is then not checked again.
        virtual std::shared_ptr<ZuveZoruzedOruruv> GetMessageThread() const = 0;
        // `call`, run only while the folder lives and holding it alive
        // meanwhile.
        virtual std::function<void()> WhileFolderLives(std::function<void()> call) = 0;
        virtual void SetSelective(bool on) = 0;
    };

    // `general` is the general settings of the folder's core (null: the
    // process's).
    FolderStrategyKeeper(std::unique_ptr<Host> host, FolderEntryTrees& trees, FolderPaths& paths,
                         FolderPatternLists& lists, FolderUpkeep& upkeep,
                         std::shared_ptr<GeneralSettings> general);
    ~FolderStrategyKeeper() override;
    FolderStrategyKeeper(const FolderStrategyKeeper&) = delete;
    FolderStrategyKeeper& operator=(const FolderStrategyKeeper&) = delete;

    // ---- the strategy's life ----
    // Null before the first Install, or when none could be made.
    const std::shared_ptr<FilesControllerStrategy>& Get() const { return strategy_; }
    // Makes the strategy and, with it, the trash folder: a fresh one, or the
    // one the saved state describes.
    void Install(const BencodedDict* state);
    // The access-mode strategy for the folder as it is now; null without a
    // key or a tree.
    std::shared_ptr<FilesControllerStrategy> Create();
    // Replaces the strategy by a new one; false when none was made.
    bool Replace();
    // Selective sync was switched: a new strategy takes over at once and is
    // told so; false (the strategy unchanged) when none was made.
    bool ReplaceForSelectiveMode();
    // The strategy becomes the folder's (null: none).
    void Adopt(std::shared_ptr<FilesControllerStrategy> strategy);
    // Tells the strategy that the folder was removed.
    void NotifyFolderRemoved();
    // Whether the folder keeps placeholder files for what is not downloaded
    // (its strategy says). Any thread.
    bool UsesPlaceholders() const { return uses_placeholders_.load(); }
    // Kept until the folder's ignore list is in place, which reads it.
    bool IsPlaceholdersFeedEnabled() const { return placeholders_feed_; }
    // The count of invalidated files the strategy recreated under the path;
    // 0 when the path is not in the tree.
    uint32_t RestoreInvalidatedFiles(const PathVector& path);

    // ---- changes of strategy ----
    bool IsReadyForChange() const { return host_->IsReadyForStrategyChange(); }
    // Changes the strategy now when the folder is ready for it on the core
    // message thread, else checks again there until it is or stops.
    void MaybeQueueChange();
    // Replace, refused (with a soft assertion) while entry jobs run.
    bool Change();
    // Queues the switch of selective sync; `completion` runs once the new
    // strategy is in place, and never when the folder already has that
    // mode.
    void ChangeSelectiveMode(uint8_t mode, bool flag, std::function<void()> completion);
    // The switch at its turn. Unlike other changes of strategy it does not
    // wait for running jobs.
    void SwitchSelectiveMode(uint8_t mode, bool flag,
                             const std::function<void()>& completion) override;
    // The overwrite mode the folder's setting asks for, queued and applied
    // at its turn; dropped when the strategy cannot change it.
    void QueueOverwriteMode(bool on);
    void ApplyOverwriteMode(bool on) override;

    // ---- StrategyController ----
    SyncFileEntryTree& GetFolderTree() override;
    std::shared_ptr<FolderKey> GetSharedFolderKey() const override { return host_->GetKey(); }
    std::shared_ptr<TransferSettings> GetSettings() const override { return host_->GetSettings(); }
    std::shared_ptr<EntryTorrents> GetEntryTorrents() const override {
        return host_->GetEntryTorrents();
    }
    bool IsSelective() const override { return host_->IsSelective(); }
    bool IsArchive() const override { return host_->IsArchive(); }
    bool IsVirtual() const override { return host_->IsVirtual(); }
    bool IsMobileBackup() const override { return host_->IsMobileBackup(); }
    uint32_t GetNamingMode() const override { return static_cast<uint32_t>(naming_mode_.load()); }
    void SetNamingMode(uint32_t mode) override { naming_mode_.store(static_cast<int32_t>(mode)); }
    std::string GetRootPath() const override { return host_->GetRootPath(); }
    std::string GetPrefsFolderPath() const override { return host_->GetPrefsFolderPath(); }
    int32_t GetMTimeResolution() const override { return host_->GetMTimeResolution(); }
    std::shared_ptr<GeneralSettings> GetGeneralSettings() const override { return general_; }
    std::shared_ptr<SyncTrashFolder> GetTrashFolder() const override {
        return host_->GetTrashFolder();
    }
    void SetTrashFolder(std::shared_ptr<SyncTrashFolder> trash) override {
        host_->SetTrashFolder(std::move(trash));
    }
    void EnablePlaceholdersFeed(bool on) override;
    void NotifyEntryAboutToChange(SyncFileEntry* entry) override;
    void NotifyEntryAdded(SyncFileEntry* entry) override;
    void NotifyEntryUpdated(SyncFileEntry* entry) override;
    void NotifyEntryRemoved(SyncFileEntry* entry) override;
    void NotifyPieceCountChanged(SyncFileEntry* entry) override;
    void EraseFileID(SyncFileEntry* entry) override { host_->EraseFileID(entry); }
    void ForgetFileID(const SyncFileInfo::FileID& id) override;
    void AssignFileID(SyncFileEntry* entry, const SyncFileInfo::FileID& id) override {
        host_->AssignFileID(entry, id);
    }
    SyncFileEntry* AddEntry(const SyncFileEntry& entry) override { return host_->AddEntry(entry); }
    void SyncEncryptedEntry(SyncFileEntry* entry) override;
    SyncFileEntry* LookupEntry(const std::string& path) const override;
    std::string ToLocalPathText(const std::string& path) const override;
    void MarkChanged() override { host_->MarkChanged(); }
    bool CompareWithDisk(SyncFileEntry* entry, const SyncFileInfo& info) override {
        return host_->CompareWithDisk(entry, info);
    }
    SyncFileEntry* ProcessRename(const std::string& old_path, const std::string& new_path,
                                 const FSEventOptions* event) override {
        return host_->ProcessRename(old_path, new_path, event);
    }
    void SetFSError(SyncFileEntry* entry, uint32_t bits, bool on) override {
        host_->SetFSError(entry, bits, on);
    }
    void NotifyEntryChanged(SyncFileEntry* entry) override { host_->NotifyEntryChanged(entry); }
    void QueueFixFSError(SyncFileEntry* entry) override { host_->QueueFixFSError(entry); }
    bool QueueFixFSErrorJob(SyncFileEntry* entry, bool drop_download_data) override;
    bool QueueRemovePathJob(SyncFileEntry* entry, bool from_all_devices) override {
        return host_->QueueRemovePathJob(entry, from_all_devices);
    }
    void PostEntryMessage(std::unique_ptr<BaseEntryMessage> message) override;
    void QueueMovePlaceholderToTrash(const std::string& path) override;
    bool MoveFileInFolder(const std::string& from, const std::string& to) override;
    void NotifyLocalCopyRemoved(SyncFileEntry* entry) override;
    void NotifyFileWantsDownload(SyncFileEntry* entry) override;
    std::shared_ptr<FolderRoot> GetFolderRoot() const override { return host_->GetFolderRoot(); }
    std::string MakeConflictName(const std::string& name, int32_t counter,
                                 bool limit) const override;
    void QueueStrategyMessage(std::unique_ptr<BaseEntryMessage> message, bool as_job) override;
    bool RunOnFolderDrive(std::function<void()> work) override;
    SyncFileEntryTree* GetLocalOnlyTree() override;
    bool IsContinuousTransfer() const override { return host_->IsContinuousTransfer(); }
    void SetOverwriteChanges(bool on) override { host_->SetOverwriteChanges(on); }
    uint32_t GetInvalidatedCount() const override { return invalidated_count_; }
    void SetInvalidatedCount(uint32_t count) override;
    void NotifyEntryNoLongerInvalidated(SyncFileEntry* entry) override;
    void NotifyFilesWantDownload() override;
    void RequestRescan() override { host_->RequestRescan(); }
    int32_t GetPosixAclMode() const override { return host_->GetPosixAclMode(); }
    std::shared_ptr<SyncFileInfo> ReadEntryInfo(const SyncFileEntry& entry) override;
    bool QueueRemoveUnknownPath(const std::string& path, int32_t entry_type) override;
    bool QueueLocalOnlyFolderScan(SyncFileEntry* folder) override;

private:
    // One check of a change of strategy that waits for the folder.
    void CheckChange();
    // Arms the next check; a chain already waiting is moved, not doubled.
    void RetryChangeLater();

    std::unique_ptr<Host> host_;
    FolderEntryTrees& trees_;
    FolderPaths& paths_;
    FolderPatternLists& lists_;
    FolderUpkeep& upkeep_;
    const std::shared_ptr<GeneralSettings> general_;
    std::shared_ptr<FilesControllerStrategy> strategy_;
    // What the strategy answers, for the entry jobs on the disk threads: the
    // core thread may replace the strategy while they run.
    std::atomic<bool> uses_placeholders_{false};
    // Set with the strategy on the core thread, read by the entry jobs on
    // the disk threads.
    std::atomic<int32_t> naming_mode_{0};
    bool placeholders_feed_ = false;
    // Invalidated entries selected for download (a folder that may only
    // receive keeps local edits as invalidated entries).
    uint32_t invalidated_count_ = 0;
    // Held while a change of strategy waits; letting go cancels the retry.
    std::shared_ptr<ThreadTimer> retry_;
};
