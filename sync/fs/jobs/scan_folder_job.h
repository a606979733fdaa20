// The jobs that walk a synced folder on disk.
//
// ScanFolderJob lists one folder in passes of bounded time and size, pairs
// every name with the tree's child of that name, and hands each name found
// to the controller as a file-system event, in listing order. Once the
// folder is fully listed it starts the scan of every subfolder the tree has
// locally, one per completion, and hands the names present on disk to the
// controller, which takes the tree's children missing from them as removed.
// A folder that cannot be opened or whose listing fails is a listing error:
// nothing is taken as removed and the folder is scanned again later.
//
// ScanSyncedFilesJob is the first periodic scan of an iterative transfer: it
// walks the folder without looking at the tree and records every item, in
// batches, in the transfer's synced-files records through
// ProcessSyncedFilesJob.
//
// The listing and every item's information are read through the folder's
// held root: no link is followed and nothing outside the folder is read.
//
// Threads: construction, Setup, OnOutdated and Complete on the controller
// thread (they read the tree and its scan marks); Perform on a disk thread of
// the folder's drive (ProcessSyncedFilesJob: the worker pool), on the job's
// own fields and read-only controller queries. Each pass is a new job object
// that takes over its predecessor's state.
#pragma once

#include <chrono>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "sync/fs/jobs/entry_job.h"
#include "sync/fs/scan_history.h"
#include "sync/fs/tree/sync_file_entry_ref.h"
#include "sync/util/files/directory_iterator.h"
#include "sync/util/files/sync_file_info.h"

class FolderRoot;
class SyncFileEntryTree;
class SyncNode;

class ScanFolderJob : public IndexingJob {
public:
    // The activity kind the scans are shown under: "rescanning".
    static constexpr int32_t kActivityKind = 1;
    // The lowest number of items one pass may collect.
    static constexpr size_t kPassMinimum = 10;
    // The highest number, less the jobs already waiting at the scan's priority.
    static constexpr size_t kPassLimit = 10000;

    // A scan of the folder at the absolute `path`. `folder` is its tree entry
    // when the maker knows it (null: looked up; the root has none). A job that
    // duplicates a scan of the folder or of one of its ancestors that has not
    // begun yet is made invalid, unless the request is forced.
    ScanFolderJob(EntryJobController& controller, SyncFileEntry* folder, const std::string& path,
                  bool event_flag, ScanRequest request, SyncFileEntryTree& tree);
    // The next pass of `job`.
    ScanFolderJob(EntryJobController& controller, ScanFolderJob& job);
    ~ScanFolderJob() override;

    const std::string& GetName() const override;
    std::string GetDescription() const override { return path_; }
    FCPriority GetPriority() const override;
    bool FinishAsync(EntryJobController&) override { return true; }
    int32_t Setup(EntryJobController& controller) override;
    bool Perform(EntryJobController& controller) override;
    void Complete(EntryJobController& controller) override;
    void OnOutdated(EntryJobController& controller) override;

    const std::string& GetFolderPath() const { return path_; }
    bool IsDone() const { return done_; }
    int GetListingError() const { return error_; }
    size_t GetPassCap() const { return pass_cap_; }
    bool GetEventFlag() const { return event_flag_; }
    const ScanRequest& GetRequest() const { return request_; }
    // For tests: the time one pass may list.
    void SetPassTime(std::chrono::milliseconds time) { pass_time_ = time; }

private:
    struct Item {
        SyncFileEntryRef entry;
        std::shared_ptr<SyncFileInfo> info;
    };
    struct Subfolder {
        std::string path;
        std::string relative;
        SyncFileEntryRef entry;
    };
    // Byte-wise name order.
    using NameMap = std::map<std::string, Item>;

    // The node that carries the job's scan mark; null when it is gone.
    SyncNode* MarkNode() const;
    void ClearMark();
    void ListPass(EntryJobController& controller);
    void PostFound(EntryJobController& controller, SyncFileEntry* folder);
    // Done listing: the next subfolder's scan, or the names to the controller.
    // False when the chain ends here.
    bool FinishListing(EntryJobController& controller, SyncFileEntry* folder);

    std::string path_;
    // Below the root; empty for the root.
    std::string relative_;
    bool subfolders_prepared_ = false;
    bool event_flag_ = false;
    ScanRequest request_;
    bool done_ = false;
    bool mark_pending_ = false;
    // The node of the mark: the root's, or the one at this tree path.
    bool mark_on_root_ = true;
    std::string mark_path_;
    uint8_t mark_bit_ = 0;
    std::chrono::steady_clock::time_point created_;
    std::chrono::milliseconds pass_time_{3000};
    int error_ = 0;
    size_t pass_cap_ = kPassMinimum;
    SyncFileEntryTree* tree_ = nullptr;
    std::shared_ptr<const FolderRoot> root_;
    std::shared_ptr<DirectoryIterator> listing_;
    NameMap names_;
    std::vector<NameMap::iterator> found_;
    std::list<Subfolder> subfolders_;
    bool entry_missing_ = false;
    // Named streams are synced: each listed file and folder has its stream
    // names read with its status, so no job of its own reads them later.
    bool read_streams_ = false;
};

class ScanSyncedFilesJob : public IndexingJob {
public:
    // What the jobs of one scan share: the items waiting to be recorded.
    // When the last job lets go, the rest is recorded and the controller is
    // told that the scan is over.
    class Cache {
    public:
        explicit Cache(EntryJobController& controller);
        ~Cache();
        Cache(const Cache&) = delete;
        Cache& operator=(const Cache&) = delete;

        std::vector<SyncFileInfo> items;

    private:
        std::shared_ptr<EntryJobController> controller_;
    };

    // `cache` null: the first job of a scan makes one.
    ScanSyncedFilesJob(EntryJobController& controller, const std::string& path, ScanRequest request,
                       std::shared_ptr<Cache> cache);
    // The next pass of `job`.
    ScanSyncedFilesJob(EntryJobController& controller, ScanSyncedFilesJob& job);

    const std::string& GetName() const override;
    std::string GetDescription() const override { return path_; }
    FCPriority GetPriority() const override { return request_.priority.value_or(0); }
    bool FinishAsync(EntryJobController&) override { return true; }
    void OnOutdated(EntryJobController&) override {}
    int32_t Setup(EntryJobController& controller) override;
    bool Perform(EntryJobController& controller) override;
    void Complete(EntryJobController& controller) override;

    // For tests: the time one pass may list.
    void SetPassTime(std::chrono::milliseconds time) { pass_time_ = time; }

private:
    std::string path_;
    std::string relative_;
    ScanRequest request_;
    bool done_ = false;
    std::chrono::milliseconds pass_time_{3000};
    int error_ = 0;
    bool outside_ = false;
    std::shared_ptr<const FolderRoot> root_;
    std::shared_ptr<DirectoryIterator> listing_;
    std::vector<SyncFileInfo> listed_;
    std::list<std::string> subfolders_;
    std::shared_ptr<Cache> cache_;
};

// Records listed items in the transfer's synced-files records, on the worker
// pool, as one batch. Its lock path is its own, so it never waits for another
// entry job.
class ProcessSyncedFilesJob : public BaseEntryJob {
public:
    ProcessSyncedFilesJob(EntryJobController& controller, std::vector<SyncFileInfo> items,
                          bool final);

    const std::string& GetName() const override;
    FCPriority GetPriority() const override { return 3; }
    uint32_t GetDiskOperation() const override { return 1; }
    int32_t Setup(EntryJobController&) override { return kJobPerform; }
    bool Perform(EntryJobController& controller) override;
    void Complete(EntryJobController& controller) override;

    bool IsFinal() const { return final_; }
    size_t GetItemCount() const { return items_.size(); }
    size_t GetRecordedCount() const { return recorded_; }

private:
    std::vector<SyncFileInfo> items_;
    bool final_ = false;
    size_t recorded_ = 0;
};
