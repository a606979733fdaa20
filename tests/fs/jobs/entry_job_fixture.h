// A files controller in small for the entry-job tests and the queue
// benchmark: a controller thread that runs posted calls and drains the
// completion queues of a worker pool and the disk pools, as the core message
// thread does, and a controller that owns an EntryJobQueue and answers the
// rest from fields the test sets.
#pragma once

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "sync/core/folder_key.h"
#include "sync/core/peer_id.h"
#include "sync/core/run_context.h"
#include "sync/core/sync_secret.h"
#include "sync/core/transfer_settings.h"
#include "sync/core/work/job_activity_monitor.h"
#include "sync/core/work/worker_pool.h"
#include "sync/fs/disk_io.h"
#include "sync/fs/download_requests.h"
#include "sync/fs/file_transfers.h"
#include "sync/fs/files_controller_listener.h"
#include "sync/fs/folder_scan_result.h"
#include "sync/fs/jobs/entry_job.h"
#include "sync/fs/jobs/entry_job_controller.h"
#include "sync/fs/jobs/entry_job_queue.h"
#include "sync/fs/jobs/new_entry_job.h"
#include "sync/fs/scan_history.h"
#include "sync/fs/sync_file_entry.h"
#include "sync/fs/tree/sync_file_entry_tree.h"
#include "sync/util/files/folder_root.h"
#include "sync/util/files/sync_file_info.h"
#include "sync/util/string_serializable.h"
#include "tests/fs/recording_entry_torrents.h"
#include "tests/fs/scoped_event_ids.h"
#include "tests/mocks/files_controller_listener_stub.h"

namespace jobtest {

inline void WriteText(const std::string& path, const std::string& text) {
    std::ofstream(path) << text;
}

inline std::string ReadText(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace jobtest

class JobTestCore {
public:
    // `workers` threads in the worker pool.
    explicit JobTestCore(int32_t workers) {
        pool_ = std::make_shared<WorkerPool>(workers);
        disk_ = std::make_shared<DiskIO>(std::weak_ptr<RunContext>{});
        pool_queue_ = pool_->RegisterCompletionQueue([this] { Poke(); });
        pool_->SetDefaultCompletionQueue(static_cast<int32_t>(pool_queue_));
        disk_queue_ = disk_->RegisterCompletionQueue([this] { Poke(); });
        // The folder's drive: the pools refuse a job for a drive they hold no pool for.
        drive_ = disk_->AddVirtualDrive(1);
        thread_ = std::thread([this] { Loop(); });
    }
    ~JobTestCore() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
        }
        woke_.notify_all();
        thread_.join();
        disk_->Stop();
        pool_->Stop();
        pool_->UnregisterCompletionQueue(pool_queue_);
        disk_->UnregisterCompletionQueue(disk_queue_);
        posted_.clear();
    }
    JobTestCore(const JobTestCore&) = delete;
    JobTestCore& operator=(const JobTestCore&) = delete;

    bool Post(std::function<void()> call) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stop_) return false;
        posted_.push_back(std::move(call));
        // The thread itself looks at its queue again before it waits.
        if (!IsCurrent()) woke_.notify_all();
        return true;
    }
    // Runs the call on the controller thread and waits for it.
    void RunOnThread(const std::function<void()>& call) {
        std::promise<void> done;
        Post([&] {
            call();
            done.set_value();
        });
        done.get_future().wait();
    }
    bool IsCurrent() const { return std::this_thread::get_id() == thread_.get_id(); }
    // CPU time the controller thread used so far.
    std::chrono::nanoseconds GetThreadTime() {
        std::chrono::nanoseconds time{0};
        RunOnThread([&time] {
            timespec now{};
            clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
            time = std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
        });
        return time;
    }

    std::shared_ptr<EntryJobServices> MakeServices() const {
        auto services = std::make_shared<EntryJobServices>();
        services->disk_io = disk_;
        services->worker_pool = pool_;
        services->disk_completion_queue = static_cast<int32_t>(disk_queue_);
        return services;
    }
    // A run context whose pools are these, for the hashing services.
    std::shared_ptr<RunContext> MakeRunContext() const {
        auto context = std::make_shared<RunContext>();
        context->worker_pool = pool_;
        context->disk_io = disk_;
        return context;
    }
    const std::shared_ptr<WorkerPool>& Pool() const { return pool_; }
    const std::shared_ptr<DiskIO>& Disk() const { return disk_; }
    int64_t Drive() const { return drive_; }

private:
    void Poke() {
        std::lock_guard<std::mutex> lock(mutex_);
        if (poked_) return;
        poked_ = true;
        woke_.notify_all();
    }
    void Loop() {
        std::vector<std::function<void()>> calls;
        std::unique_lock<std::mutex> lock(mutex_);
        while (!stop_) {
            woke_.wait_for(lock, std::chrono::milliseconds(50),
                           [this] { return poked_ || stop_ || !posted_.empty(); });
            poked_ = false;
            calls.swap(posted_);
            lock.unlock();
            pool_->ProcessCompleted(pool_queue_);
            disk_->ProcessCompleted(disk_queue_);
            for (auto& call : calls) call();
            calls.clear();
            lock.lock();
        }
    }

    std::shared_ptr<WorkerPool> pool_;
    std::shared_ptr<DiskIO> disk_;
    uint32_t pool_queue_ = 0, disk_queue_ = 0;
    int64_t drive_ = -1;
    std::mutex mutex_;
    std::condition_variable woke_;
    std::vector<std::function<void()>> posted_;
    bool poked_ = false, stop_ = false;
    std::thread thread_;
};

class FakeEntryJobController : public EntryJobController {
public:
    class LogKey : public StringSerializable {
    public:
        std::string ToTString() const override { return "TESTKEY"; }
    };

    explicit FakeEntryJobController(JobTestCore& core)
        : core_(core), services_(core.MakeServices()), queue_(*this) {
        drive_id = core.Drive();
    }

    EntryJobQueue& GetJobQueue() override { return queue_; }
    const StringSerializable& GetLogKey() const override { return log_key_; }
    bool IsControllerThread() const override { return core_.IsCurrent(); }
    bool PostToControllerThread(std::function<void()> call) override {
        return core_.Post(std::move(call));
    }
    bool IsShuttingDown() const override { return shutting_down.load(); }
    std::shared_ptr<EntryJobServices> GetServices() const override { return services_; }
    std::shared_ptr<JobActivityMonitor> GetActivityMonitor() const override { return monitor; }
    int64_t GetFolderDriveId() const override { return drive_id; }
    int32_t GetDiskWorkerPoolSize() const override { return disk_worker_pool_size.load(); }

    SyncFileEntry* FindEntryByPathVector(const PathVector& components) const override {
        if (!tree) return nullptr;
        SyncNode* node = tree->Find(components.ToString());
        return node ? node->GetEntry() : nullptr;
    }
    SyncFileEntry* FindEntryByDiskPath(const PathVector& components) const override {
        return FindEntryByPathVector(components);
    }
    PathVector ParseLocalPath(const std::string& text) const override {
        return PathVector(text, '/');
    }
    const FolderKey* GetFolderKey() const override { return key.get(); }
    void OnFileEntryJobCountChanged(int delta) override { file_entry_jobs += delta; }
    void OnIndexingJobCountChanged(int delta) override { indexing_jobs += delta; }
    std::string ResolvePathName(const SyncFileEntry& entry, int32_t* fs_error) override {
        if (fs_error) *fs_error = 0;
        return resolve ? resolve(entry) : entry.GetName();
    }
    void MarkChanged() override { ++changes; }
    std::shared_ptr<FolderRoot> GetFolderRoot() const override { return root; }
    std::shared_ptr<SyncTrashFolder> GetTrashFolder() const override { return trash; }
    std::string GetPrefsFolderPath() const override { return prefs_path; }
    // As the folder compares (size and modification time against the
    // record), unless a test decides.
    bool CompareWithDisk(SyncFileEntry* entry, const SyncFileInfo& info) override {
        if (changed_on_disk) return changed_on_disk(*entry, info);
        const SyncFileEntry::PVInfo& stored = entry->GetPVInfo();
        if (stored.type == 0) return true;
        return !stored.Matches(SyncFileEntry::PVInfo(info, 0), 0, 0, 0);
    }
    bool AcceptScannedPath(const SyncFileInfo& info) const override {
        return indexable.load() && (!accept || accept(info));
    }
    // Set by hand, or as the folder decides it: overwrite_changes on while
    // the key may not write.
    bool IsOverwriteMode() const override {
        return overwrite.load() ||
               (settings && settings->Get<bool>(TS_overwrite_changes) && key && !key->CanWrite());
    }
    int64_t GetMaxVersioningSize() const override { return max_versioning_size.load(); }
    bool SyncsStreams() const override { return streams_on_disk.load(); }
    bool UsesPlaceholders() const override { return placeholders.load(); }
    void SetFSErrorFromCode(SyncFileEntry* entry, int32_t code, bool clear) override {
        fs_error_codes.push_back(code);
        const uint32_t bits = SyncFileEntry::ErrorToFSErrorType(code, 0);
        if (bits != 0 || clear) SetFSError(entry, bits != 0 ? bits : 3, bits != 0);
    }
    void QueueFixFSError(SyncFileEntry*) override { ++fix_fs_errors; }
    // Only records the folder, unless the test allows making folders again.
    bool RemakeFolder(SyncFileEntry* entry) override {
        if (!remakes_folders) return false;
        remade.push_back(entry->GetPath());
        entry->SetType(kEntryFolder);
        entry->SetState(SyncFileEntry::kStateCreated);
        return true;
    }
    void ReapplyWhenRemoteWorkEnds(SyncFileEntry* folder) override {
        reapplied.push_back(folder->GetPath());
    }
    void OnPostDownloadFinished(SyncFileEntry*, bool succeeded) override {
        finished.push_back(succeeded);
    }
    // Records what was checked; marks the entry when the test's rule says so.
    bool CheckPathConflict(SyncFileEntry* entry, const SyncFileInfo& info) override {
        conflict_checks.push_back(ConflictCheck{entry->GetPath(), info.GetPath()});
        return path_conflict && path_conflict(*entry, info);
    }
    std::shared_ptr<TransferSettings> GetSettings() const override { return settings; }
    bool IsSelective() const override { return selective; }
    bool IsArchive() const override { return archive; }
    int32_t GetMTimeResolution() const override { return mtime_resolution; }
    int32_t GetExactTimestampsMode() const override { return exact_mtime_mode; }
    int32_t GetExactCTimeMode() const override { return exact_ctime_mode; }
    // Below the root when the path lies there, with the final path kept.
    SyncFileInfo GetFileInfo(const std::string& path, uint32_t flags) const override {
        const std::string prefix = root ? root->GetPath() + "/" : std::string();
        if (root && path.compare(0, prefix.size(), prefix) == 0) {
            return SyncFileInfo::CreateBeneath(root, path.substr(prefix.size()), path,
                                               flags | SyncFileInfo::kStoreFinalPath);
        }
        return SyncFileInfo::Create(path, flags | SyncFileInfo::kStoreFinalPath);
    }
    int32_t GetFolderError(bool) const override { return folder_error.load(); }
    bool AppliesUnselected() const override { return selective; }
    bool IsFlatFileSystem() const override { return flat; }
    bool CreatesUnselectedEntries() const override { return true; }
    // With `keeps_selection`, the peer's entry arrives unselected; counts.
    bool ApplyRemoteSelection(SyncFileEntry*, SyncFileEntry& remote) override {
        if (!keeps_selection) return false;
        ++remote_selections;
        remote.SetSelectedForDownload(false);
        return true;
    }
    // Answers `prepare_target`; counts the questions.
    bool PrepareTargetPath(SyncFileEntry*) override {
        ++prepare_target_calls;
        return prepare_target;
    }
    SyncFileEntry* AddEntry(const SyncFileEntry& entry) override {
        return tree ? tree->Insert(entry) : nullptr;
    }
    void EraseFileID(SyncFileEntry* entry) override { entry->ResetFileID(); }
    void AssignFileID(SyncFileEntry* entry, const SyncFileInfo::FileID& id) override {
        entry->SetFileID(id);
    }
    // Moves the file into `trash_path` under its own name (numbered when taken),
    // or deletes it with the trash off.
    bool ArchiveFile(const std::string& relative, const ByteVector&, int64_t) override {
        if (!root) return false;
        if (trash_path.empty()) return root->RemoveFile(relative) == 0;
        const std::string name = relative.substr(relative.rfind('/') + 1);
        std::string to = trash_path + "/" + name;
        for (int i = 1; access(to.c_str(), F_OK) == 0; ++i) {
            to = trash_path + "/" + std::to_string(i) + "." + name;
        }
        std::string leaf;
        const int parent = root->OpenParent(relative, &leaf);
        if (parent < 0) return false;
        const int moved = RenameWithoutReplacingAt(parent, leaf.c_str(), AT_FDCWD, to.c_str());
        close(parent);
        if (moved == 0) ++trashed;
        return moved == 0;
    }
    void ScheduleFixFSErrors(const std::string& reason) override {
        std::lock_guard<std::mutex> lock(mutex_);
        fix_reasons_.push_back(reason);
    }
    void RescanEntry(const SyncFileEntry& entry) override {
        std::lock_guard<std::mutex> lock(mutex_);
        rescans_.push_back(entry.GetFullPath());
    }
    FilesControllerListener& GetListener() override { return *listener; }
    DownloadRequests& GetDownloadRequests() override { return *downloads; }
    FileTransfers& GetFileTransfers() const override { return *transfers; }
    std::shared_ptr<EntryTorrents> GetEntryTorrents() const override { return torrents; }
    void RefuseRemoteEntry(const SyncFileEntry& remote, const char* why) override {
        refused.push_back(remote.GetPath() + ": " + why);
    }
    bool IsRemoteEntryIgnored(const SyncFileEntry* local, const SyncFileEntry& remote) override {
        if (local && local->HasFlag(SyncFileEntry::kIgnored)) return true;
        return ignored && ignored(remote.GetPath());
    }
    void RefreshAvailability(SyncFileEntry& entry, const PeerID&, uint32_t have) override {
        availability_refreshes.emplace_back(entry.GetPath(), have);
    }
    void NotifyGotRemoteEntry(SyncFileEntry* entry) override {
        got_remote.push_back(entry->GetPath());
    }
    bool IsOwnerHashForced(const SyncFileEntry& entry) const override {
        return owner_hash_forced && entry.GetType() == kEntryFile && entry.GetSize() > 0 &&
               entry.GetFileHash().IsEmpty();
    }
    bool IsIterativeTransfer() const override { return iterative; }
    bool IsInitialPeriodic() const override { return initial_periodic; }
    SyncFileEntryTree* GetLocalFilesTree() const override { return local_tree.get(); }
    bool CanRename() const override { return can_rename; }
    bool DownloadsInPlace() const override { return in_place; }
    // Records the call; `conflict_name`, when set, names the entry on disk.
    void SetConflictName(SyncFileEntry& entry, const SyncFileEntryRef&) override {
        std::lock_guard<std::mutex> lock(mutex_);
        conflict_names.push_back(entry.GetPath());
        if (!conflict_name) return;
        const std::string name = conflict_name(entry);
        if (!name.empty()) entry.SetNameOnDisk(name);
    }
    std::vector<std::string> ConflictNames() {
        std::lock_guard<std::mutex> lock(mutex_);
        return conflict_names;
    }
    std::vector<std::string> FixReasons() {
        std::lock_guard<std::mutex> lock(mutex_);
        return fix_reasons_;
    }
    std::vector<std::string> Rescans() {
        std::lock_guard<std::mutex> lock(mutex_);
        return rescans_;
    }
    uint32_t GetTransferFilesLimit() const override { return files_limit; }
    bool IsFilesLimitReached() const override {
        return files_limit > 0 && tree && tree->GetNodeCount() >= files_limit;
    }
    void PostponeJob(std::unique_ptr<FilesControllerJob> job) override {
        std::lock_guard<std::mutex> lock(mutex);
        postponed.push_back(std::move(job));
    }
    uint32_t GetPathFixFlags(int32_t) const override { return 0; }
    bool IsPathIgnored(const std::string& path) const override { return ignored && ignored(path); }
    bool IsAclSyncActive() const override { return acl_sync; }
    bool ResumeSyncedFilesQuery(const SyncFileInfo& info) override {
        return synced && synced(info);
    }
    void MarkSynced(SyncFileEntry& folder) override {
        std::lock_guard<std::mutex> lock(mutex);
        marked_synced.push_back(folder.GetPath());
    }
    void ProcessStreams(SyncFileEntry& entry, const SyncFileInfo& info,
                        const ScanRequest&) override {
        std::lock_guard<std::mutex> lock(mutex);
        streams_processed.push_back(
            {entry.GetPath(), static_cast<size_t>(info.GetStreamNames().size())});
    }

    std::shared_ptr<FolderKey> GetSharedFolderKey() const override { return key; }
    std::string GetRootPath() const override { return root_path; }
    std::shared_ptr<TorrentHashController> GetHashController() const override {
        return hash_controller;
    }
    std::shared_ptr<SyncDb> GetFolderDb() const override { return db; }
    bool IsLazyIndexingEnabled() const override { return lazy_indexing; }
    bool IsFolderReadOnly() const override { return read_only; }
    SyncFileEntry* FindParentEntry(const FSPathContext& context) const override {
        if (context.components.size() <= 1) return nullptr;
        PathVector folder(context.components);
        folder.pop_back();
        return FindEntryByPathVector(folder);
    }
    int32_t GetPosixAclMode() const override { return acl_mode; }
    bool GetFSWriteTimes() const override { return false; }
    bool IsPeriodicRescanEnabled() const override { return periodic_rescan; }
    bool KeepsFailedNewEntries() const override { return keep_failed_entries; }
    void SetFSError(SyncFileEntry* entry, uint32_t bits, bool on) override {
        const uint32_t old = entry->GetFSErrorType();
        entry->SetFSErrorType(on ? old | bits : old & ~bits);
        fs_error_calls.push_back(FSErrorCall{entry->GetPath(), bits, on});
    }
    void NotifyEntryChanged(SyncFileEntry* entry) override { changed_entries.push_back(entry); }
    void ProcessNewEntry(const NewEntryRecord& record) override {
        new_entries.push_back(record.entry);
    }
    void ScanPath(const std::string& path, uint32_t) override { scanned_paths.push_back(path); }
    void HandleFSEvent(const std::string& path, bool, bool, bool, bool,
                       const ScanRequest&) override {
        fs_events.push_back(path);
    }
    void ReportOperationFailed(const std::string& path, int32_t error,
                               const std::string& text) override {
        failures.push_back(Failure{path, error, text});
    }
    // The event-check job's calls, recorded; the pre-check answers
    // `accept_events`.
    bool ProcessFSEventForPath(const FSPathContext& context, const ScanRequest&,
                               bool self_repost) override {
        pre_checks.push_back(PreCheck{context.path, self_repost});
        return accept_events;
    }
    void ProcessFSEvent(FSPathContext& context, const std::shared_ptr<SyncFileInfo>& second,
                        bool track_renames, const ScanRequest&) override {
        decisions.push_back(Decision{context.path, context.info ? context.info->GetError() : -1,
                                     second && second->HasPath() ? second->GetPath() : "",
                                     track_renames});
    }
    bool UsesFileIDs() const override { return file_ids; }
    bool CanFindPathByFileID() const override { return false; }
    void ReportEventToScanner(const std::string& path, bool handled) override {
        scanner_reports.emplace_back(path, handled);
    }
    bool IsDriveAvailable() override { return drive_available.load(); }
    std::unique_ptr<FSPathContext> MakeEventContext(
        const std::shared_ptr<SyncFileInfo>& info) const override {
        const std::string& path = info->GetPath();
        const std::string relative =
            path.size() > root_path.size() ? path.substr(root_path.size() + 1) : std::string();
        auto context = std::make_unique<FSPathContext>(path, ParseLocalPath(relative));
        context->info = info;
        context->entry = FindEntryByDiskPath(context->components);
        return context;
    }
    void QueueVerifyRename(const FSPathContext& context, const std::string& second_path,
                           const SyncFileInfo::FileID& id, const ScanRequest&) override {
        verify_renames.push_back(VerifyRename{context.path, second_path, id});
    }
    struct PreCheck {
        std::string path;
        bool self_repost;
    };
    struct Decision {
        std::string path;
        // -1: no information.
        int error;
        std::string second;
        bool track_renames;
        bool operator==(const Decision&) const = default;
    };
    struct VerifyRename {
        std::string path;
        std::string second;
        SyncFileInfo::FileID id;
    };
    bool accept_events = true;
    bool file_ids = true;
    std::atomic<bool> drive_available{true};
    std::vector<PreCheck> pre_checks;
    std::vector<Decision> decisions;
    std::vector<std::pair<std::string, bool>> scanner_reports;
    std::vector<VerifyRename> verify_renames;

    // What the scanning jobs hand back, in order (on the controller thread).
    struct ScannedPath {
        std::string tree_path;
        SyncFileEntry* folder;
        SyncFileEntry* entry;
        std::shared_ptr<SyncFileInfo> info;
        FSEventOptions options;
    };
    void ProcessScannedPath(const std::string& tree_path, SyncFileEntry* folder,
                            SyncFileEntry* entry, std::shared_ptr<SyncFileInfo> info,
                            const FSEventOptions& options) override {
        scanned.push_back(ScannedPath{tree_path, folder, entry, std::move(info), options});
    }
    void ProcessScannedEntry(SyncFileEntry* folder, const FolderScanResult& result) override {
        scan_results.emplace_back(folder, result);
    }
    void QueueFolderScan(const std::string& path, const ScanRequest& request) override {
        folder_scans.emplace_back(path, request);
    }
    std::shared_ptr<SyncedFilesDB> GetSyncedFilesDb() const override { return synced_db; }
    void OnSyncedFilesScanned() override { ++synced_files_scans; }
    void OnEntryRemovedFromDevice(SyncFileEntry* entry, bool mark_removed) override {
        removed_from_device.push_back({entry->GetPath(), mark_removed});
    }
    bool DeleteEntrySideFiles(const SyncFileEntry& entry) override {
        std::lock_guard<std::mutex> lock(mutex);
        side_files_deleted.push_back(entry.GetPath());
        return true;
    }
    SyncFileEntry* ProcessRename(const std::string& old_path, const std::string& new_path,
                                 const FSEventOptions*) override {
        renames.push_back({old_path, new_path});
        return rename ? rename(old_path, new_path) : nullptr;
    }
    void ProcessVerifiedScanResult(SyncFileEntry* folder, const FolderScanResult& result) override {
        verified_results.push_back({folder ? folder->GetPath() : std::string(), result});
    }
    void ProcessVerifiedRename(const std::string& source, const SyncFileInfo& destination,
                               const ScanRequest&) override {
        verified_renames.push_back({source, destination.GetPath()});
    }

    SyncFileEntryTree* GetTree() const override { return tree.get(); }
    void RemoveEntryNode(SyncFileEntry* entry) override {
        removed_nodes.push_back(entry->GetPath());
        tree->RemoveNode(entry->GetNode());
    }
    void OnLocalCopyCleaned(SyncFileEntry* entry) override {
        entry->SetSelectedForDownload(false);
        cleaned_entries.push_back(entry->GetPath());
    }

    JobTestCore& Core() { return core_; }
    // The folder at `path` with a new key, an empty tree and its root held.
    void OpenFolder(const HashProvider* hashes, const std::string& path) {
        key = FolderKey::CreateFromSecret(SyncSecret::GenerateA());
        if (key) key->SetPeerId(PeerID::Generate());
        MakeTree(hashes, path);
        root = FolderRoot::Open(path);
    }
    // Waits until no job of the queue waits or runs (a job queued by another
    // one's Complete keeps it busy); false after the limit.
    bool WaitIdle(std::chrono::seconds limit = std::chrono::seconds(20)) {
        const auto until = std::chrono::steady_clock::now() + limit;
        for (;;) {
            bool idle = false;
            core_.RunOnThread([&] { idle = queue_.IsIdle(); });
            if (idle) return true;
            if (std::chrono::steady_clock::now() >= until) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
    // A fresh in-memory tree of the folder at `root`, replacing any earlier one.
    void MakeTree(const HashProvider* hashes, const std::string& root = "/root") {
        tree = std::make_unique<SyncFileEntryTree>(hashes, nullptr, '/',
                                                   SyncFileEntryTree::Memory::kHeap);
        tree->CreateRoot(root);
    }

    // What the test sets.
    FilesControllerListenerStub listener_stub;
    FilesControllerListener* listener = &listener_stub;
    NullDownloadRequests null_downloads;
    DownloadRequests* downloads = &null_downloads;
    NullFileTransfers null_transfers;
    FileTransfers* transfers = &null_transfers;
    std::shared_ptr<RecordingEntryTorrents> torrents = std::make_shared<RecordingEntryTorrents>();
    bool owner_hash_forced = false;
    bool iterative = false;
    bool initial_periodic = false;
    std::unique_ptr<SyncFileEntryTree> local_tree;
    bool can_rename = true;
    bool in_place = false;
    std::function<std::string(const SyncFileEntry&)> conflict_name;
    std::vector<std::pair<std::string, uint32_t>> availability_refreshes;
    std::vector<std::string> got_remote;
    // "<path>: <why>" of each refused peer's entry.
    std::vector<std::string> refused;
    std::atomic<bool> shutting_down{false};
    std::atomic<int32_t> disk_worker_pool_size{1};
    int64_t drive_id = -1;
    std::shared_ptr<JobActivityMonitor> monitor = std::make_shared<JobActivityMonitor>();
    std::shared_ptr<FolderKey> key;
    std::unique_ptr<SyncFileEntryTree> tree;
    std::function<std::string(const SyncFileEntry&)> resolve;
    std::shared_ptr<FolderRoot> root;
    std::shared_ptr<SyncTrashFolder> trash;
    std::string prefs_path;
    std::atomic<bool> indexable{true};
    std::atomic<bool> overwrite{false};
    std::atomic<int64_t> max_versioning_size{int64_t{1000} << 20};
    std::atomic<bool> streams_on_disk{false};
    std::atomic<bool> placeholders{false};
    std::shared_ptr<TransferSettings> settings = MakeSettings();
    bool selective = false;
    // Whether the strategy keeps the selection of what arrives, and how often
    // it was asked to set it.
    bool keeps_selection = false;
    int remote_selections = 0;
    // What PrepareTargetPath answers, and how often it was asked.
    bool prepare_target = true;
    int prepare_target_calls = 0;
    bool archive = false;
    bool flat = false;
    int32_t mtime_resolution = 0;
    int32_t exact_mtime_mode = 0;
    int32_t exact_ctime_mode = 0;
    // Where ArchiveFile moves files; empty: the trash is off.
    std::string trash_path;
    uint32_t files_limit = 0;
    bool acl_sync = false;
    std::function<bool(const std::string&)> ignored;
    std::function<bool(const SyncFileInfo&)> accept;
    std::function<bool(const SyncFileInfo&)> synced;
    std::function<bool(const SyncFileEntry&, const SyncFileInfo&)> changed_on_disk;
    std::function<bool(const SyncFileEntry&, const SyncFileInfo&)> path_conflict;
    std::atomic<int32_t> folder_error{0};
    std::string root_path = "/root";
    std::shared_ptr<TorrentHashController> hash_controller;
    std::shared_ptr<SyncDb> db;
    bool lazy_indexing = false;
    bool read_only = false;
    int32_t acl_mode = 0;
    bool periodic_rescan = false;
    bool keep_failed_entries = false;
    // What the indexing jobs told the controller (on its thread).
    struct FSErrorCall {
        std::string path;
        uint32_t bits;
        bool on;
    };
    struct Failure {
        std::string path;
        int32_t error;
        std::string text;
    };
    std::vector<FSErrorCall> fs_error_calls;
    std::vector<SyncFileEntry*> changed_entries;
    struct ConflictCheck {
        std::string entry;
        std::string info_path;
    };
    std::vector<ConflictCheck> conflict_checks;
    std::vector<std::shared_ptr<SyncFileEntry>> new_entries;
    std::vector<std::string> scanned_paths;
    std::vector<std::string> fs_events;
    std::vector<Failure> failures;
    // Entries whose local copy a clean-up handed back.
    std::vector<std::string> cleaned_entries;
    // The paths RemoveEntryNode took out of the tree.
    std::vector<std::string> removed_nodes;
    std::vector<ScannedPath> scanned;
    std::vector<std::pair<SyncFileEntry*, FolderScanResult>> scan_results;
    std::vector<std::pair<std::string, ScanRequest>> folder_scans;
    std::shared_ptr<SyncedFilesDB> synced_db;
    int synced_files_scans = 0;
    // What the remove, rename and verify jobs handed over (on the controller
    // thread, side files under the mutex).
    std::function<SyncFileEntry*(const std::string&, const std::string&)> rename;
    std::vector<std::pair<std::string, bool>> removed_from_device;
    std::vector<std::string> side_files_deleted;
    std::vector<std::pair<std::string, std::string>> renames;
    std::vector<std::pair<std::string, FolderScanResult>> verified_results;
    std::vector<std::pair<std::string, std::string>> verified_renames;
    // What the controller counted.
    std::atomic<int> file_entry_jobs{0};
    std::atomic<int> indexing_jobs{0};
    std::atomic<int> changes{0};
    // On the controller thread only.
    std::vector<int32_t> fs_error_codes;
    std::vector<bool> finished;
    int fix_fs_errors = 0;
    bool remakes_folders = false;
    std::vector<std::string> remade;
    std::vector<std::string> reapplied;
    std::atomic<int> trashed{0};
    // Under the mutex: what jobs handed over.
    std::mutex mutex;
    std::vector<std::unique_ptr<FilesControllerJob>> postponed;
    std::vector<std::string> marked_synced;
    std::vector<std::pair<std::string, size_t>> streams_processed;

private:
    static std::shared_ptr<TransferSettings> MakeSettings() {
        auto made = std::make_shared<TransferSettings>();
        TransferSettings::InitDefinitions(made);
        return made;
    }

    std::mutex mutex_;
    std::vector<std::string> fix_reasons_;
    std::vector<std::string> conflict_names;
    std::vector<std::string> rescans_;
    JobTestCore& core_;
    LogKey log_key_;
    std::shared_ptr<EntryJobServices> services_;
    EntryJobQueue queue_;
};
