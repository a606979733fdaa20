// Jobs that delete in bulk: the folder's own leftovers (partial downloads
// whose entries no longer wait for them), the local copies of a selective
// folder's downloaded files on request, the placeholders and service data of
// a removed placeholder folder, and the items of a receiving transfer's
// folder that the tree does not know.
//
// Every delete goes through the folder's held root with no link followed,
// and only after the item was read again just before: an item that became
// something else (a link, a folder, another file) since it was looked at is
// left alone, and where the folder owns it, looked at again by a scan.
//
// Threads: CleanTempFilesJob and CleanDownloadedFilesJob are entry jobs (set
// up and completed on the controller thread, disk steps on a disk thread of
// the folder's drive, the matching step of CleanTempFilesJob on the worker
// pool, which touches only what the set-up step copied). The folder jobs run
// on a disk thread and complete on the core message thread;
// CleanupSlaveTransferJob reads the tree under the core lock and never holds
// it while deleting.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "sync/core/work/worker.h"
#include "sync/fs/jobs/entry_job.h"
#include "sync/util/files/path_vector.h"
#include "sync/util/files/sync_file_info.h"

class FolderRoot;
class StringSerializable;

// True when the information describes a file whose last component's text
// after its last '.', with the dot, equals `dotted_extension`.
bool IsFileWithExtension(const SyncFileInfo& info, const std::string& dotted_extension);

// Deletes the item at `relative` below the held root (a folder with
// everything below it when `recursive`), never through a link: a link is
// deleted as a link. With `expected`, the item is read again first and left
// alone with ESTALE when it is no longer the item described there (another
// kind or another file identifier). 0 when deleted, else the errno (ENOENT:
// nothing was there).
int DeleteBeneath(const std::shared_ptr<FolderRoot>& root, const std::string& relative,
                  const SyncFileInfo* expected, bool recursive);

// Deletes the partial downloads in the preferences folder that belong to
// entries no longer waiting for them (and, in a placeholder folder, the
// placeholder such an entry no longer uses). Partial downloads of no entry are
// kept and counted.
class CleanTempFilesJob : public TridentJob {
public:
    explicit CleanTempFilesJob(EntryJobController& controller);

    const std::string& GetName() const override;
    void Complete(EntryJobController& controller) override;
    int32_t SetupStep(EntryJobController& controller) override;
    int32_t PerformDiskStep(EntryJobController& controller) override;
    int32_t PerformStep(EntryJobController& controller) override;
    bool WakeDiskWorker() const override { return true; }
    uint32_t GetDiskOperation() const override { return 1; }
    FCPriority GetPriority() const override { return 2; }

    // What the last run found: deleted partial downloads, and those of no
    // entry that were kept.
    size_t GetDeletedCount() const { return deleted_; }
    size_t GetUnmatchedCount() const { return unmatched_; }

private:
    // What the matching needs of one tree entry, copied on the controller
    // thread.
    struct Candidate {
        // The partial download's name: the path hash text and ".!sync".
        std::string temp_name;
        // Folder-relative; empty when the placeholder is to stay.
        std::string placeholder;
        // Its partial download is still wanted.
        bool busy = false;
    };
    struct Doomed {
        std::string temp_name;
        std::string placeholder;
    };

    std::shared_ptr<FolderRoot> root_;
    // The preferences folder relative to the root.
    std::string prefs_relative_;
    std::string root_path_;
    std::vector<Candidate> candidates_;
    std::vector<std::string> names_;
    std::vector<Doomed> doomed_;
    bool listed_ = false;
    size_t deleted_ = 0;
    size_t unmatched_ = 0;
};

// Deletes the local copies of a selective folder's downloaded files that a
// peer holds whole, and hands the entries back to the folder strategy, which
// deselects them without deleting them anywhere else. A file whose version
// was made here or that no peer holds stays as it is. A copy that differs
// from what its entry recorded (or of which the entry recorded nothing) is a
// local edit: it stays and is scanned again.
class CleanDownloadedFilesJob : public BaseEntryJob {
public:
    CleanDownloadedFilesJob();

    const std::string& GetName() const override;
    int32_t Setup(EntryJobController& controller) override;
    bool Perform(EntryJobController& controller) override;
    void Complete(EntryJobController& controller) override;
    uint32_t GetDiskOperation() const override { return 1; }
    FCPriority GetPriority() const override { return 2; }

private:
    enum class Outcome { kPending, kDeleted, kFailed, kKept };
    struct Record {
        std::unique_ptr<SyncFileEntry> copy;
        PathVector path;
        bool stream = false;
        Outcome outcome = Outcome::kPending;
    };

    std::vector<Record> records_;
    std::shared_ptr<FolderRoot> root_;
    std::string prefs_relative_;
    bool placeholders_ = false;
};

// Removes a placeholder folder's placeholder files everywhere in the folder
// and its service data, keeping "Archive" and "IgnoreList". It holds its own
// copies of what it needs, so it runs after the controller is gone.
class CleanupSyncFolderJob : public Worker::Job {
public:
    explicit CleanupSyncFolderJob(EntryJobController& controller);
    ~CleanupSyncFolderJob() override;

    bool Run() override;
    void Complete() override {}
    uint32_t GetDiskOperation() const override { return 1; }

protected:
    // `relative`: below the root, empty for the root itself.
    virtual void CleanDirectory(const std::string& relative, bool top);
    virtual void CleanPrefsFolder();

    std::string FullPath(const std::string& relative) const;
    // The items of the folder at `relative`, each read below the root; false
    // with *error when the folder could not be listed.
    bool ListBeneath(const std::string& relative, std::vector<SyncFileInfo>* items,
                     std::vector<std::string>* names, int* error) const;
    const StringSerializable& LogKey() const;

    std::string root_path_;
    std::string prefs_name_;
    std::shared_ptr<const StringSerializable> key_;
    std::shared_ptr<FolderRoot> root_;
};

// Told on the core message thread when the clean-up of a receiving transfer's
// folder has ended (not after an abort).
class TransferCleanupCallback {
public:
    virtual ~TransferCleanupCallback() = default;
    // `failed` unknown items could not be deleted (the first one's errno in
    // `error`); `kept` became something else after they were looked at and
    // were left for a scan.
    virtual void OnCleanupFinished(uint32_t deleted, uint32_t failed, uint32_t kept,
                                   int32_t error) = 0;
};

// Deletes every item of a receiving transfer's folder that the tree does not
// know and the ignore list does not cover. Each item is looked up again under
// the core lock right before it goes; failures are reported.
class CleanupSlaveTransferJob : public CleanupSyncFolderJob {
public:
    // Throws std::bad_weak_ptr when the controller is not held by a shared
    // reference.
    CleanupSlaveTransferJob(EntryJobController& controller,
                            std::weak_ptr<TransferCleanupCallback> callback);

    void Complete() override;

protected:
    void CleanDirectory(const std::string& relative, bool top) override;
    void CleanPrefsFolder() override {}

private:
    // The controller while it lives and is not shutting down; null otherwise
    // (logged, and the job stops).
    std::shared_ptr<EntryJobController> LiveController();
    // Whether the folder's tree or ignore list covers the item.
    bool IsKnown(EntryJobController& controller, const std::string& relative, bool* ignored) const;
    void NoteFailure(int error);

    std::weak_ptr<EntryJobController> weak_controller_;
    std::weak_ptr<TransferCleanupCallback> callback_;
    bool aborted_ = false;
    uint32_t deleted_ = 0;
    uint32_t failed_ = 0;
    int32_t first_error_ = 0;
    // Full paths left alone because they changed; scanned at completion.
    std::vector<std::string> replaced_;
};
