// The narrow faces the folder's own jobs and messages are handed when they
// are made. Each names only what its jobs ask of the folder beyond the
// EntryJobController they run on, and is answered by the part that owns
// that state: the marker file, the upkeep, the scan feedback, the strategy
// keeper, the config watch, the job reports, or the files controller for its
// own start, root and database load. A test hands a job a fake of the role it
// uses, and a job never needs to know which controller it runs on.
//
// The jobs hold their controller by shared reference from Attach on, and
// every part that answers a role is owned by that controller: a role lives
// as long as the job that was handed it once the job is set up.
//
// Threads: as stated per role.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class BencodedDict;
class EntryOrigin;
class ErrorHandler;
class FSBridgeImplBase;
class FilesControllerJob;
class FilesControllerListener;
class FolderDatabases;
class FolderKey;
class FolderSetup;
class FolderUpkeep;
class PatternList;
class ReceivedBatches;
class StringSerializable;
class SyncEncryptedFileTree;
class SyncFileEntry;
class SyncFileEntryTree;
class SyncMutexFile;
struct EntryJobOptions;
struct EntryJobServices;
struct ScanRequest;
struct ReceivedBatch;

// The folder's marker file as its periodic check reads it. Threads: a disk
// thread of the folder's drive.
class FolderMarker {
public:
    virtual ~FolderMarker() = default;
    // A marker that was never set up has nothing to compare yet.
    virtual bool IsMarkerSetUp() const = 0;
    // The marker's error code; 0 when sound.
    virtual int32_t GetMarkerError() const = 0;
    // Reads the marker again; `force` skips the marker's cache of its last
    // answer. False when the check failed.
    virtual bool CheckMarker(bool force) = 0;
};

// What the upkeep's own jobs hand back to it. Threads: the controller
// thread.
class UpkeepJobResults {
public:
    virtual ~UpkeepJobResults() = default;
    // The marker check is done; it was in error when it began.
    virtual void OnMarkerChecked(bool was_in_error) = 0;
    virtual void ScheduleLockedRecheck(const char* reason) = 0;
};

// What one forced re-index shares across its files.
struct ForceIndexBatch {
    int64_t count = 0;
    // Entries with the high flag bit are left out.
    bool skip_flagged = false;
    // The whole folder is being re-indexed by one message.
    bool full = false;
};

// Forced indexing of entries marked for it. Threads: the controller thread.
class ForcedIndexing {
public:
    virtual ~ForcedIndexing() = default;
    virtual void ForceIndexFile(SyncFileEntry* entry, ForceIndexBatch* batch) = 0;
};

// The switches of the folder's strategy its messages make. Threads: the
// controller thread.
class StrategyModeSwitch {
public:
    virtual ~StrategyModeSwitch() = default;
    virtual void SwitchSelectiveMode(uint8_t mode, bool flag,
                                     const std::function<void()>& completion) = 0;
    virtual void ApplyOverwriteMode(bool on) = 0;
};

// Reading a changed pattern list again. Threads: the controller thread.
class PatternListReload {
public:
    virtual ~PatternListReload() = default;
    virtual void ReloadPatternList(const PatternList* list) = 0;
};

// Entries by absolute path below the root. Threads: the controller thread.
class LocalEntryLookup {
public:
    virtual ~LocalEntryLookup() = default;
    // Null when the path is not below the root or the tree has no entry.
    virtual SyncFileEntry* FindLocalEntry(const std::string& path) const = 0;
};

// Telling the user of an entry whose name conflicts. Threads: the
// controller thread.
class ConflictNameReports {
public:
    virtual ~ConflictNameReports() = default;
    virtual void ReportConflictName(SyncFileEntry* entry) = 0;
};

// Moving the folder to a new root. Threads: the controller thread.
class RootFolderMove {
public:
    virtual ~RootFolderMove() = default;
    virtual void MoveRootFolder(const std::string& root_path) = 0;
};

// Where the signature checks of a peer's batch hand their findings.
// Threads: the controller thread.
class SignatureCheckResults {
public:
    virtual ~SignatureCheckResults() = default;
    // One part of the batch was checked; `failed` holds the indexes in the
    // batch of the entries whose signature failed.
    virtual void OnPartChecked(ReceivedBatch& batch, const std::vector<size_t>& failed) = 0;
};

// What the database read's batches ask of the folder they fill. Threads:
// any worker; what is read stays unchanged while the folder loads, and the
// notes are made under the tree lock the batches share.
class DbLoadTarget {
public:
    virtual ~DbLoadTarget() = default;
    virtual const StringSerializable& GetLogKey() const = 0;
    // Null when the folder has no key.
    virtual const FolderKey* GetLoadKey() const = 0;
    // The access-list mode entries are read with; 0 where the store keeps
    // no access lists.
    virtual int32_t GetLoadAclMode() const = 0;
    // The strategy keeps the user's selection: entries keep theirs.
    virtual bool KeepsSelection() const = 0;
    virtual void MatchIgnoredPaths(const std::vector<std::string>& paths,
                                   std::vector<char>& ignored) const = 0;
    // Null when the folder keeps no encrypted tree.
    virtual SyncEncryptedFileTree* GetEncryptedTree() const = 0;
    virtual void MapLoadedEntry(SyncFileEntry* entry) = 0;
    virtual void NotePendingDiskOperation() = 0;
    virtual void NoteOwnEntryTime(int64_t otime) = 0;
    virtual void CountLoadedFSError() = 0;
};

// The steps of a folder's start that its start job takes. Threads: Setup's
// and Complete's on the controller thread, the rest on a disk thread while
// the controller waits for the job.
class FolderStart {
public:
    virtual ~FolderStart() = default;

    // ---- Setup ----
    // Hands out the folder's tree for loading, leaving an empty stand-in in
    // its place; false when the folder has no key and cannot start.
    virtual bool TakeTreeForLoading(std::unique_ptr<SyncFileEntryTree>* taken) = 0;

    // ---- Perform ----
    // Empty when the root is not known.
    virtual std::string GetRootPath() const = 0;
    // Null while the folder has no bridge.
    virtual FSBridgeImplBase* GetBridge() const = 0;
    virtual FolderSetup& GetSetup() = 0;
    virtual FolderDatabases& Databases() = 0;
    virtual FolderKey* GetKey() const = 0;
    // Learns what the folder's file system can do.
    virtual void TakeProbes() = 0;
    // The lists' and the marker's initialisation steps, as the kind of
    // controller makes them.
    virtual void LoadIgnoreList(const BencodedDict& state) = 0;
    virtual void LoadStreamWhiteList(const BencodedDict& state) = 0;
    virtual void LoadMutexFile(const BencodedDict& state, std::weak_ptr<ErrorHandler> owner) = 0;
    virtual void ResetIgnoreList() = 0;
    virtual void ResetStreamWhiteList() = 0;
    virtual void InitMutexFile(bool create, std::weak_ptr<ErrorHandler> owner) = 0;
    virtual SyncMutexFile& GetMarkerFile() = 0;

    // ---- Complete ----
    virtual void MarkInitialized() = 0;
    // The folder was removed while it started: nothing is saved.
    virtual bool IsNoSave() const = 0;
    virtual void CleanupSyncFolder(bool remove_files, bool remove_synced_files_db) = 0;
    virtual void ReturnLoadedTree(std::unique_ptr<SyncFileEntryTree> tree) = 0;
    // Registers the root when it was not yet: a new folder's root did not
    // exist when the controller was set up.
    virtual void RegisterRootOnce(const std::string& root) = 0;
    virtual FolderUpkeep& GetUpkeep() = 0;
    virtual FilesControllerListener& GetListener() = 0;
    // Starts watching.
    virtual void Resume() = 0;
    virtual ReceivedBatches& GetReceivedBatches() = 0;
};

// Sees each job the files controller sets up before its queue does, and may
// keep it back: the queue then never sees it. Threads: the thread that sets
// the job up (any: see SyncFilesController::SetupEntryJob).
class EntryJobWatch {
public:
    virtual ~EntryJobWatch() = default;
    // `job` is null when the queue is only drained; true when the watch took
    // it.
    virtual bool OnJobSetUp(int32_t activity, std::unique_ptr<FilesControllerJob>& job,
                            const EntryJobOptions& options) = 0;
};

// Sees the scans the files controller is asked to queue, its looks at a
// path now, the paths it hands the folder scanner and the entries a listing
// did not find, before it acts on them, and may take any: the controller
// then does nothing of its own. Threads: the controller thread; looks at a
// path also from the folder scanner's thread.
class FolderScanWatch {
public:
    enum ScanKind { kFolderScan, kEntryScan, kEntryScanWithInfo };
    virtual ~FolderScanWatch() = default;
    // `entry` is null for a scan by path alone; true when the watch took it.
    virtual bool OnScanQueued(ScanKind kind, SyncFileEntry* entry, const std::string& path,
                              const ScanRequest& request) = 0;
    // True when the watch looked at the path itself; `*answer` is then what
    // the look answers (false: the change is left to the next scan).
    virtual bool OnScanPathNow(const std::string& path, bool notification, bool* answer) = 0;
    // An absolute path handed to the folder scanner to be looked at again
    // (an entry's rescan among them); true when the watch took it.
    virtual bool OnScanPath(const std::string& path, uint32_t flags) = 0;
    // The entry a listing did not find, before its path is checked on disk;
    // true when the watch took it.
    virtual bool OnMissingPath(SyncFileEntry* entry) = 0;
};

// Sees each batch of a peer's entries the files controller is handed before
// it has them checked, and may take it. Threads: the controller thread.
class RemoteFilesWatch {
public:
    virtual ~RemoteFilesWatch() = default;
    // True when the watch took the batch: the controller leaves it alone.
    virtual bool OnRemoteFiles(std::vector<std::unique_ptr<SyncFileEntry>>& files,
                               const std::shared_ptr<EntryOrigin>& source) = 0;
};

// Where the files controller's entry jobs run and what they post back
// through, in place of the core's disk pool, worker pool and message thread:
// a harness that drains pools of its own hands them over. Threads: any.
class EntryJobPools {
public:
    virtual ~EntryJobPools() = default;
    virtual std::shared_ptr<EntryJobServices> GetServices() const = 0;
    // The folder's drive in the services' disk pool; -1 for none.
    virtual int64_t GetDriveId() const = 0;
    // False when the call was not posted.
    virtual bool Post(std::function<void()> call) = 0;
};
