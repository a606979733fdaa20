// Adds a file or folder from anywhere on the disk to a transfer's tree, under
// a tree path of the transfer's choosing. A file is handed to a new-entry job,
// which hashes it and makes its entry. A folder is listed in passes of a few
// seconds each: every new child gets a new-entry job, every child folder an
// add job of its own, and the listing goes on in a continuation job until it
// is done. An item already in the tree whose file changed on disk fails the
// transfer unless the folder ignores modified files; while the transfer's
// files limit is reached, the job is put aside until its next iteration.
//
// The job only reads outside the folder; whatever it adds reaches the tree
// through the new-entry jobs. Links met in a listing are described as links,
// never followed.
//
// Threads: Setup and Complete on the controller thread; Perform (the stat and
// one listing pass) on a disk thread of the folder's drive, on the job's own
// fields, the disk and the controller's read-only queries. Each step of a
// chain is a new job object.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <string>

#include "sync/fs/jobs/entry_job.h"
#include "sync/util/files/directory_iterator.h"
#include "sync/util/files/sync_file_info.h"

class AddFileWithAbsolutePathJob : public IndexingJob {
public:
    // Makes the job that hashes one new item and adds it to the tree: (the
    // controller, the item, its tree path, the root of the add, skip failed
    // files). Null: nothing to queue.
    using NewEntryMaker = std::function<std::unique_ptr<FilesControllerJob>(
        EntryJobController&, const SyncFileInfo&, const std::string&, const std::string&, bool)>;
    // The maker a job starts with: a NewEntryWithAbsolutePathJob whose path
    // context carries the root of the add.
    static std::unique_ptr<FilesControllerJob> MakeNewEntryJob(EntryJobController& controller,
                                                               const SyncFileInfo& info,
                                                               const std::string& tree_path,
                                                               const std::string& root_text,
                                                               bool skip_failed);

    // The activity kind the jobs are shown under: "rescanning".
    static constexpr int32_t kActivityKind = 1;

    // How an item stands against the tree.
    enum Classification : int32_t { kNew = 0, kUnchanged = 1, kChanged = 2 };

    // The item at the absolute path.
    AddFileWithAbsolutePathJob(EntryJobController& controller, const std::string& absolute_path,
                               const std::string& tree_path, const std::string& root_text,
                               bool skip_failed);
    // An item already examined (a child folder, a folder new in the tree).
    AddFileWithAbsolutePathJob(EntryJobController& controller, const SyncFileInfo& info,
                               const std::string& tree_path, const std::string& root_text,
                               bool skip_failed);
    // The continuation of a job: its state, without its error.
    AddFileWithAbsolutePathJob(EntryJobController& controller, AddFileWithAbsolutePathJob& job);

    FCPriority GetPriority() const override { return 0; }
    const std::string& GetName() const override;
    std::string GetDescription() const override { return absolute_path_; }
    bool FinishAsync(EntryJobController&) override { return true; }
    void OnOutdated(EntryJobController&) override {}
    bool ShouldLogSetup() const override { return true; }

    int32_t Setup(EntryJobController& controller) override;
    bool Perform(EntryJobController& controller) override;
    void Complete(EntryJobController& controller) override;

    // Replaces the maker of new-entry jobs for this job and the jobs it makes.
    void SetNewEntryMaker(NewEntryMaker maker) { maker_ = std::move(maker); }
    const std::string& GetTreePath() const { return tree_path_; }
    const std::string& GetAbsolutePath() const { return absolute_path_; }
    const std::string& GetRootText() const { return root_text_; }
    uint32_t GetErrorCode() const { return error_code_; }
    const std::string& GetErrorText() const { return error_text_; }

private:
    AddFileWithAbsolutePathJob(EntryJobController& controller, const std::string& tree_path,
                               const std::string& root_text, bool skip_failed);

    // The first pass: the stat, the checks, and for a folder its listing.
    void PerformFirstPass(EntryJobController& controller);
    void ListPass(EntryJobController& controller);
    // Fails the job with the code and text (Complete reports them).
    void Fail(uint32_t code, const char* text);

    Classification Classify(EntryJobController& controller, const SyncFileInfo& info,
                            const std::string& tree_path);
    // False when the processing stopped (a continuation was queued or the
    // job failed).
    bool ProcessList(EntryJobController& controller,
                     std::list<std::shared_ptr<SyncFileInfo>>* list);
    void QueueNewEntry(EntryJobController& controller, const SyncFileInfo& info,
                       const std::string& tree_path);
    void QueueContinuation(EntryJobController& controller);
    // In iterations, a link whose target a receiver must refuse (logged):
    // no receiver's tree would ever hold it.
    bool IsRefusedLink(EntryJobController& controller, const SyncFileInfo& info,
                       const std::string& tree_path) const;
    // The tree path of a child, its name in precomposed form when asked.
    std::string ChildTreePath(const SyncFileInfo& info) const;

    std::string root_text_;
    std::string absolute_path_;
    std::string tree_path_;
    std::shared_ptr<SyncFileInfo> info_;
    std::list<std::shared_ptr<SyncFileInfo>> listed_files_;
    std::list<std::shared_ptr<SyncFileInfo>> listed_folders_;
    uint32_t error_code_ = 0;
    std::string error_text_;
    std::shared_ptr<DirectoryIterator> listing_;
    std::chrono::seconds pass_time_{3};
    bool done_ = false;
    bool skip_failed_ = false;
    uint32_t files_limit_ = 0;
    bool second_pass_ = false;
    SyncFileEntryRef existing_;
    // Settings read on the controller thread when the job is made.
    bool normalize_ = true;
    bool ignore_modified_ = false;
    // The item was passed over: nothing to add, nothing to report.
    bool passed_over_ = false;
    // The item itself was weighed against the tree; a chain does it once.
    bool classified_ = false;
    NewEntryMaker maker_;
};
