// Small stand-ins for the roles a files controller plays for its entry jobs,
// each answering from fields the test sets and recording what the jobs hand
// over. A test makes the ones its jobs ask for with
// FakeEntryJobController::Make<>().
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "sync/fs/download_requests.h"
#include "sync/fs/file_transfers.h"
#include "sync/fs/files_controller_listener.h"
#include "sync/fs/folder_scan_result.h"
#include "sync/fs/jobs/entry_job.h"
#include "sync/fs/jobs/folder_disk.h"
#include "sync/fs/jobs/folder_policy.h"
#include "sync/fs/jobs/job_reports.h"
#include "sync/fs/jobs/new_entry_job.h"
#include "sync/fs/jobs/scan_feedback.h"
#include "sync/fs/jobs/store_traits.h"
#include "sync/fs/jobs/tree_changes.h"
#include "sync/fs/scan_history.h"
#include "sync/fs/sync_file_entry.h"
#include "sync/fs/tree/sync_file_entry_tree.h"
#include "sync/keys/folder_key.h"
#include "sync/settings/transfer_settings.h"
#include "sync/util/files/folder_root.h"
#include "sync/util/files/sync_file_info.h"
#include "tests/fs/jobs/entry_job_fixture.h"
#include "tests/fs/recording_entry_torrents.h"
#include "tests/mocks/files_controller_listener_stub.h"

// Answers the jobs' questions about the folder's rules from public fields, with a few answers
// worked out from the controller's key and tree. The atomic fields may be changed while a job on
// another thread reads them; the plain ones have no such protection and should be set before the
// job starts.
class FakeFolderPolicy : public FolderPolicy {
public:
    // Keeps a reference, so the controller must outlive the fake. Its key and tree are read at
    // each call, which lets a test make the fake first and fill in the controller afterwards.
    explicit FakeFolderPolicy(FakeEntryJobController& host) : host_(host) {}

    std::shared_ptr<TransferSettings> GetSettings() const override { return settings; }
    bool IsSelective() const override { return selective; }
    bool IsArchive() const override { return archive; }
    // Follows the same field as IsSelective, so a test can't turn one on without the other.
    bool AppliesUnselected() const override { return selective; }
    bool CreatesUnselectedEntries() const override { return true; }
    // Answers `prepare_target`; counts the questions.
    bool PrepareTargetPath(SyncFileEntry*) override {
        ++prepare_target_calls;
        return prepare_target;
    }
    // With `keeps_selection`, the peer's entry arrives unselected; counts.
    bool ApplyRemoteSelection(SyncFileEntry*, SyncFileEntry& remote) override {
        // Returns before counting, so remote_selections grows only on calls that really unselect
        // the remote entry.
        if (!keeps_selection) return false;
        ++remote_selections;
        remote.SetSelectedForDownload(false);
        return true;
    }
    bool IsRemoteEntryIgnored(const SyncFileEntry* local, const SyncFileEntry& remote) override {
        // The flag on the local entry decides before the path rule is asked. `local` may be null,
        // and then only the rule counts; with no rule set nothing is ignored, and the check also
        // avoids calling an empty std::function, which would throw.
        if (local && local->HasFlag(SyncFileEntry::kIgnored)) return true;
        return ignored && ignored(remote.GetPath());
    }
    // Set by hand, or as the folder decides it: overwrite_changes on while
    // the key may not write.
    bool IsOverwriteMode() const override {
        // The hand-set flag wins on its own. Otherwise settings, the setting and a key that can't
        // write are all needed: with the setting on but a writable key, or with no key yet, the
        // answer is false.
        return overwrite.load() || (settings && settings->Get<bool>(TS_overwrite_changes) &&
                                    host_.key && !host_.key->CanWrite());
    }
    int64_t GetMaxVersioningSize() const override { return max_versioning_size.load(); }
    bool IsOwnerHashForced(const SyncFileEntry& entry) const override {
        // Beyond the switch, the entry must be a file with content and no hash yet. An empty file
        // or a folder is never forced, even with owner_hash_forced on.
        return owner_hash_forced && entry.GetType() == kEntryFile && entry.GetSize() > 0 &&
               entry.GetFileHash().IsEmpty();
    }
    bool IsIterativeTransfer() const override { return iterative; }
    bool IsInitialPeriodic() const override { return initial_periodic; }
    uint32_t GetTransferFilesLimit() const override { return files_limit; }
    bool IsFilesLimitReached() const override {
        // A limit of 0 means no limit, and without a tree nothing is reached. With a limit of 3
        // the answer turns true at a node count of 3, not 4.
        return files_limit > 0 && host_.tree && host_.tree->GetNodeCount() >= files_limit;
    }
    bool IsPathIgnored(const std::string& path) const override { return ignored && ignored(path); }
    bool AcceptScannedPath(const SyncFileInfo& info) const override {
        // With indexable off the path is refused without asking `accept`; with it on, a missing
        // rule accepts everything.
        return indexable.load() && (!accept || accept(info));
    }
    bool IsFolderReadOnly() const override { return read_only; }
    bool IsLazyIndexingEnabled() const override { return lazy_indexing; }
    bool IsPeriodicRescanEnabled() const override { return periodic_rescan; }
    bool KeepsFailedNewEntries() const override { return keep_failed_entries; }
    bool IsAclSyncEnabled() const override { return acl_sync; }
    bool ResumeSyncedFilesQuery(const SyncFileInfo& info) override {
        return synced && synced(info);
    }

    std::shared_ptr<TransferSettings> settings = MakeSettings();
    bool selective = false;
    bool archive = false;
    // Whether the strategy keeps the selection of what arrives, and how often
    // it was asked to set it.
    bool keeps_selection = false;
    int remote_selections = 0;
    // What PrepareTargetPath answers, and how often it was asked.
    bool prepare_target = true;
    int prepare_target_calls = 0;
    std::atomic<bool> overwrite{false};
    // The shift is done in 64 bits to match the field. 1000 << 20 is 1048576000, which would fit
    // in 32 bits, but a value such as 3000 in its place would not fit a signed int.
    std::atomic<int64_t> max_versioning_size{int64_t{1000} << 20};
    bool owner_hash_forced = false;
    bool iterative = false;
    bool initial_periodic = false;
    uint32_t files_limit = 0;
    std::function<bool(const std::string&)> ignored;
    std::atomic<bool> indexable{true};
    std::function<bool(const SyncFileInfo&)> accept;
    bool read_only = false;
    bool lazy_indexing = false;
    bool periodic_rescan = false;
    bool keep_failed_entries = false;
    bool acl_sync = false;
    std::function<bool(const SyncFileInfo&)> synced;

private:
    // The settings are put in a shared_ptr before their definitions are filled in, because
    // InitDefinitions takes that pointer. Each fake gets its own object, so a setting changed in
    // one test doesn't reach another.
    static std::shared_ptr<TransferSettings> MakeSettings() {
        auto made = std::make_shared<TransferSettings>();
        TransferSettings::InitDefinitions(made);
        return made;
    }

    FakeEntryJobController& host_;
};

// Describes the file store under the folder. Most answers come from a field; the path fix flags,
// GetFSWriteTimes and CanFindPathByFileID are constants that a test can't change.
class FakeStoreTraits : public StoreTraits {
public:
    // Takes the controller only to be made in the same way as the other roles; nothing is read
    // from it.
    explicit FakeStoreTraits(FakeEntryJobController&) {}

    int32_t GetMTimeResolution() const override { return mtime_resolution; }
    int32_t GetExactTimestampsMode() const override { return exact_mtime_mode; }
    int32_t GetExactCTimeMode() const override { return exact_ctime_mode; }
    bool IsFlatFileSystem() const override { return flat; }
    bool SyncsStreams() const override { return streams_on_disk.load(); }
    bool UsesPlaceholders() const override { return placeholders.load(); }
    bool CanRename() const override { return can_rename; }
    bool DownloadsInPlace() const override { return in_place; }
    uint32_t GetPathFixFlags(int32_t) const override { return 0; }
    int32_t GetPosixAclMode() const override { return acl_mode; }
    bool GetFSWriteTimes() const override { return false; }
    bool UsesFileIDs() const override { return file_ids; }
    // Stays false even while file_ids is true, so jobs see file IDs in use but no lookup of a path
    // by ID.
    bool CanFindPathByFileID() const override { return false; }

    int32_t mtime_resolution = 0;
    int32_t exact_mtime_mode = 0;
    int32_t exact_ctime_mode = 0;
    bool flat = false;
    std::atomic<bool> streams_on_disk{false};
    std::atomic<bool> placeholders{false};
    // This and file_ids are the only capabilities on by default; the other switches start off and
    // the modes at 0.
    bool can_rename = true;
    bool in_place = false;
    int32_t acl_mode = 0;
    bool file_ids = true;
};

// Plays the folder's disk side. Some methods do real work below the controller's root, such as
// ArchiveFile and GetFileInfo, while others only record the call or return what the test stored.
// The shared pointers to databases, trash and hash controller are null until a test sets them, and
// the getters then hand out null.
class FakeFolderDisk : public FolderDisk {
public:
    explicit FakeFolderDisk(FakeEntryJobController& host) : host_(host) {}

    std::shared_ptr<FolderRoot> GetFolderRoot() const override { return host_.root; }
    std::shared_ptr<SyncTrashFolder> GetTrashFolder() const override { return trash; }
    std::string GetPrefsFolderPath() const override { return prefs_path; }
    std::string GetRootPath() const override { return host_.root_path; }
    // Below the root when the path lies there, with the final path kept.
    SyncFileInfo GetFileInfo(const std::string& path, uint32_t flags) const override {
        const std::shared_ptr<FolderRoot>& root = host_.root;
        // The slash at the end keeps neighbours out: with root /r, /r/a/b matches and is opened as
        // a/b, while /r2/x doesn't match. The root path itself doesn't match either, so it takes
        // the plain Create below, as does any path when there is no root.
        const std::string prefix = root ? root->GetPath() + "/" : std::string();
        if (root && path.compare(0, prefix.size(), prefix) == 0) {
            return SyncFileInfo::CreateBeneath(root, path.substr(prefix.size()), path,
                                               flags | SyncFileInfo::kStoreFinalPath);
        }
        return SyncFileInfo::Create(path, flags | SyncFileInfo::kStoreFinalPath);
    }
    int32_t GetFolderError(bool) const override { return folder_error.load(); }
    // As the folder compares (size and modification time against the
    // record), unless a test decides.
    bool CompareWithDisk(SyncFileEntry* entry, const SyncFileInfo& info) override {
        // A test's rule replaces the whole comparison, including the check for an entry without a
        // record.
        if (changed_on_disk) return changed_on_disk(*entry, info);
        const SyncFileEntry::PVInfo& stored = entry->GetPVInfo();
        // A stored type of 0 counts as changed at once, without comparing the rest.
        if (stored.type == 0) return true;
        return !stored.Matches(SyncFileEntry::PVInfo(info, 0), 0, 0, 0);
    }
    // Records what was checked; marks the entry when the test's rule says so.
    bool CheckPathConflict(SyncFileEntry* entry, const SyncFileInfo& info) override {
        // Recorded before the rule is asked, so checks that find no conflict are listed as well.
        // Without a rule the answer is false.
        conflict_checks.push_back(ConflictCheck{entry->GetPath(), info.GetPath()});
        return path_conflict && path_conflict(*entry, info);
    }
    void SetFSError(SyncFileEntry* entry, uint32_t bits, bool on) override {
        const uint32_t old = entry->GetFSErrorType();
        // Only the given bits change. With 1 stored, turning 2 on gives 3, and turning 2 off again
        // gives 1.
        entry->SetFSErrorType(on ? old | bits : old & ~bits);
        fs_error_calls.push_back(FSErrorCall{entry->GetPath(), bits, on});
    }
    void SetFSErrorFromCode(SyncFileEntry* entry, int32_t code, bool clear) override {
        fs_error_codes.push_back(code);
        const uint32_t bits = SyncFileEntry::ErrorToFSErrorType(code, 0);
        // A code that maps to bits turns those on, whatever `clear` says. One that maps to none
        // clears the two lowest bits when `clear` is set, so 7 becomes 4, and otherwise leaves the
        // entry alone. The code is recorded in each case, but fs_error_calls grows only when
        // SetFSError runs.
        if (bits != 0 || clear) SetFSError(entry, bits != 0 ? bits : 3, bits != 0);
    }
    void QueueFixFSError(SyncFileEntry*) override { ++fix_fs_errors; }
    void ScheduleFixFSErrors(const std::string& reason) override {
        std::lock_guard<std::mutex> lock(mutex_);
        fix_reasons_.push_back(reason);
    }
    // Moves the file into `trash_path` under its own name (numbered when taken),
    // or deletes it with the trash off.
    bool ArchiveFile(const std::string& relative, const ByteVector&, int64_t) override {
        const std::shared_ptr<FolderRoot>& root = host_.root;
        if (!root) return false;
        // Deleting is not counted in `trashed`, which tells a test whether the file was moved or
        // removed.
        if (trash_path.empty()) return root->RemoveFile(relative) == 0;
        // For a path with no slash rfind gives npos, and adding 1 wraps to 0, so the whole string
        // is the name; sub/a.txt gives a.txt.
        const std::string name = relative.substr(relative.rfind('/') + 1);
        std::string to = trash_path + "/" + name;
        // Tries numbers until one is free: with a.txt taken the next is 1.a.txt, then 2.a.txt.
        for (int i = 1; access(to.c_str(), F_OK) == 0; ++i) {
            to = trash_path + "/" + std::to_string(i) + "." + name;
        }
        std::string leaf;
        // Opens the source's parent through the folder root and renames by leaf name relative to
        // that descriptor. A negative result means the parent couldn't be opened, and then nothing
        // is moved.
        const int parent = root->OpenParent(relative, &leaf);
        if (parent < 0) return false;
        const int moved = RenameWithoutReplacingAt(parent, leaf.c_str(), AT_FDCWD, to.c_str());
        // Closed before the result is looked at, so the descriptor is released whether or not the
        // move worked.
        close(parent);
        if (moved == 0) ++trashed;
        return moved == 0;
    }
    // Deletes nothing and reports success. The list is guarded by the public `mutex`, which a test
    // has to hold while reading it if jobs may still run.
    bool DeleteEntrySideFiles(const SyncFileEntry& entry) override {
        std::lock_guard<std::mutex> lock(mutex);
        side_files_deleted.push_back(entry.GetPath());
        return true;
    }
    bool IsDriveAvailable() override { return drive_available.load(); }
    std::shared_ptr<SyncDb> GetFolderDb() const override { return db; }
    std::shared_ptr<SyncedFilesDB> GetSyncedFilesDb() const override { return synced_db; }
    std::shared_ptr<TorrentHashController> GetHashController() const override {
        return hash_controller;
    }
    void EraseFileID(SyncFileEntry* entry) override { entry->ResetFileID(); }
    void AssignFileID(SyncFileEntry* entry, const SyncFileInfo::FileID& id) override {
        entry->SetFileID(id);
    }
    std::string ResolvePathName(const SyncFileEntry& entry, int32_t* fs_error) override {
        // Resolving never fails here: the error is set to 0 when the caller asks for it. Without a
        // rule the name is the entry's own, so an entry under a conflict name resolves back to its
        // canonical one.
        if (fs_error) *fs_error = 0;
        return resolve ? resolve(entry) : entry.GetName();
    }
    // Records the call; `conflict_name`, when set, names the entry on disk.
    void SetConflictName(SyncFileEntry& entry, const SyncFileEntryRef&) override {
        std::lock_guard<std::mutex> lock(mutex_);
        conflict_names_.push_back(entry.GetPath());
        // With no rule the call is only recorded. The rule runs with mutex_ held, so it must not
        // call ConflictNames or FixReasons on this fake, which take the same lock and would block.
        // An empty name from it leaves the entry unchanged.
        if (!conflict_name) return;
        const std::string name = conflict_name(entry);
        if (!name.empty()) entry.SetNameOnDisk(name);
    }

    // Returns a copy made under the lock, so the caller can look through it while jobs keep adding
    // names.
    std::vector<std::string> ConflictNames() {
        std::lock_guard<std::mutex> lock(mutex_);
        return conflict_names_;
    }
    std::vector<std::string> FixReasons() {
        std::lock_guard<std::mutex> lock(mutex_);
        return fix_reasons_;
    }

    struct FSErrorCall {
        std::string path;
        uint32_t bits;
        bool on;
    };
    struct ConflictCheck {
        std::string entry;
        std::string info_path;
    };
    std::shared_ptr<SyncTrashFolder> trash;
    std::string prefs_path;
    std::atomic<int32_t> folder_error{0};
    std::function<bool(const SyncFileEntry&, const SyncFileInfo&)> changed_on_disk;
    std::function<bool(const SyncFileEntry&, const SyncFileInfo&)> path_conflict;
    // Where ArchiveFile moves files; empty: the trash is off.
    std::string trash_path;
    std::atomic<int> trashed{0};
    std::atomic<bool> drive_available{true};
    std::shared_ptr<SyncDb> db;
    std::shared_ptr<SyncedFilesDB> synced_db;
    std::shared_ptr<TorrentHashController> hash_controller;
    std::function<std::string(const SyncFileEntry&)> resolve;
    std::function<std::string(const SyncFileEntry&)> conflict_name;
    // On the controller thread only.
    std::vector<FSErrorCall> fs_error_calls;
    std::vector<int32_t> fs_error_codes;
    std::vector<ConflictCheck> conflict_checks;
    int fix_fs_errors = 0;
    // Under the mutex.
    std::mutex mutex;
    std::vector<std::string> side_files_deleted;

private:
    FakeEntryJobController& host_;
    std::mutex mutex_;
    std::vector<std::string> fix_reasons_;
    std::vector<std::string> conflict_names_;
};

// Takes the jobs' requests to change the tree. Adding and removing nodes act on the controller's
// real tree, a few calls also update the entry, and the rest just note what was asked. Mostly
// paths are noted rather than entries, so the lists can still be read after a node is gone.
class FakeTreeChanges : public TreeChanges {
public:
    explicit FakeTreeChanges(FakeEntryJobController& host) : host_(host) {}

    SyncFileEntry* AddEntry(const SyncFileEntry& entry) override {
        // Returns null when the controller has no tree, as when a job outlasts it.
        return host_.tree ? host_.tree->Insert(entry) : nullptr;
    }
    // Atomic, so a test thread can poll the count while jobs run, as the conflict name tests do.
    void MarkChanged() override { ++changes; }
    // Only records the folder, unless the test allows making folders again.
    bool RemakeFolder(SyncFileEntry* entry) override {
        // A refusal is not recorded, so `remade` lists only entries turned into created folders.
        // The change is to the entry alone; no directory is made on disk.
        if (!remakes_folders) return false;
        remade.push_back(entry->GetPath());
        entry->SetType(kEntryFolder);
        entry->SetState(SyncFileEntry::kStateCreated);
        return true;
    }
    void ReapplyWhenRemoteWorkEnds(SyncFileEntry* folder) override {
        reapplied.push_back(folder->GetPath());
    }
    void RemoveEntryNode(SyncFileEntry* entry) override {
        // The path is copied before the node goes, as the entry must not be used after that.
        // Unlike AddEntry, this needs the controller to have a tree.
        removed_nodes.push_back(entry->GetPath());
        host_.tree->RemoveNode(entry->GetNode());
    }
    void ProcessNewEntry(const NewEntryRecord& record) override {
        // Keeps the shared pointer, so the entry stays alive for the test after the job that made
        // it has ended.
        new_entries.push_back(record.entry);
    }
    SyncFileEntry* ProcessRename(const std::string& old_path, const std::string& new_path,
                                 const FSEventOptions*) override {
        // Noted before the test's function runs, so a rename is listed even when the answer is
        // null, which is what a job gets with no function set.
        renames.push_back({old_path, new_path});
        return rename ? rename(old_path, new_path) : nullptr;
    }
    void OnLocalCopyCleaned(SyncFileEntry* entry) override {
        entry->SetSelectedForDownload(false);
        cleaned_entries.push_back(entry->GetPath());
    }
    void OnEntryRemovedFromDevice(SyncFileEntry* entry, bool mark_removed) override {
        removed_from_device.push_back({entry->GetPath(), mark_removed});
    }
    void RefreshAvailability(SyncFileEntry& entry, const PeerID&, uint32_t have) override {
        availability_refreshes.emplace_back(entry.GetPath(), have);
    }
    void MarkSynced(SyncFileEntry& folder) override {
        std::lock_guard<std::mutex> lock(mutex);
        marked_synced.push_back(folder.GetPath());
    }
    // Takes over ownership and doesn't run the job. It stays in `postponed` until the test takes
    // it out or the fake is destroyed.
    void PostponeJob(std::unique_ptr<FilesControllerJob> job) override {
        std::lock_guard<std::mutex> lock(mutex);
        postponed.push_back(std::move(job));
    }
    void ProcessStreams(SyncFileEntry& entry, const SyncFileInfo& info,
                        const ScanRequest&) override {
        std::lock_guard<std::mutex> lock(mutex);
        // Keeps the number of streams rather than the info, which is only passed by reference.
        streams_processed.push_back(
            {entry.GetPath(), static_cast<size_t>(info.GetStreamNames().size())});
    }

    bool remakes_folders = false;
    std::function<SyncFileEntry*(const std::string&, const std::string&)> rename;
    // What the jobs handed over (on the controller thread, the last three
    // under the mutex).
    std::atomic<int> changes{0};
    std::vector<std::string> remade;
    std::vector<std::string> reapplied;
    std::vector<std::string> removed_nodes;
    std::vector<std::shared_ptr<SyncFileEntry>> new_entries;
    std::vector<std::pair<std::string, std::string>> renames;
    std::vector<std::string> cleaned_entries;
    std::vector<std::pair<std::string, bool>> removed_from_device;
    std::vector<std::pair<std::string, uint32_t>> availability_refreshes;
    std::mutex mutex;
    std::vector<std::string> marked_synced;
    std::vector<std::unique_ptr<FilesControllerJob>> postponed;
    std::vector<std::pair<std::string, size_t>> streams_processed;

private:
    FakeEntryJobController& host_;
};

// Collects what the scanning jobs find instead of acting on it, so a test can compare the lists
// afterwards. Most calls just append; only the pre-check and MakeEventContext give the job
// something back. Rescans have a lock of their own, while the other lists have none and rely on
// the controller thread.
class FakeScanFeedback : public ScanFeedback {
public:
    explicit FakeScanFeedback(FakeEntryJobController& host) : host_(host) {}

    // What the scanning jobs hand back, in order (on the controller thread).
    struct ScannedPath {
        std::string tree_path;
        // Plain pointers into the tree: they are good only while the nodes are still there, so
        // tests should read them before removing entries.
        SyncFileEntry* folder;
        SyncFileEntry* entry;
        std::shared_ptr<SyncFileInfo> info;
        FSEventOptions options;
    };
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
        // Compares all four members, so a test can check the whole list against expected values in
        // one go.
        bool operator==(const Decision&) const = default;
    };
    struct VerifyRename {
        std::string path;
        std::string second;
        SyncFileInfo::FileID id;
    };

    void ProcessScannedPath(const std::string& tree_path, SyncFileEntry* folder,
                            SyncFileEntry* entry, std::shared_ptr<SyncFileInfo> info,
                            const FSEventOptions& options) override {
        scanned.push_back(ScannedPath{tree_path, folder, entry, std::move(info), options});
    }
    void ProcessScannedEntry(SyncFileEntry* folder, const FolderScanResult& result) override {
        // Keeps the folder pointer itself, so a test can check for the very entry; the verified
        // results below keep its path instead.
        scan_results.emplace_back(folder, result);
    }
    void ProcessVerifiedScanResult(SyncFileEntry* folder, const FolderScanResult& result) override {
        // A null folder is stored as an empty path.
        verified_results.push_back({folder ? folder->GetPath() : std::string(), result});
    }
    void ProcessVerifiedRename(const std::string& source, const SyncFileInfo& destination,
                               const ScanRequest&) override {
        verified_renames.push_back({source, destination.GetPath()});
    }
    // The event-check job's calls, recorded; the pre-check answers
    // `accept_events`.
    void ProcessFSEvent(FSPathContext& context, const std::shared_ptr<SyncFileInfo>& second,
                        bool track_renames, const ScanRequest&) override {
        decisions.push_back(Decision{context.path, context.info ? context.info->GetError() : -1,
                                     second && second->HasPath() ? second->GetPath() : "",
                                     track_renames});
    }
    bool ProcessFSEventForPath(const FSPathContext& context, const ScanRequest&,
                               bool self_repost) override {
        // Noted before answering, so refused events are listed too.
        pre_checks.push_back(PreCheck{context.path, self_repost});
        return accept_events;
    }
    // The context of a path below the folder's root path.
    std::unique_ptr<FSPathContext> MakeEventContext(
        const std::shared_ptr<SyncFileInfo>& info) const override {
        // With root /r, the path /r/a/b gives a/b, the 1 skipping the slash, and /r itself gives
        // an empty path. Only lengths are compared, so the caller must pass a path that lies below
        // the root.
        const std::string& root_path = host_.root_path;
        const std::string& path = info->GetPath();
        const std::string relative =
            path.size() > root_path.size() ? path.substr(root_path.size() + 1) : std::string();
        auto context = std::make_unique<FSPathContext>(path, host_.ParseLocalPath(relative));
        context->info = info;
        // The lookup uses the components just parsed from the disk path, so the context has to be
        // built first.
        context->entry = host_.FindEntryByDiskPath(context->components);
        return context;
    }
    void ScanPath(const std::string& path, uint32_t) override { scanned_paths.push_back(path); }
    void RescanEntry(const SyncFileEntry& entry) override {
        std::lock_guard<std::mutex> lock(mutex_);
        // Stores the full path, unlike most lists here, which use GetPath. The lock pairs with the
        // one in Rescans.
        rescans_.push_back(entry.GetFullPath());
    }
    void HandleFSEvent(const std::string& path, bool, bool, bool, bool,
                       const ScanRequest&) override {
        fs_events.push_back(path);
    }
    void QueueFolderScan(const std::string& path, const ScanRequest& request) override {
        // The request is copied whole, so a test can check how the scan was asked for as well as
        // where.
        folder_scans.emplace_back(path, request);
    }
    void QueueVerifyRename(const FSPathContext& context, const std::string& second_path,
                           const SyncFileInfo::FileID& id, const ScanRequest&) override {
        // Only the context's path is kept, so the context may go away after the call.
        verify_renames.push_back(VerifyRename{context.path, second_path, id});
    }
    void OnSyncedFilesScanned() override { ++synced_files_scans; }
    void ReportEventToScanner(const std::string& path, bool handled) override {
        scanner_reports.emplace_back(path, handled);
    }

    std::vector<std::string> Rescans() {
        std::lock_guard<std::mutex> lock(mutex_);
        return rescans_;
    }

    bool accept_events = true;
    std::vector<ScannedPath> scanned;
    std::vector<std::pair<SyncFileEntry*, FolderScanResult>> scan_results;
    std::vector<std::pair<std::string, FolderScanResult>> verified_results;
    std::vector<std::pair<std::string, std::string>> verified_renames;
    std::vector<PreCheck> pre_checks;
    std::vector<Decision> decisions;
    std::vector<std::string> scanned_paths;
    std::vector<std::string> fs_events;
    std::vector<std::pair<std::string, ScanRequest>> folder_scans;
    std::vector<VerifyRename> verify_renames;
    std::vector<std::pair<std::string, bool>> scanner_reports;
    int synced_files_scans = 0;

private:
    FakeEntryJobController& host_;
    std::mutex mutex_;
    std::vector<std::string> rescans_;
};

// Gives the jobs their listener, downloads, transfers and torrents, and lists what they report.
// The first three are reached through pointers that start at do-nothing or stub members of this
// object; a test redirects one by assigning the pointer, which must not be null when a job asks
// for it.
class FakeJobReports : public JobReports {
public:
    explicit FakeJobReports(FakeEntryJobController&) {}

    FilesControllerListener& GetListener() override { return *listener; }
    DownloadRequests& GetDownloadRequests() override { return *downloads; }
    FileTransfers& GetFileTransfers() const override { return *transfers; }
    std::shared_ptr<EntryTorrents> GetEntryTorrents() const override { return torrents; }
    void RefuseRemoteEntry(const SyncFileEntry& remote, const char* why) override {
        refused.push_back(remote.GetPath() + ": " + why);
    }
    void NotifyGotRemoteEntry(SyncFileEntry* entry) override {
        got_remote.push_back(entry->GetPath());
    }
    // Holds the entry pointer, not its path, so a test can compare identity but must not follow it
    // once the node is removed.
    void NotifyEntryChanged(SyncFileEntry* entry) override { changed_entries.push_back(entry); }
    void ReportOperationFailed(const std::string& path, int32_t error,
                               const std::string& text) override {
        failures.push_back(Failure{path, error, text});
    }
    void OnPostDownloadFinished(SyncFileEntry*, bool succeeded) override {
        // Only the outcome is kept, one value per call in order; the entry is ignored.
        finished.push_back(succeeded);
    }

    struct Failure {
        std::string path;
        int32_t error;
        std::string text;
    };
    FilesControllerListenerStub listener_stub;
    FilesControllerListener* listener = &listener_stub;
    NullDownloadRequests null_downloads;
    // An object assigned here stays owned by the test and has to outlive the jobs that may still
    // use it.
    DownloadRequests* downloads = &null_downloads;
    NullFileTransfers null_transfers;
    FileTransfers* transfers = &null_transfers;
    // Kept under its concrete type so a test can read the recordings, while the jobs get the same
    // object as EntryTorrents.
    std::shared_ptr<RecordingEntryTorrents> torrents = std::make_shared<RecordingEntryTorrents>();
    // What the jobs reported (on the controller thread).
    // "<path>: <why>" of each refused peer's entry.
    std::vector<std::string> refused;
    std::vector<std::string> got_remote;
    std::vector<SyncFileEntry*> changed_entries;
    std::vector<Failure> failures;
    std::vector<bool> finished;
};

// Every role, for the jobs that ask the folder for all of them: applying a
// peer's entry, indexing a local file, adding one from outside, cleaning up
// and removing.
struct EveryJobRole {
    // Makes all six fakes on the controller in the order the fields are declared. The struct holds
    // references, so it gives access to the fakes without keeping them alive.
    explicit EveryJobRole(FakeEntryJobController& host)
        : policy(host.Make<FakeFolderPolicy>()),
          store(host.Make<FakeStoreTraits>()),
          disk(host.Make<FakeFolderDisk>()),
          changes(host.Make<FakeTreeChanges>()),
          scans(host.Make<FakeScanFeedback>()),
          reports(host.Make<FakeJobReports>()) {}

    FakeFolderPolicy& policy;
    FakeStoreTraits& store;
    FakeFolderDisk& disk;
    FakeTreeChanges& changes;
    FakeScanFeedback& scans;
    FakeJobReports& reports;
};
