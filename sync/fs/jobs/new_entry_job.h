// The jobs that turn a path on the local disk into a signed entry of the
// folder tree. NewEntryJob decides whether the file is read now; when it is,
// it reads the file chunk by chunk on the folder drive's disk thread while the
// chunks are hashed on the worker pool, stores the resulting metadata in the
// folder database and builds the new entry with its version time, times,
// permissions, file identifier, ACLs and signature; the controller applies it
// in Complete. A file that is not read now (lazy indexing) enters the tree
// with its size and piece count only.
//
// CalcMetadataJob hashes the file of an existing entry again (its stored
// metadata is missing or broken) and, when the content no longer matches the
// entry's hash, resets the entry's pieces. NewEntryWithAbsolutePathJob
// indexes a file outside the folder under a tree path its caller chose.
//
// A file that changes while it is read (another size, time or identity, or
// gone) never gives an entry with a wrong hash: the job fails and the path
// is scanned again; a change is no fault of the file, so it leaves no error
// mark on the entry.
//
// Threads: SetupStep, Complete and OnOutdated on the controller thread;
// PerformDiskStep on a disk thread of the folder's drive; PerformStep on the
// worker pool, where the entries of small files are signed side by side while
// the drive's one thread reads the next files (they reach the pool a few at
// a time, DiskIOWorker::QueueOnPoolLater). The protocol never runs two steps
// of one job at once, so the job's fields need no lock; only Complete changes
// the tree.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "sync/fs/fs_path_context.h"
#include "sync/fs/jobs/entry_job.h"
#include "sync/fs/scan_history.h"

class FolderKey;
class SyncDb;
class TorrentHashController;
class TorrentReadJob;

// What an indexing job hands to its controller.
struct NewEntryRecord {
    const FSPathContext& context;
    const ScanRequest& options;
    std::shared_ptr<SyncFileEntry> entry;
    int32_t type;
};

// The version time a new local entry gets. `mtime` is the file's modification
// time (-1 unknown), `existing` the tree's entry for the path (may be null),
// `periodic_rescan` whether periodic rescanning is enabled. The log key names
// the folder in the line about a newer remote version.
int64_t CalcNewEntryTime(const FolderKey& key, const SyncFileEntry* existing, int64_t mtime,
                         bool prioritized, bool periodic_rescan, const StringSerializable& log_key);

// "<unknown>", or "%.2f MB/s" of the whole MiB of `size` per second when the
// hashing took longer than a second and the file is larger than 100 MiB.
std::string FormatHashSpeed(uint64_t size, uint32_t elapsed_ms);

class NewEntryJob : public TridentJob, public BaseIndexingJob {
public:
    // The file-system error kinds the job marks an entry with.
    static constexpr uint32_t kFSErrorLocked = 1;
    static constexpr uint32_t kFSErrorIO = 2;
    static constexpr uint32_t kFSErrorAcl = 8;

    NewEntryJob(EntryJobController& controller, const FSPathContext& context, int32_t type,
                const ScanRequest& options);
    ~NewEntryJob() override;

    // Whether the file is read and hashed now.
    virtual bool ShouldHashNow(EntryJobController& controller);
    int32_t SetupStep(EntryJobController& controller) override;
    int32_t PerformDiskStep(EntryJobController& controller) override;
    int32_t PerformStep(EntryJobController& controller) override;
    void Complete(EntryJobController& controller) override;
    void OnOutdated(EntryJobController& controller) override;
    const std::string& GetName() const override;
    // Not while the hashing budget is full: the worker picks the job up when
    // hashing has made room.
    bool WakeDiskWorker() const override;
    FCPriority GetPriority() const override;
    uint32_t GetDiskOperation() const override { return 1; }
    // The last component of the path as the disk spells it.
    virtual std::string GetFileName() const;
    virtual void SetEntryNameOnDisk(SyncFileEntry& entry) const;

    uint32_t GetErrorCode() const { return error_code_; }
    const std::string& GetErrorText() const { return error_text_; }
    const std::shared_ptr<SyncFileEntry>& GetNewEntry() const { return new_entry_; }
    const PathVector& GetTreePath() const { return tree_path_; }
    int64_t GetEntryTime() const { return entry_time_; }
    bool IsHashNow() const { return hash_now_; }
    uint64_t GetBytesRead() const { return bytes_read_; }
    // The file changed on disk while it was read.
    bool IsChangedDuringHashing() const { return changed_; }
    const std::shared_ptr<TorrentReadJob>& GetReader() const { return reader_; }
    const FSPathContext& GetContext() const { return context_; }
    // The kind of entry the job indexes.
    int32_t GetType() const { return type_; }

protected:
    // Records the failure unless one is recorded already.
    void Fail(uint32_t code, const std::string& text);
    // The error kind of the failure for the entry's mark.
    uint32_t GetFSErrorBits() const;
    // Marks the failure and scans the path again.
    void HandleFailure(EntryJobController& controller);
    // Opens, reads and hashes the file; kJobPerform once it is done with.
    int32_t ReadStep(EntryJobController& controller);
    // The absolute path of the file.
    std::string GetDiskPath() const;

    FSPathContext context_;
    int32_t type_;
    ScanRequest options_;
    PathVector tree_path_;
    bool skip_failed_files_ = false;
    uint32_t error_code_ = 0;
    std::string error_text_;

private:
    bool CreateReader(EntryJobController& controller);
    // After the last chunk: the metadata, or the failure.
    void FinishReader(EntryJobController& controller);
    // True when the file still shows what it showed before it was read.
    bool IsUnchangedOnDisk() const;
    std::shared_ptr<SyncFileEntry> BuildEntry(EntryJobController& controller);

    std::shared_ptr<FolderKey> key_;
    std::shared_ptr<TorrentHashController> budget_;
    std::shared_ptr<SyncDb> db_;
    std::shared_ptr<TorrentReadJob> reader_;
    std::shared_ptr<SyncFileEntry> new_entry_;
    // Holds the tree entry's ACLs, copied on the controller thread; null
    // when it had none.
    std::unique_ptr<SyncFileEntry> existing_acls_;
    bool had_tree_entry_ = false;
    uint32_t start_tick_ = 0xFFFFFFFF;
    int64_t entry_time_ = 0;
    uint64_t bytes_read_ = 0;
    bool waiting_ = false;
    bool hash_now_ = false;
    bool can_write_ = false;
    bool acl_read_ = true;
    bool changed_ = false;
    bool reader_failed_ = false;
};

// Hashes the file of an existing entry again; builds no entry.
class CalcMetadataJob : public NewEntryJob {
public:
    CalcMetadataJob(EntryJobController& controller, SyncFileEntry& entry);

    bool ShouldHashNow(EntryJobController&) override { return true; }
    int32_t SetupStep(EntryJobController& controller) override;
    int32_t PerformDiskStep(EntryJobController& controller) override;
    void Complete(EntryJobController& controller) override;
    const std::string& GetName() const override;
    FCPriority GetPriority() const override { return 0; }

private:
    bool info_loaded_ = false;
};

// Indexes a file outside the folder under a tree path; a failure reaches the
// folder's listener when the job goes, unless failed files are skipped.
class NewEntryWithAbsolutePathJob : public NewEntryJob {
public:
    NewEntryWithAbsolutePathJob(EntryJobController& controller,
                                const std::shared_ptr<SyncFileInfo>& info,
                                const std::string& tree_path, bool skip_failed_files);
    ~NewEntryWithAbsolutePathJob() override;

    const std::string& GetName() const override;
    void SetEntryNameOnDisk(SyncFileEntry& entry) const override;
    std::string GetDescription() const override { return context_.path; }
    // The absolute path the add from outside the folder started from.
    void SetRootText(const std::string& root) { context_.root = root; }
    bool ShouldLogSetup() const override { return false; }
};
